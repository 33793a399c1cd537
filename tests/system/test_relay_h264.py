"""flowhost's relays carry H.264 as encoders and cameras send it. TS relays:
libx264's B-frames with parameter sets only in the SDP or in band at every
key frame, no B-frames, 1080p50 near 12 Mbit/s, 30000/1001 frames/s; served
by live555MediaServer and by GStreamer's RTSP server; in the three mux modes
at once. ffmpeg decodes each output from its first key frame without an
error, to the source's pictures in the source's order and spacing
(framemd5); tscheck finds the PCR at most 40 ms apart (within a tick of the
bytes in the T-STD modes), no PCR step without its indicator, PAT and PMT at
most 100 ms apart and no continuity error; every IDR picture carries its
parameter sets, and the video PES carry a DTS where, and only where, the
pictures are reordered. ES relays: the same sources served again, read by
ffmpeg over RTP inside RTSP (decoded to the source's pictures, order and
spacing) and by openRTSP over UDP (its video file decodes to the source's
pictures in order)."""
import subprocess
import sys
import threading
import time

import pytest

from conftest import SOURCE_DIR, FlowhostProcess, wait_until
from sourcebuffers import roomy_tcp_sends
import videocheck

sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
import tscheck  # noqa: E402

CAPTURE_SECONDS = 8
# A TS relay's capture runs longer than the half of CAPTURE_SECONDS of
# pictures it must hold: a relay whose input stalls for seconds (its source's
# server starved with it on a loaded machine) sends the pictures late, with
# the pace kept, so that a capture of fixed length holds fewer of them. Not
# past the end of a source that plays only 12 s (1080p50).
TS_CAPTURE_SECONDS = 12
SERVER = "rtspPort=8555&rxProt=3&txProt=1&hiLatency=0"  # RTP inside RTSP: no loss on a loaded machine
MODES = {0: "simple", 1: "T-STD", 2: "low-jitter T-STD"}
FPS = {"rw-1080p50.mkv": 50, "rw-2997.mkv": 29.97}


@pytest.fixture(scope="module")
def sources(media, tmp_path_factory):
    roomy_tcp_sends()
    served = videocheck.Sources(media, tmp_path_factory.mktemp("served"), videocheck.REAL_WORLD)
    yield served
    served.stop()


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    host = FlowhostProcess(tmp_path_factory.mktemp("root"), scale=None)  # the design's own periods
    assert host.call("POST", "/server", SERVER) == (200, "OK")
    yield host
    assert host.call("DELETE", "/server") == (200, "OK")
    assert host.stop() == 0


@pytest.fixture(scope="module")
def source_pictures(media):
    known = {}

    def pictures(name):
        if name not in known:
            known[name] = videocheck.frame_hashes(media / name)
        return known[name]
    return pictures


def relay_state(host, name):
    return host.call("GET", "/server/relays/" + name)[1]


def judge(ts, mode, name, source, path):
    """Problems of one relay's captured output (empty when none)."""
    problems, measured = videocheck.ts_problems(ts, source, path, name != "rw-nobframes.mkv",
                                                cbr_ticks=1 if mode else None,
                                                min_pictures=CAPTURE_SECONDS / 2 * FPS.get(name, 25))
    print("measured %s %s: %s" % (name, MODES[mode], measured))
    return problems


# flowhost's words for a relay's input that stalled: late for the multiplexor,
# or silent long enough to stop the relay.
STALLS = ("is late while multiplexing TS packets, forcing resync", "is idle on source",
          "has lost is streaming source")

# Datagrams the kernel dropped at each capture's own socket (a starved test,
# not the relay): named beside a failure.
CAPTURE_DROPS = {}


def relay_modes(service, url, name, modes, rate, seconds):
    """Relays `url` in each of `modes` at once, each to a port of its own;
    the capture of each (`seconds` from its first datagram)."""
    captures, threads = {}, []
    for mode in modes:
        relay = "r%d" % mode
        port = 5400 + 2 * mode
        assert service.call("POST", "/server/relays", "relayName=%s&rtspLink=%s" % (relay, url)) == (200, "OK")
        assert service.call("PUT", "/server/relays/%s/muxMode" % relay, "muxMode=%d&muxRate=%d"
                            % (mode, rate if mode else 0)) == (200, "OK")
        assert service.call("POST", "/server/relays/%s/destinationIPs" % relay,
                            "multicastAddr=127.0.0.1&multicastPort=%d" % port) == (200, "OK")

        def capture(mode=mode, port=port):
            captures[mode], info = tscheck.capture_udp("127.0.0.1", port, seconds, first_timeout=30)
            CAPTURE_DROPS[mode] = info["socket_drops"]
        threads.append(threading.Thread(target=capture))
        threads[-1].start()
    for mode in modes:
        assert service.call("PUT", "/server/relays/r%d" % mode, "state=start") == (200, "OK")
    for thread in threads:
        thread.join()
    for mode in modes:
        relay = "r%d" % mode
        assert service.call("PUT", "/server/relays/" + relay, "state=stop") == (200, "OK")
        wait_until(lambda: relay_state(service, relay) == "RELAY_STATE_IDLE", timeout=30, what=relay + " idle")
        assert service.call("DELETE", "/server/relays/" + relay) == (200, "OK")
    return captures


@pytest.mark.parametrize("name", videocheck.REAL_WORLD)
@pytest.mark.parametrize("server", ["live555", "gstreamer"])
def test_every_mux_mode_carries_the_sources_pictures_with_the_pcr_on_time(service, sources, source_pictures,
                                                                          tmp_path, server, name):
    # 1080p50 at 12 Mbit/s: one relay at a time (a sanitizer build's
    # streaming thread does not keep up with three).
    heavy = name == "rw-1080p50.mkv"
    rate = 16000000 if heavy else 3000000
    for attempt in range(2):
        logged = len(service.log())
        captures = {}
        for modes in ([[0], [1], [2]] if heavy else [[0, 1, 2]]):
            captures.update(relay_modes(service, sources.urls[server] + name, name, modes, rate,
                                        CAPTURE_SECONDS if heavy else TS_CAPTURE_SECONDS))
        failures = {}
        for mode, items in sorted(captures.items()):
            ts = b"".join(item[2] for item in items)
            problems = judge(ts, mode, name, source_pictures(name), tmp_path / ("%s-%d.ts" % (server, mode)))
            if problems:
                dropped = CAPTURE_DROPS.get(mode)
                failures[MODES[mode]] = problems + (["the capture's own socket dropped %d datagrams" % dropped]
                                                    if dropped else [])
        if failures:
            print("\n".join(service.warnings())[-3000:])
        stalled = [line for line in service.log()[logged:].splitlines() if any(mark in line for mark in STALLS)]
        if not failures or not stalled or attempt:
            break
        # The relay was right to restart its timeline on an input that stalled
        # (its source's server starved on a loaded machine, as said): what is
        # judged is a relay of a source that keeps its pace, relayed again.
        print("the relays' input stalled; relayed again:\n" + "\n".join(stalled[:5]))
    assert not failures, "\n".join("%s: %s" % (mode, "; ".join(p)) for mode, p in failures.items())


ES_PORT = 6970
ES_SOURCES = ["rw-bframes.mkv", "rw-bframes-inband.mkv", "rw-nobframes.mkv", "rw-2997.mkv"]
FFMPEG_VIDEO_PID = 0x100  # ffmpeg's TS muxer's first stream


@pytest.mark.parametrize("name", ES_SOURCES)
def test_es_relay_serves_the_sources_pictures_to_ffmpeg_and_openrtsp(sources, source_pictures, tmp_path, name):
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", http_port=8889, scale=None, args=["--mode", "es"])  # the design's periods
    try:
        # The source inside the RTSP connection: on a starved machine RTP
        # over UDP may lose datagrams at the relay's socket, for every client.
        assert host.curl("POST", "/server", "rtspPort=%d&rxProt=3&txProt=1&hiLatency=0" % ES_PORT) == (200, "OK")
        assert host.curl("PUT", "/server", "state=start") == (200, "OK")
        assert host.curl("POST", "/server/relays", "relayName=r&rtspLink=%s%s" % (sources.urls["live555"], name)) \
            == (200, "OK")
        play = source_pictures(name)[-1][0] / videocheck.TICKS  # the source's length, as it plays
        played = time.monotonic()
        assert host.curl("PUT", "/server/relays/r", "state=start") == (200, "OK")
        wait_until(lambda: relay_state(host, "r") == "RELAY_STATE_STREAMING", timeout=30, what="the relay to stream")
        url = "rtsp://127.0.0.1:%d/r" % ES_PORT
        # Both clients at once, well inside the source's one play; the one that
        # joins second leaves the timestamps of the other as they were.
        received = tmp_path / "udp.h264"  # -v: the video stream alone, to standard output
        with open(received, "wb") as out, open(tmp_path / "openrtsp.log", "w") as log:
            openrtsp = subprocess.Popen(["openRTSP", "-d", str(CAPTURE_SECONDS), "-v", "-b", "4000000", url],
                                        stdout=out, stderr=log)
            recorded = tmp_path / "tcp.ts"
            for _ in range(4):
                # ffmpeg's TS muxer now and then refuses the first packet of a
                # stream with B-frames it joins (no decode time guessed yet)
                # and ends within a second: it joins again, up to three times.
                # Its recording ends inside the source's play (one that joins
                # at its end records nothing), shorter on a slow machine, where
                # the count of its pictures judges it.
                seconds = max(1.0, min(CAPTURE_SECONDS, played + play - time.monotonic() - 1.5))
                made = subprocess.run(["ffmpeg", "-v", "error", "-y", "-rtsp_transport", "tcp", "-i", url, "-map",
                                       "0:v", "-c", "copy", "-t", "%.1f" % seconds, str(recorded)],
                                      capture_output=True, text=True, timeout=120)
                if "first pts and dts value must be set" not in made.stderr:
                    break
            openrtsp.wait(timeout=120)
        problems = {}
        for client, path, timed in (("ffmpeg/TCP", recorded, True),
                                    ("openRTSP/UDP", received, False)):
            if timed:  # ffmpeg's own last picture: what it had of it when it stopped
                path.write_bytes(videocheck.from_key_frame(path.read_bytes(), pid=FFMPEG_VIDEO_PID))
            else:
                path.write_bytes(videocheck.es_from_key_frame(path.read_bytes()))
            if not path.stat().st_size:
                said = made.stderr if timed else (tmp_path / "openrtsp.log").read_text()
                problems[client] = ["no video recorded: " + said[-600:]]
                continue
            errors, pictures = videocheck.decoded(path)
            if not timed:  # a raw byte stream has no times: the order alone is judged
                pictures = [(k, md5) for k, (_, md5) in enumerate(pictures)]
                source = [(k, md5) for k, (_, md5) in enumerate(source_pictures(name))]
            else:
                source = source_pictures(name)
            mismatch, start, count = videocheck.compare_pictures(source, pictures)
            worst, differing = videocheck.step_errors(source, pictures, start or 0)
            print("measured %s ES %s: picture steps off %d (max %d ticks) of %d, decode errors %d"
                  % (name, client, differing, worst, count, len(errors.splitlines())))
            found = (["ffmpeg: " + errors[:300]] if errors else []) + mismatch
            if count < CAPTURE_SECONDS / 2 * FPS.get(name, 25):
                found.append("%d pictures from the source's %s on" % (count, start))
            if found:
                problems[client] = found
        if problems:
            print("\n".join(host.warnings())[-3000:])
        assert not problems, "\n".join("%s: %s" % (c, "; ".join(p)) for c, p in problems.items())
    finally:
        assert host.stop() == 0

