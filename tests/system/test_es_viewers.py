"""Viewers that stall, read slowly, send junk or vanish cost only
themselves. flowhost serves the codec stand-in's main stream (640x360 H.264
with B-frames, and AAC) to crowds of RTSP clients that play inside their
RTSP connections (RTP over TCP): in ES mode (one subsession per stream), and
as a TS relay's RTP/TS output re-served over RTSP, both at once. Among the
readers: clients that stop reading after 5 s and go on sending their RTCP
receiver reports (a paused or hung player), clients that read at a fraction
of the stream's rate, clients that send junk on their interleaved channels
and junk requests, clients that reset their connection mid-stream. Every
reader gets every picture without a gap and is never closed; each stuck
client is closed with a line naming it once it has taken nothing for the
liveness time (15 s; its 4 MiB of socket buffers fill first, some 30 s at
the stream's rate); a slow client loses whole frames only and its video
resumes where a decoder can start. And the answer to PLAY always comes
before the first interleaved frame of the stream it starts. Beside 1100
connections that serve no one (that send nothing or trickle a request that
never ends, held; or that send nothing, trickle, or send garbage and end
their sending, made again as soon as the server closes them), a new viewer
plays and the readers are never closed.

A reader's wait for a picture is judged less the time the kernel kept the
codec stand-in or flowhost runnable without a CPU meanwhile (or its own
process's lateness, if longer): beside a suite and a busy loop on every
core, the codec's and flowhost's threads waited 2.1-2.9 s of a 3.0 s wait
that every reader saw at once (flowhost's serving and receiving threads ran
0.09 s of it)."""
import datetime
import socket
import subprocess
import threading
import time

import pytest

from conftest import CodecRtspServer, CpuWaits, FlowhostProcess, logged_at, wait_until
from hostile import HeldCrowd, Swarm
import interleaved_clients

ES_PORT, TS_PORT = 6970, 8554
SECONDS = 65  # the stuck clients' buffers fill, then 15 s pass
CROWD_ES = {"reader": 60, "stuck": 20, "slow": 2, "garbage": 2, "closer": 2}
CROWD_TS = {"reader": 12, "stuck": 4, "slow": 1, "garbage": 1, "closer": 1}
STALL_LINE = "took none of its interleaved data for"
# A reader's longest wait for a picture, less the time the machine withheld
# from the path of its pictures meanwhile (see judged_waits).
WAIT_LIMIT = 2.0
# Connections that serve no one, at once: more than the 1024 descriptors a
# select() loop can watch.
IDLE_CROWD = 1100
# A new viewer's first picture beside them, at most: a bound that a loaded
# machine keeps (it takes about a second), not a speed.
FIRST_PICTURE_LIMIT = 15.0


@pytest.fixture(scope="module")
def codec(media):
    server = CodecRtspServer(media, video="bframes")
    yield server
    assert server.stop() == 0


def served(root, mode, http_port, rtsp_port, link):
    """flowhost serving relay "hiProxy" of `link`: ES mode (RTP in, ES out),
    or TS mode (RTP/TS out, re-served over RTSP); ready once it is described."""
    root.mkdir()
    host = FlowhostProcess(root, http_port=http_port, scale=None, args=["--mode", mode])
    try:
        server = "rtspPort=%d&rxProt=2&txProt=%d&hiLatency=0" % (rtsp_port, 1 if mode == "es" else 2)
        assert host.call("POST", "/server", server) == (200, "OK")
        if mode == "es":
            assert host.call("PUT", "/server", "state=start") == (200, "OK")
        assert host.call("POST", "/server/relays", "relayName=hiProxy&rtspLink=" + link) == (200, "OK")
        assert host.call("PUT", "/server/relays/hiProxy", "state=start") == (200, "OK")
        url = "rtsp://127.0.0.1:%d/hiProxy" % rtsp_port
        wait_until(lambda: described(url), timeout=60, what="the relay served over RTSP")
        return host, url
    except BaseException:
        host.stop()
        raise


def described(url):
    port = int(url.split(":")[2].split("/")[0])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            return interleaved_clients.rtsp_request(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url)[0] == 200
    except (OSError, ValueError, IndexError):
        return False


@pytest.fixture(scope="module")
def hosts(codec, tmp_path_factory):
    made = {}
    try:
        made["es"] = served(tmp_path_factory.mktemp("es") / "root", "es", 8890, ES_PORT, codec.url("hiProxy"))
        made["ts"] = served(tmp_path_factory.mktemp("ts") / "root", "ts", 8891, TS_PORT, codec.url("hiProxy"))
        yield made
    finally:
        ends = [host.stop() for host, _ in made.values()]
        assert ends == [0] * len(made)


@pytest.mark.parametrize("mode", ["es", "ts"])
def test_the_answer_to_play_comes_before_the_streams_first_interleaved_frame(hosts, mode):
    _, url = hosts[mode]
    for _ in range(20):
        with socket.create_connection(("127.0.0.1", int(url.split(":")[2].split("/")[0])), timeout=10) as s:
            # A client that reads the answer first: interleaved data before it fails the call.
            _, _, rest = interleaved_clients.play(url, s, strict=True)
            s.settimeout(10)
            while len(rest) < 4:
                rest += s.recv(65536)
            assert rest[:1] == b"$", rest[:16]


def closed(reader, log):
    """A reader the server closed, with what tells whether it had stopped
    reading (times in s from its process's start; its longest time between
    two reads that brought data, and when that ended) and the log lines
    naming it."""
    start = reader["process_start"]
    return {"port": reader["local_port"], "played": round(reader["played_at"] - start, 2),
            "last_read": round(reader["last_read"] - start, 2),
            "longest_unread": (round(reader["read_gap"][0], 2), round(reader["read_gap"][1] - start, 2)),
            "closed": round(reader["disconnected"] - start, 2), "process_lag": round(reader["process_lag"], 2),
            "said": [line for line in log.splitlines() if "client 127.0.0.1:%d " % reader["local_port"] in line]}


def judged_waits(readers, waits, path, log):
    """Each reader's waits for a picture that last WAIT_LIMIT or more less
    what the machine, not the server, made of them: the time in each that a
    thread of the codec stand-in or of flowhost (`path`) was runnable and
    given no CPU (on a machine loaded beyond its cores the kernel can keep
    them all waiting for seconds: a picture the codec has not made, or
    flowhost has not been let to take, is no stall of the server's), or
    the time the reader's own process took between its last two looks at
    its sockets, whichever is longer. A server that holds its pictures back,
    blocked or busy, waits for no CPU: that time stays in the wait.
    [(judged, wait, withheld, look gap, reader's port, when it ended, what
    flowhost logged from 2 s before it began)], worst first."""
    found = []
    for r in readers:
        for wait, end, look_gap in r["long_waits"]:
            if wait < WAIT_LIMIT:
                continue
            withheld = waits.withheld(set(path), end - wait, end)
            if wait - max(withheld, look_gap) >= WAIT_LIMIT:
                found.append((round(wait - max(withheld, look_gap), 3), round(wait, 3), round(withheld, 3),
                              round(look_gap, 3), r["local_port"], end))
    found.sort(reverse=True)
    return [f + (logged_between(log, f[5] - f[1] - 2, f[5]),) for f in found]


def logged_between(log, start, end, most=30):
    """flowhost's lines (but its periodic client statistics) stamped within
    [start, end] (time.time())."""
    lines = []
    for line in log.splitlines():
        try:
            stamp = logged_at(line)
        except ValueError:
            continue
        if start <= stamp <= end and "STATS CLIENT" not in line:
            lines.append(line)
    return lines[:most]


def test_viewers_that_stall_read_slowly_send_junk_or_vanish_cost_only_themselves(hosts, codec):
    results, failures = {}, []
    path = [codec.process.pid, hosts["es"][0].process.pid]
    waits = CpuWaits(path).start()

    def crowd(mode, counts, processes):
        try:
            results[mode] = interleaved_clients.run_crowd(hosts[mode][1], counts, seconds=SECONDS, stop_after=5.0,
                                                          processes=processes, rcvbuf=8192)
        except Exception as failure:  # said below
            failures.append((mode, failure))

    crowds = [threading.Thread(target=crowd, args=("es", CROWD_ES, 4)),
              threading.Thread(target=crowd, args=("ts", CROWD_TS, 2))]
    for thread in crowds:
        thread.start()
    for thread in crowds:
        thread.join()
    waits.stop()
    assert not failures, failures

    for mode, counts in (("es", CROWD_ES), ("ts", CROWD_TS)):
        host, url = hosts[mode]
        got = results[mode]
        kinds = {kind: [r for r in got if r["kind"] == kind] for kind in counts}
        said = "%s mode: %s" % (mode, host.warnings()[-10:])
        readers = kinds["reader"]
        assert [closed(r, host.log()) for r in readers if r["disconnected"] is not None] == [], said
        assert [r for r in readers if r["broken"] or r["gaps"]] == [], said
        if mode == "es":
            most = max(r["pictures"] for r in readers)
            assert most > 25 * (SECONDS - 10), said
            assert [r for r in readers if r["pictures"] < 0.95 * most] == [], said
            # One stuck client held everyone for up to 5 s before.
            late = judged_waits(readers, waits, path, host.log())
            assert not late, "%d waits for a picture of %.1f s or more beyond what the machine withheld (judged, " \
                "wait, withheld, look gap, reader's port, end): %s; flowhost logged before the worst:\n%s" % (
                    len(late), WAIT_LIMIT, [w[:5] + (datetime.datetime.fromtimestamp(w[5]).strftime("%H:%M:%S.%f"),)
                                            for w in late[:5]], "\n".join(late[0][6]))
        # The slow ones lose whole frames and resume at a picture a decoder can start from.
        assert [r for r in kinds["slow"] if r["broken"] or r["bad_resumes"]] == [], kinds["slow"]
        assert [r for r in kinds["slow"] if r["disconnected"] is not None] == [], kinds["slow"]
        # Each stuck client is closed, with a line that names it.
        log = host.log()
        for stuck in kinds["stuck"]:
            assert stuck["disconnected"] is not None, said
            assert "client 127.0.0.1:%d " % stuck["local_port"] in "\n".join(
                line for line in log.splitlines() if STALL_LINE in line), said
        assert "Hit limit" not in log
        assert host.process.poll() is None
        assert described(url)


def first_picture(url, timeout=20):
    """ffmpeg playing `url` over TCP until it has decoded a picture: (seconds
    from its start, whether it decoded one, what it said)."""
    start = time.monotonic()
    try:
        run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                              str(timeout * 1000000), "-i", url, "-map", "0:v:0", "-frames:v", "1", "-f", "framemd5",
                              "-"], capture_output=True, text=True, timeout=timeout + 15)
    except subprocess.TimeoutExpired:
        return time.monotonic() - start, False, "nothing in %d s" % (timeout + 15)
    pictures = [line for line in run.stdout.splitlines() if line and not line.startswith("#")]
    return time.monotonic() - start, run.returncode == 0 and len(pictures) == 1, run.stderr[-400:]


@pytest.mark.parametrize("mode", ["es", "ts"])
def test_a_new_viewer_plays_beside_1100_connections_that_send_nothing_trickle_or_end_their_sending(hosts, mode):
    host, url = hosts[mode]
    port = ES_PORT if mode == "es" else TS_PORT
    watched = {}

    def read():
        try:
            watched["readers"] = interleaved_clients.run_crowd(url, {"reader": 2}, seconds=40, processes=1)
        except Exception as failure:  # said below
            watched["failure"] = failure

    readers = threading.Thread(target=read)
    readers.start()
    played = {}
    try:
        # Held: each taken by the server before the next few come.
        for kind in ("idle", "trickle"):
            crowd = HeldCrowd(port, kind, IDLE_CROWD)
            try:
                played["held, " + kind] = first_picture(url)
            finally:
                crowd.close()
        # Made again as soon as the server closes them.
        for kind in ("idle", "trickle", "flood"):
            swarm = Swarm(port, kind, IDLE_CROWD)
            try:
                played["made again, " + kind] = first_picture(url)
            finally:
                swarm.stop()
    finally:
        readers.join()
    said = "%s mode: %s" % (mode, host.warnings()[-10:])
    assert all(ok and took < FIRST_PICTURE_LIMIT for took, ok, _ in played.values()), (
        {kind: (round(took, 2), ok) for kind, (took, ok, _) in played.items()},
        [words for _, ok, words in played.values() if not ok][:1], said)
    assert "failure" not in watched, (watched, said)
    assert [closed(r, host.log()) for r in watched["readers"] if r["disconnected"] is not None] == [], said
    assert [r for r in watched["readers"] if r["broken"] or r["gaps"] or not r["bytes"]] == [], said
    assert host.process.poll() is None
    assert described(url)
