"""flowhost against hostile sources and clients (tests/system/hostile.py):
malformed H.264 from one source, a source that never answers, answers
garbage or never tears down, an RTP flood, clients that hold the HTTP port,
bursts of connections, too many relays and relays removed and added again
at the limit, malformed calls and RTSP clients that go quiet. Beside each, a healthy relay of the codec stand-in must keep sending
and the control calls must keep answering. A bystander relay of the same
stream in a flowhost of its own, which no hostile peer touches, is the
measure of the machine: while nothing comes from it (the box kept these
processes or the codec stand-in from running), the healthy relay's silence
does not count against flowhost.

With QRD_HOSTILE_REPORT=<file> each case adds a line to that file: the
case, the healthy relay's datagrams in the case's window, its longest
silence and that silence beyond the bystander's, and the control calls'
latency (max and median) in that window."""
import os
import re
import socket
import threading
import time

import pytest

from conftest import FlowhostProcess, cpu_waited_ns, patience, wait_until
from hostile import (MALFORMED, CallPacer, DatagramCounter, HostileSource, QuietTcpClient, RtspUdpClient, SlowClient,
                     Swarm)

SCALE = 5
ES_RTSP_PORT = 6970
TS_RTSP_PORT = 8554
# live555's reclamation of an RTSP client that sends nothing (not scaled).
RECLAMATION_SECONDS = 15
HEALTHY_DESTINATION = ("127.0.0.1", 5600)
# What "never pauses" allows on a machine busy with other builds (and
# sanitizers), beyond the bystander's silences: the healthy relay sends tens
# of datagrams a second, and a frozen one sends nothing for the whole window
# and the calls after it.
LONGEST_SILENCE = 2.5
# The bystander's flowhost and where its relay sends, and the silence there
# that is the machine's (it too sends tens of datagrams a second).
BYSTANDER_HTTP_PORT = 8895
BYSTANDER_RTSP_PORT = 8575
BYSTANDER_DESTINATION = ("127.0.0.1", 5690)
BYSTANDER_GAP = 0.3
# The longest a control call may take while a hostile peer does its worst.
CONTROL_LIMIT = 3.0
WINDOW = 3.0
# flowhost's deadline for a whole HTTP request (httpServer.h).
REQUEST_SECONDS = 10


def report(case, datagrams, silence, latency, beyond=None):
    path = os.environ.get("QRD_HOSTILE_REPORT")
    if path:
        with open(path, "a") as out:
            out.write("| %s | %d | %.2f | %s | %.0f | %.0f |\n" % (
                case, datagrams, silence, "-" if beyond is None else "%.2f" % beyond, latency[0] * 1000,
                latency[1] * 1000))


def timed(call, *args, **kwargs):
    """(seconds it took, its result)."""
    start = time.monotonic()
    result = call(*args, **kwargs)
    return time.monotonic() - start, result


@pytest.fixture(scope="module")
def source():
    peer = HostileSource("127.0.0.5")
    yield peer
    peer.stop()


def state(host, name):
    return host.call("GET", "/server/relays/" + name, timeout=60)[1]


def add_relay(host, name, link, destination=None):
    assert host.call("POST", "/server/relays", "relayName=%s&rtspLink=%s" % (name, link)) == (200, "OK")
    if destination:
        assert host.call("POST", "/server/relays/%s/destinationIPs" % name,
                         "multicastAddr=%s&multicastPort=%d" % destination) == (200, "OK")
    assert host.call("PUT", "/server/relays/" + name, "state=start") == (200, "OK")


class Bystander:
    """A TS flowhost of its own with one relay of the codec's main stream,
    "bystander", sent as UDP/TS to BYSTANDER_DESTINATION and counted there:
    what the machine does to a relay that no hostile peer touches. (No
    session to lose: a relay that the machine's stall had restarted sends
    there again.)"""

    def __init__(self, root, codec):
        root.mkdir(exist_ok=True)
        self.host = FlowhostProcess(root, http_port=BYSTANDER_HTTP_PORT, scale=str(SCALE), args=["--mode", "ts"])
        assert self.host.call("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" %
                              BYSTANDER_RTSP_PORT) == (200, "OK")
        self.counter = DatagramCounter.on(*BYSTANDER_DESTINATION)
        add_relay(self.host, "bystander", codec.url("hiProxy"), BYSTANDER_DESTINATION)
        wait_until(lambda: len(self.counter.times) > 50, timeout=30, what="the bystander's datagrams")

    def silences(self, start, end):
        """The stretches (from, to) from start to end in which the machine
        kept the bystander's datagrams back. Once one has come after `end`:
        a bystander that stopped would excuse every silence."""
        wait_until(lambda: self.counter.times and self.counter.times[-1] > end, timeout=30,
                   what="the bystander's datagrams after the case")
        return self.counter.silences(start, end, BYSTANDER_GAP)

    def close(self):
        self.counter.stop()
        return self.host.stop(timeout=90)


@pytest.fixture(scope="module")
def bystander(codec, tmp_path_factory):
    made = Bystander(tmp_path_factory.mktemp("bystander") / "root", codec)
    yield made
    assert made.close() == 0


class Healthy:
    """A flowhost in `mode` with one relay of the codec's main stream,
    "healthy", whose output is counted: UDP/TS to HEALTHY_DESTINATION in TS
    mode, the served stream pulled over UDP in ES mode. `pacer` reads its
    state every 100 ms. `bystander` (a Bystander) judges its silences."""

    def __init__(self, root, codec, bystander, mode, args=(), scale=SCALE, tx=1, http_port=8888):
        root.mkdir(exist_ok=True)
        self.mode = mode
        self.bystander = bystander
        self.host = FlowhostProcess(root, http_port=http_port, scale=str(scale), args=["--mode", mode, *args])
        port = ES_RTSP_PORT if mode == "es" else TS_RTSP_PORT
        assert self.host.call("POST", "/server", "rtspPort=%d&rxProt=2&txProt=%d&hiLatency=0" % (port, tx)) == \
            (200, "OK")
        self.client = None
        if mode == "es":
            assert self.host.call("PUT", "/server", "state=start") == (200, "OK")
            add_relay(self.host, "healthy", codec.url("hiProxy"))
            wait_until(lambda: state(self.host, "healthy") == "RELAY_STATE_STREAMING", timeout=30,
                       what="the healthy relay to stream")
            self.client = RtspUdpClient("rtsp://127.0.0.1:%d/healthy" % ES_RTSP_PORT)
            self.counter = self.client.counter
        else:
            self.counter = DatagramCounter.on(*HEALTHY_DESTINATION)
            add_relay(self.host, "healthy", codec.url("hiProxy"), HEALTHY_DESTINATION)
        wait_until(lambda: len(self.counter.times) > 50, timeout=30, what="the healthy relay's datagrams")
        # (less the time the loaded machine kept flowhost's serving thread
        # from a CPU: no measure of flowhost)
        self.pacer = CallPacer(lambda: self.host.call("GET", "/server/relays/healthy", timeout=60),
                               waited=lambda: serving_thread_waited(self.host.process.pid))

    def measure(self, case, start, end):
        """Checks the healthy relay and the control calls from start to end; reports them."""
        datagrams, silence = self.counter.between(start, end)
        excused = self.bystander.silences(start, end)
        _, beyond = self.counter.between(start, end, excused)
        latency = self.pacer.between(start, end)
        report("%s: %s" % (self.mode, case), datagrams, silence, latency, beyond)
        if beyond >= LONGEST_SILENCE:
            lost = self.client and self.client.lost
            raise AssertionError("%s: the healthy relay paused %.2f s beyond the bystander's silences (%.2f s in "
                                 "all; the bystander's longest %.2f s)%s\n%s" % (
                                     case, beyond, silence, max([b - a for a, b in excused] or [0.0]),
                                     "; the client's keep-alive ended %.1f s into it (%s)" % (lost[1] - start, lost[0])
                                     if lost else "", "\n".join(self.host.warnings()[-30:])))
        assert latency[0] < CONTROL_LIMIT, "%s: a control call took %.2f s" % (case, latency[0])
        others = [r for r in latency[2] if r != (200, "RELAY_STATE_STREAMING")]
        assert not others, "%s: %d of %d state reads of the healthy relay: %s\n%s" % (
            case, len(others), len(latency[2]), others[:10],
            "\n".join(line for line in self.host.log().splitlines() if "SESSION[healthy]" in line or
                      " WARN " in line or " ERROR " in line)[-6000:])

    def close(self):
        self.pacer.stop()
        if self.client:
            self.client.close()
        else:
            self.counter.stop()
        return self.host.stop(timeout=90)


@pytest.mark.parametrize("mode", ["ts", "es"])
def test_malformed_h264_from_one_source_never_pauses_a_healthy_relay(codec, bystander, source, tmp_path, mode):
    healthy = Healthy(tmp_path / "root", codec, bystander, mode)
    try:
        # Every malformed stream at once, each judged in its own window.
        names = {case: "bad%d" % number for number, case in enumerate(MALFORMED)}
        for number, case in enumerate(MALFORMED):
            source.event(case).clear()
            add_relay(healthy.host, names[case], source.url(case), ("127.0.0.1", 5610 + 2 * number))
        starts = {}
        for case in MALFORMED:
            assert source.event(case).wait(30), case + " never played"
            starts[case] = time.monotonic()
        time.sleep(WINDOW)
        # Taking the relay down, as the firmware does, belongs to the case.
        downs = {case: [timed(healthy.host.call, "PUT", "/server/relays/" + name, "state=stop", timeout=60),
                        timed(healthy.host.call, "DELETE", "/server/relays/" + name, timeout=60)]
                 for case, name in names.items()}
        time.sleep(0.3)
        end = time.monotonic()
        for case, down in downs.items():
            healthy.measure(case, starts[case], end)
            assert [answer[0] for _, answer in down] == [200, 200], (case, down)
            assert max(seconds for seconds, _ in down) < CONTROL_LIMIT, (case, down)
        log = healthy.host.log()
        # Each kind of cut packet is counted in the reports of the drops.
        reports = re.findall(r"H264RTPSourceChecked -> PACKETS CUT OR EMPTY, DROPPED: (.*)", log)
        for kind in ["STAP-A", "STAP-B", "MTAP16", "MTAP24", "FU-A", "FU-B"]:
            assert any(re.search(r"\b[1-9]\d* %s\b" % kind, report) for report in reports), (kind, reports[:5])
    finally:
        assert healthy.close() == 0


def test_clients_that_send_slowly_hold_the_http_port_no_longer_than_the_request_deadline(codec, bystander, tmp_path):
    healthy = Healthy(tmp_path / "root", codec, bystander, "ts")
    slow = []
    try:
        start = time.monotonic()
        slow = [SlowClient(healthy.host.port) for _ in range(64)]
        while time.monotonic() < start + REQUEST_SECONDS + 20 and any(c.closed_after is None for c in slow):
            time.sleep(0.1)
        healthy.measure("64 clients sending a header byte a second", start, time.monotonic())
        # Cut at the deadline, told why.
        assert all(c.closed_after is not None and REQUEST_SECONDS - 1 < c.closed_after < REQUEST_SECONDS + 10
                   for c in slow), sorted(c.closed_after or 0 for c in slow)
        assert all(c.answer.startswith(b"HTTP/1.1 408 ") for c in slow), [c.answer[:60] for c in slow][:5]
    finally:
        for c in slow:
            c.stop()
        assert healthy.close() == 0


def test_a_burst_of_connections_holds_up_no_call(codec, bystander, tmp_path):
    healthy = Healthy(tmp_path / "root", codec, bystander, "ts")
    burst = []
    try:
        start = time.monotonic()
        for _ in range(400):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", healthy.host.port))
            burst.append(s)
        seconds, answer = timed(healthy.host.call, "GET", "/server/protocolVersion")
        time.sleep(WINDOW)
        healthy.measure("a burst of 400 connections that send nothing", start, time.monotonic())
        assert answer == (200, "1.0_%d" % healthy.host.process.pid)
        assert seconds < CONTROL_LIMIT, seconds
    finally:
        for s in burst:
            s.close()
        assert healthy.close() == 0


def test_sources_that_hang_answer_garbage_or_never_tear_down_hold_up_no_es_command(codec, bystander, source, tmp_path):
    # Each RTSP request of a relay waits its full answer limit: the time scale
    # shortens the design's periods only.
    healthy = Healthy(tmp_path / "root", codec, bystander, "es")
    try:
        start = time.monotonic()
        for name in ["hang", "garbage", "deaf"]:
            source.event(name).clear()
            add_relay(healthy.host, name, source.url(name))
        assert source.event("deaf").wait(30)
        calls = []
        # A relay of the codec's other stream, started and stopped meanwhile.
        calls.append(timed(healthy.host.call, "POST", "/server/relays", "relayName=other&rtspLink=" +
                           codec.url("loProxy")))
        for _ in range(3):
            calls.append(timed(healthy.host.call, "PUT", "/server/relays/other", "state=start"))
            wait_until(lambda: state(healthy.host, "other") == "RELAY_STATE_STREAMING", timeout=30,
                       what="the other relay to stream")
            calls.append(timed(healthy.host.call, "PUT", "/server/relays/other", "state=stop"))
            wait_until(lambda: state(healthy.host, "other") == "RELAY_STATE_IDLE", timeout=30,
                       what="the other relay to stop")
        # The deaf source's relay is taken down: its TEARDOWN is never answered.
        calls.append(timed(healthy.host.call, "PUT", "/server/relays/deaf", "state=stop"))
        calls.append(timed(healthy.host.call, "DELETE", "/server/relays/deaf"))
        # The hanging source's request given up belongs to the window too.
        given_up = "SESSION[hang] RTSP DESCRIBE: NO ANSWER FROM %s WITHIN 5 s" % source.url("hang")
        wait_until(lambda: given_up in healthy.host.log(), timeout=30, what="the hang relay's DESCRIBE given up")
        time.sleep(WINDOW)
        healthy.measure("sources that hang, answer garbage, never answer TEARDOWN", start, time.monotonic())
        assert [answer[0] for _, answer in calls] == [200] * len(calls), calls
        assert max(seconds for seconds, _ in calls) < CONTROL_LIMIT, calls
    finally:
        assert healthy.close() == 0


def test_a_flood_and_stuck_sources_get_no_watchdog_strike(codec, bystander, source, tmp_path):
    healthy = Healthy(tmp_path / "root", codec, bystander, "es")
    try:
        start = time.monotonic()
        source.event("flood").clear()
        add_relay(healthy.host, "flood", source.url("flood"))
        for number in range(4):
            add_relay(healthy.host, "hang%d" % number, source.url("hang"))
        assert source.event("flood").wait(60)
        # Past the watchdog's start-up grace (60 s on the card), several checks.
        wait_until(lambda: "WatchDogThread -> STARTING WATCH" in healthy.host.log(), timeout=90,
                   what="the watchdog's first check")
        time.sleep(5 * 10 / SCALE)  # five periods
        stopped = [timed(healthy.host.call, "PUT", "/server/relays/flood", "state=stop"),
                   timed(healthy.host.call, "DELETE", "/server/relays/flood")]
        time.sleep(WINDOW)
        healthy.measure("an RTP flood and four silent sources", start, time.monotonic())
        assert [answer[0] for _, answer in stopped] == [200, 200], stopped
        assert max(seconds for seconds, _ in stopped) < CONTROL_LIMIT, stopped
        assert "Streaming manager does not answer requests" not in healthy.host.log()
    finally:
        assert healthy.close() == 0


@pytest.mark.parametrize("mode", ["ts", "es"])
def test_relays_past_the_limit_are_refused_removed_ones_go_and_es_threads_stay_bounded(codec, bystander, source,
                                                                                      tmp_path, mode):
    healthy = Healthy(tmp_path / "root", codec, bystander, mode, args=["--max-relays", "8"])
    host = healthy.host
    threads = lambda: len(os.listdir("/proc/%d/task" % host.process.pid))  # noqa: E731
    try:
        start = time.monotonic()
        before = threads()
        link = source.url("hang")
        for number in range(7):
            assert host.call("POST", "/server/relays", "relayName=r%d&rtspLink=%s" % (number, link)) == (200, "OK")
        beyond = host.call("POST", "/server/relays", "relayName=r7&rtspLink=" + link)
        assert beyond == (503, "too many relays: at most 8 per server")
        assert state(host, "r7") == "RELAY_STATE_INVALID"
        most = threads()
        # Adds and removes at the limit, some relays started on a source that
        # never answers: a removed relay is gone (its name free) once its stop
        # has ended, and holds its place until then, so an ES manager's
        # threads never pass the limit's. A name refused for that comes back
        # once its stop has ended; meanwhile the others go on.
        refused = "too many relays: at most 8 per server"
        add = lambda name: host.call("POST", "/server/relays", "relayName=%s&rtspLink=%s" % (name, link))  # noqa: E731
        # A name whose stop has not ended is refused at the limit, and below
        # it (another relay's stop ended first) as a name in use.
        held_answers = [(503, refused), (500, "Failed AddRelay, session name is already used")]
        held = {}  # name -> when it was first refused
        removes, cycle, start_due, retried = 0, 0, False, 0.0
        while removes < 300 or held:
            most = max(most, threads())
            for name in list(held) if time.monotonic() > retried + 0.1 else []:
                retried = time.monotonic()
                added = add(name)
                if added[0] != 200:
                    assert added in held_answers
                    assert time.monotonic() - held[name] < patience(30), "timed out waiting for %s back" % name
                else:
                    assert added == (200, "OK")
                    del held[name]
            name = "r%d" % (cycle % 7)
            cycle += 1
            if removes == 300 or name in held:
                time.sleep(0.05)
                continue
            assert host.call("DELETE", "/server/relays/" + name) == (200, "OK")
            removes += 1
            start_due = start_due or removes % 50 == 1
            added = add(name)
            if added[0] != 200:
                assert added in held_answers
                held[name] = time.monotonic()
            else:
                assert added == (200, "OK")
                if start_due:
                    assert host.call("PUT", "/server/relays/" + name, "state=start") == (200, "OK")
                    start_due = False
        # Each relay holds two threads (reception, exchanges); the
        # handler threads of the HTTP calls come and go.
        assert most <= before + 2 * 7 + 8, (before, most)
        healthy.measure("a 9th relay at a limit of 8, 300 removes and adds", start, time.monotonic())
    finally:
        assert healthy.close() == 0


def test_malformed_calls_are_refused_and_change_nothing(codec, bystander, tmp_path):
    healthy = Healthy(tmp_path / "root", codec, bystander, "ts")
    host = healthy.host
    try:
        start = time.monotonic()
        for _ in range(20):
            for method, path, body, status in [
                    ("PUT", "/server/relays/healthy", "state=stop&state=start", 400),
                    ("PUT", "/server/relays/healthy", "state=start&state=stop", 400),
                    ("PUT", "/server/relays/healthy/muxMode", "muxMode=7&muxRate=3000000", 400),
                    ("PUT", "/server/relays/healthy/muxMode", "muxMode=4294967295&muxRate=0", 400),
                    ("POST", "/server", "rtspPort=8554&rxProt=2&txProt=1&hiLatency=0&hiLatency=1", 400),
                    ("PUT", "/server/relays/nobody", "state=stop", 404),
                    ("DELETE", "/server/relays/nobody", None, 404),
                    ("POST", "/server/relays/nobody/destinationIPs", "multicastAddr=127.0.0.1&multicastPort=5000",
                     404)]:
                assert host.call(method, path, body)[0] == status, (method, path, body)
        time.sleep(WINDOW)
        healthy.measure("repeated keys, mux mode 7, unknown relays", start, time.monotonic())
    finally:
        assert healthy.close() == 0


# The controller's bound beside hostile connections: a whole request from a
# new connection answered within this much more than the same request to a
# quiet flowhost takes at the same moment (so that a machine too busy to
# answer either in time does not count against this one), not counting the
# time the kernel kept flowhost's serving thread waiting for a CPU while it
# had work (a quiet twin has none: the hostile connections ahead of the
# controller's are the serving thread's to take in turn, and the CPU share
# a loaded machine gives that work is no measure of flowhost).
ANSWER_LIMIT = 1.0
# And the next request after a burst of reset connections.
AFTER_BURST_LIMIT = 0.2


def serving_thread_waited(pid):
    """The seconds the serving thread (the main thread) of process `pid` has
    spent runnable but waiting for a CPU."""
    return cpu_waited_ns(pid, pid) / 1e9


class SideBySide:
    """Times one call (`path`, a new connection each, as the firmware makes
    it) to `host` and to its quiet `twin` at the same moment, `rounds`
    times: [(host's answer, its seconds, twin's seconds, the seconds the
    host's serving thread waited for a CPU meanwhile)]."""

    def __init__(self, host, twin, path="/server/protocolVersion"):
        self.host, self.twin, self.path = host, twin, path

    def round(self):
        result = {}

        def call(name, service):
            result[name] = timed(service.call, "GET", self.path, timeout=60)

        twin = threading.Thread(target=call, args=("twin", self.twin))
        waited = serving_thread_waited(self.host.process.pid)
        twin.start()
        call("host", self.host)
        waited = serving_thread_waited(self.host.process.pid) - waited
        twin.join()
        return result["host"][1], result["host"][0], result["twin"][0], waited

    def rounds(self, seconds, period=0.25):
        samples = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            samples.append(self.round())
            time.sleep(period)
        return samples


def check_answered(case, host, samples, limit):
    pid = host.process.pid
    wrong = [s for s in samples if s[0] != (200, "1.0_%d" % pid)]
    assert not wrong, (case, "%d of %d calls" % (len(wrong), len(samples)), wrong[:5])
    late = [s for s in samples if s[1] - s[2] - s[3] > limit]
    assert not late, (case, "answered more than %.1f s later than the quiet twin, not counting flowhost's waits for "
                      "a CPU" % limit, late[:5])
    report(case + ": the controller's calls", len(samples), max(s[1] for s in samples),
           (max(s[1] - s[2] - s[3] for s in samples), max(s[2] for s in samples)))


@pytest.fixture(scope="module")
def twin(tmp_path_factory):
    """A quiet flowhost, the measure of what the machine costs a call."""
    root = tmp_path_factory.mktemp("twin")
    service = FlowhostProcess(root, http_port=8894)
    yield service
    assert service.stop() == 0


# Hostile connections at once: more than 1000, and more than the 1024
# descriptors a select() loop can watch.
HOSTILE = 1200


@pytest.mark.parametrize("mode,connections", [("hold", None), ("trickle", None), ("flood", None),
                                              ("hold", 256), ("trickle", 256)])
def test_a_thousand_hostile_connections_keep_no_controller_call_waiting(codec, bystander, twin, tmp_path, mode,
                                                                       connections):
    # 1200 connections that each send a byte, or trickle half a request, or
    # send garbage and end their sending, reconnecting whenever closed (so
    # that there are never more than 1200, however the machine shares its
    # CPU between them and flowhost); with room for all of them, and with
    # room for a few (they then push one another out). Meanwhile the
    # controller's calls are answered, the healthy relay never pauses, and a
    # relay made meanwhile (its sockets opened beside 1200 connections,
    # which flowhost keeps above the descriptors the relays' select() loops
    # take) streams. With room for them all, each call within a second of
    # what a quiet flowhost takes at the same moment (less flowhost's waits
    # for a CPU); with room for fewer, a newcomer waits behind the hostile
    # connects the kernel queued before it (each taken in turn, pushing an
    # older one out), and the general control limit holds.
    args = ["--max-connections", str(connections)] if connections else []
    healthy = Healthy(tmp_path / "root", codec, bystander, "ts", args=args)
    host = healthy.host
    swarm = None
    other = None
    case = "%d connections, %s%s" % (HOSTILE, mode, ", room for %d" % connections if connections else "")
    try:
        start = time.monotonic()
        swarm = Swarm(host.port, mode, HOSTILE)
        calls = SideBySide(host, twin)
        samples = calls.rounds(3)
        other = DatagramCounter.on("127.0.0.1", 5620)
        add_relay(host, "other", codec.url("loProxy"), ("127.0.0.1", 5620))
        samples += calls.rounds(REQUEST_SECONDS + 2)  # past the request deadline: every holder closed once
        assert state(host, "other") == "RELAY_STATE_STREAMING"
        assert len(other.times) > 50, len(other.times)
        made, closed = swarm.counts()
        healthy.measure(case, start, time.monotonic())
        check_answered(case, host, samples, CONTROL_LIMIT if connections else ANSWER_LIMIT)
        assert made >= HOSTILE, (made, closed)
        assert "Relay #" not in host.log() and "EVENT ERROR" not in host.log(), host.warnings()[-10:]
    finally:
        if swarm:
            swarm.stop()
        if other:
            other.stop()
        assert healthy.close() == 0


def test_a_burst_of_reset_connections_delays_the_next_call_no_more_than_a_moment(codec, bystander, twin, tmp_path):
    healthy = Healthy(tmp_path / "root", codec, bystander, "ts")
    host = healthy.host
    try:
        calls = SideBySide(host, twin)
        after = []
        start = time.monotonic()
        for _ in range(3):
            Swarm(host.port, "reset", 500).stop()  # each sends a whole request and resets
            after.append(calls.round())
            time.sleep(1)
        healthy.measure("bursts of 500 reset connections", start, time.monotonic())
        check_answered("the next call after 500 reset connections", host, after, AFTER_BURST_LIMIT)
    finally:
        assert healthy.close() == 0


def _try(make, *args):
    """make(*args), or None when the server is not there yet or refuses."""
    try:
        return make(*args)
    except (OSError, AssertionError):
        return None


@pytest.mark.parametrize("mode", ["ts", "es"])
def test_a_stop_while_a_teardown_goes_unanswered_ends_cleanly(source, mode, tmp_path):
    # flowhost runs under the leak checker: a relay dropped with its loop
    # that leaves its client, environment or manager behind makes the exit
    # status non-zero.
    host = FlowhostProcess(tmp_path, scale=str(SCALE), args=["--mode", mode])
    port = ES_RTSP_PORT if mode == "es" else TS_RTSP_PORT
    assert host.call("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % port) == (200, "OK")
    if mode == "es":
        assert host.call("PUT", "/server", "state=start") == (200, "OK")
    source.event("deaf").clear()
    add_relay(host, "deaf", source.url("deaf"), HEALTHY_DESTINATION if mode == "ts" else None)
    assert source.event("deaf").wait(30)
    assert host.stop(timeout=90) == 0, host.log()[-3000:]


@pytest.fixture(scope="module")
def quiet_clients(codec, bystander, tmp_path_factory):
    """A quiet interleaved RTSP client of each mode's flowhost, both started
    at once so that their reclamations run in the same time: {mode: (healthy,
    start, client)}. Last in this file: these flowhosts live until its end."""
    made = {}
    try:
        for number, mode in enumerate(["ts", "es"]):
            # TS: the relay's RTP/TS output, re-served on the RTSP port.
            healthy = Healthy(tmp_path_factory.mktemp("quiet-" + mode) / "root", codec, bystander, mode, tx=2,
                              http_port=8890 + number)
            made[mode] = (healthy, time.monotonic(), None)
            port = ES_RTSP_PORT if mode == "es" else TS_RTSP_PORT
            wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, timeout=30,
                       what="the RTSP server")
            quiet = wait_until(lambda: _try(QuietTcpClient, "rtsp://127.0.0.1:%d/healthy" % port), timeout=30,
                               what="the relay served over RTSP")
            made[mode] = (healthy, made[mode][1], quiet)
        yield made
    finally:
        ends = []
        for healthy, _, quiet in made.values():
            if quiet:
                quiet.stop()
            ends.append(healthy.close())
        assert ends == [0] * len(made)


@pytest.mark.parametrize("mode", ["ts", "es"])
def test_a_quiet_interleaved_client_is_dropped_and_its_connection_closed(quiet_clients, mode):
    healthy, start, quiet = quiet_clients[mode]
    wait_until(lambda: quiet.closed_after is not None, timeout=RECLAMATION_SECONDS + 30,
               what="the quiet client's connection to be closed")
    healthy.measure("a quiet interleaved RTSP client", start, time.monotonic())
    assert RECLAMATION_SECONDS - 1 < quiet.closed_after < RECLAMATION_SECONDS + 15, quiet.closed_after
