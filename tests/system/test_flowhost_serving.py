"""flowhost's TS relays on the codec stand-in's streams: RTP/TS output re-served
over RTSP (openRTSP and ffprobe, UDP and TCP), the ANNOUNCE every 30 s to a
loopback RTSP listener (one that never answers has its connections closed),
a source that dies is stopped, retried and comes back, and flowhost's memory
stays flat over a hundred add/start/stop/remove cycles."""
import contextlib
import re
import socket
import subprocess
import sys
import threading
import time

from conftest import SOURCE_DIR, FlowhostProcess, wait_until
from rtsp_peer import LoopbackListener, LoopbackRtspPeer, RtspSource

sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
import tscheck  # noqa: E402

SCALE = 10  # 30 s of ANNOUNCE period are 3 s here, the 5 s idle check 0.5 s


@contextlib.contextmanager
def serving_host(root, protocol, extra_env=None):
    """flowhost with its server made for the transmit protocol (1 UDP/TS, 2
    RTP/TS); stopped after the block, its exit status then in `exit_status`."""
    root.mkdir(exist_ok=True)
    host = FlowhostProcess(root, scale=str(SCALE), env=extra_env)
    try:
        assert host.call("POST", "/server", "rtspPort=8554&rxProt=2&txProt=%d&hiLatency=0" % protocol) == (200, "OK")
        yield host
    finally:
        host.exit_status = host.stop()


def state(host, name):
    return host.call("GET", "/server/relays/" + name)[1]


def add_relay(host, name, link, destinations=()):
    assert host.call("POST", "/server/relays", "relayName=%s&rtspLink=%s" % (name, link)) == (200, "OK")
    for address, port in destinations:
        assert host.call("POST", "/server/relays/%s/destinationIPs" % name,
                         "multicastAddr=%s&multicastPort=%d" % (address, port)) == (200, "OK")
    assert host.call("PUT", "/server/relays/" + name, "state=start") == (200, "OK")


def stream_codecs(target, *options):
    out = subprocess.run(["ffprobe", "-v", "error", "-probesize", "20M", "-analyzeduration", "20M", *options,
                          "-show_entries", "stream=codec_name", "-of",
                          "csv=p=0", target], capture_output=True, text=True, timeout=60).stdout
    return sorted(set(out.split()))  # each stream is listed again under its program


def test_rtp_output_is_re_served_over_rtsp(codec, tmp_path):
    with serving_host(tmp_path / "root", 2) as host:
        add_relay(host, "hiProxy", codec.url("hiProxy"))
        wait_until(lambda: state(host, "hiProxy") == "RELAY_STATE_STREAMING", timeout=20, what="streaming")
        url = "rtsp://127.0.0.1:8554/hiProxy"
        wait_until(lambda: "SESSION[hiProxy] -> (RTSP/TS) SESSION ADDED TO SERVER" in host.log(), timeout=20,
                   what="the session on the server")
        # A refused second relay of the name leaves the live one's session alone.
        assert host.call("POST", "/server/relays", "relayName=hiProxy&rtspLink=" + codec.url("loProxy")) == \
            (500, "Failed AddRelay, session name is already used")
        for tcp in (False, True):
            prefix = "tcp-" if tcp else "udp-"
            run = subprocess.run(["openRTSP", "-d", "4", "-F", prefix] + (["-t"] if tcp else []) + [url],
                                 cwd=tmp_path, capture_output=True, text=True, timeout=60)
            assert "m=video 0 RTP/AVP 33" in run.stderr, run.stderr
            received = list(tmp_path.glob(prefix + "video-MP2T-*"))
            assert received and received[0].stat().st_size > 50 * 188, run.stderr
            assert stream_codecs(str(received[0])) == ["aac", "h264"]
        assert stream_codecs(url, "-rtsp_transport", "tcp") == ["aac", "h264"]


class AnnounceListener(LoopbackRtspPeer):
    """Records each ANNOUNCE (URL, body), answering 200 OK, or never answering."""

    def __init__(self, address, answer=True):
        self.requests, self.times, self.answer = [], [], answer
        super().__init__(address)

    def take(self, data, connection):
        while True:
            head, separator, rest = data.partition(b"\r\n\r\n")
            if not separator:
                return data
            length = int(re.search(rb"Content-Length: *(\d+)", head, re.I).group(1))
            if len(rest) < length:
                return data
            lines = head.decode().split("\r\n")
            self.requests.append((lines[0], rest[:length].decode()))
            self.times.append(time.monotonic())
            data = rest[length:]
            if self.answer:
                cseq = [l for l in lines if l.lower().startswith("cseq")][0]
                connection.sendall(("RTSP/1.0 200 OK\r\n%s\r\n\r\n" % cseq).encode())

    def open_connections(self):
        """Connections the announcing side has not closed."""
        count = 0
        for connection in self.connections:
            try:
                connection.setblocking(False)
                count += connection.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count


def test_announces_every_30_s_and_gives_up_unanswered_ones(codec, tmp_path):
    answering = AnnounceListener("127.0.0.3")
    silent = AnnounceListener("127.0.0.4", answer=False)
    try:
        with serving_host(tmp_path / "root", 2) as host:
            add_relay(host, "hiProxy", codec.url("hiProxy"), [("127.0.0.3", 5000), ("239.9.9.9", 5010),
                                                              ("127.0.0.4", 5020)])
            wait_until(lambda: len(answering.requests) >= 4, timeout=30 * 4 / SCALE + 10, what="four ANNOUNCEs")
            gaps = [b - a for a, b in zip(answering.times, answering.times[1:4])]
            assert all(0.7 * 30 / SCALE < gap < 1.5 * 30 / SCALE for gap in gaps), gaps
            line, body = answering.requests[0]
            assert line == "ANNOUNCE rtsp://127.0.0.3:554/flowhost_hiProxy.sdp RTSP/1.0"
            assert body == "v=0\r\nc=IN IP4 127.0.0.3\r\nm=video 5000 RTP/AVP 33\r\na=control:trackID=1\r\n"
            assert all(request == answering.requests[0] for request in answering.requests)
            # The multicast destination is never announced; the silent server's
            # ANNOUNCEs are given up a round later, not left open (its fourth
            # may come a moment after the answering server's).
            wait_until(lambda: len(silent.requests) >= 4, timeout=30 / SCALE + 10, what="four unanswered ANNOUNCEs")
            assert silent.open_connections() <= 2
            assert answering.open_connections() <= 1
            assert "ANOUNCE SUCCEEDED TO DSS" not in host.log()  # DEBUG only
    finally:
        answering.stop()
        silent.stop()


def test_a_source_that_dies_is_stopped_retried_and_comes_back(codec, tmp_path):
    cue = "Cue start RTP relay for %s" % codec.url("loProxy")
    with serving_host(tmp_path / "root", 1) as host:
        add_relay(host, "loProxy", codec.url("loProxy"), [("127.0.0.1", 5200)])
        wait_until(lambda: state(host, "loProxy") == "RELAY_STATE_STREAMING", timeout=20, what="streaming")
        # A source that goes quiet: the idle watch reports it.
        assert codec.control("pause loProxy")
        wait_until(lambda: "SESSION[loProxy] -> ERROR checkReadStatus, incoming session is idle" in host.log(),
                   timeout=20, what="the quiet source noticed")
        wait_until(lambda: host.log().count(cue) >= 2, timeout=30, what="two retries")
        assert codec.control("resume loProxy")
        wait_until(lambda: state(host, "loProxy") == "RELAY_STATE_STREAMING", timeout=30, what="streaming again")
        # A source that ends (RTCP BYE, its session gone), as a codec reset does.
        retries = host.log().count(cue)
        assert codec.control("disable loProxy")
        wait_until(lambda: "SESSION[loProxy] EVENT ERROR, STOPPING RELAY" in host.log(), timeout=20,
                   what="the lost source noticed")
        wait_until(lambda: host.log().count(cue) >= retries + 2, timeout=30, what="two more retries")
        assert state(host, "loProxy") != "RELAY_STATE_STREAMING"
        assert codec.control("enable loProxy")
        wait_until(lambda: state(host, "loProxy") == "RELAY_STATE_STREAMING", timeout=30, what="streaming again")
        # Decodable from the first key frame on, however long that takes to come.
        back = tmp_path / "back.ts"
        captured = b""
        while stream_codecs(str(back)) != ["aac", "h264"]:
            assert len(captured) < 60 * 1024 * 1024, "no decodable H.264 in what came back"
            items, _ = tscheck.capture_udp("127.0.0.1", 5200, 2, first_timeout=10)
            captured += b"".join(item[2] for item in items)
            back.write_bytes(captured)


class CuttableProxy(LoopbackListener):
    """A TCP relay of connections to address:554 on to `target` (the codec's
    RTSP server), whose cut() closes every connection it carries: what a
    source that drops the TCP connection carrying its RTP looks like."""

    def __init__(self, address, target):
        self.target = target
        self.pairs = []
        self.lock = threading.Lock()
        super().__init__(address)

    def accepted(self, client):
        server = socket.create_connection(self.target)
        with self.lock:
            self.pairs.append((client, server))
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        return len(pairs)

    def stop(self):
        super().stop()
        self.cut()


def outage_after(counter, fault, host, what):
    """Waits until the output has been back for a second after `fault` (a
    monotonic time); its longest silence since the fault."""
    back = wait_until(lambda: [t for t in counter.times if t > fault + 0.3 and
                               any(fault + 0.3 < u < t - 1.0 for u in counter.times)] or None,
                      timeout=60, what=what)
    return counter.between(fault, back[0])[1]


def test_a_source_that_drops_the_tcp_connection_of_its_rtp_is_lost_at_once_as_after_a_bye(codec, tmp_path):
    # RTP inside the RTSP connection, through a proxy that can drop it. The
    # source's BYE ends the relay's session at once, and the relay tries
    # again after its pause; the close of the connection does the same, so
    # the output is dark no longer. Time scale 2: the 5 s pause in 2.5 s.
    sys.path.insert(0, str(SOURCE_DIR / "tests/system"))
    from hostile import DatagramCounter
    proxy = CuttableProxy("127.0.0.6", (codec.address, codec.port))
    counter = DatagramCounter.on("127.0.0.1", 5230)
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", scale="2")
    try:
        assert host.call("POST", "/server", "rtspPort=8554&rxProt=3&txProt=1&hiLatency=0") == (200, "OK")
        add_relay(host, "hiProxy", "rtsp://127.0.0.6/hiProxy", [("127.0.0.1", 5230)])
        wait_until(lambda: state(host, "hiProxy") == "RELAY_STATE_STREAMING", timeout=30, what="streaming")
        wait_until(lambda: len(counter.times) > 100, timeout=30, what="the output")
        outages = {}
        # The BYE: the stream ends and is back at once, for the retry to find.
        fault = time.monotonic()
        assert codec.control("disable hiProxy")
        wait_until(lambda: "SESSION[hiProxy] RTSP - BYE RECEIVED FROM SOURCE" in host.log(), timeout=30,
                   what="the BYE")
        assert codec.control("enable hiProxy")
        outages["bye"] = outage_after(counter, fault, host, "the output back after the BYE")
        log_before = len(host.log())
        fault = time.monotonic()
        assert proxy.cut() >= 1
        outages["close"] = outage_after(counter, fault, host, "the output back after the close")
        print("outage at the output: after the BYE %.2f s, after the close %.2f s" % (outages["bye"],
                                                                                 outages["close"]))
        assert outages["close"] <= outages["bye"] + 1.0, outages
        log = host.log()[log_before:]
        assert "SESSION[hiProxy] RTSP CONNECTION TO THE SOURCE CLOSED" in log, log[-3000:]
        assert "SESSION[hiProxy] EVENT ERROR, STOPPING RELAY" in log
        # Its session went with the connection: nothing to tear down.
        assert "SESSION[hiProxy] RTSP TEARDOWN: not sent, the source closed the connection" in log
        assert "SESSION[hiProxy] Cue start RTP relay for rtsp://127.0.0.6/hiProxy, next connection in 5 seconds" \
            in log
        assert "incoming session is idle" not in log
    finally:
        assert host.stop() == 0
        counter.stop()
        proxy.stop()


def test_an_es_relay_whose_source_drops_the_tcp_connection_stops_at_once_and_is_retried(codec, tmp_path):
    proxy = CuttableProxy("127.0.0.6", (codec.address, codec.port))
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", scale="2", args=["--mode", "es"])
    try:
        assert host.call("POST", "/server", "rtspPort=6970&rxProt=3&txProt=1&hiLatency=0") == (200, "OK")
        assert host.call("PUT", "/server", "state=start") == (200, "OK")
        add_relay(host, "hiProxy", "rtsp://127.0.0.6/hiProxy")
        wait_until(lambda: state(host, "hiProxy") == "RELAY_STATE_STREAMING", timeout=30, what="streaming")
        log_before = len(host.log())
        assert proxy.cut() >= 1
        cut = time.monotonic()
        wait_until(lambda: state(host, "hiProxy") != "RELAY_STATE_STREAMING", timeout=30, what="the relay stopped")
        stopped = time.monotonic() - cut
        wait_until(lambda: state(host, "hiProxy") == "RELAY_STATE_STREAMING", timeout=30, what="streaming again")
        log = host.log()[log_before:]
        print("stopped %.2f s after the close" % stopped)
        assert "SESSION[hiProxy] RTSP CONNECTION TO THE SOURCE CLOSED" in log, log[-3000:]
        assert "SESSION[hiProxy] EVENT ERROR, STOPPING RELAY" in log
        assert "SESSION[hiProxy] RTSP TEARDOWN: not sent, the source closed the connection" in log
        # At once, on the close: not found later by the reception's idle watch.
        assert "incoming session is idle" not in log
    finally:
        assert host.stop() == 0
        proxy.stop()


def test_a_relay_removed_in_any_state_is_gone(codec, tmp_path):
    with serving_host(tmp_path / "root", 1) as host:
        # Added and never started, again and again under one name.
        for _ in range(20):
            assert host.call("POST", "/server/relays", "relayName=idle&rtspLink=" + codec.url("hiProxy")) == \
                (200, "OK")
            assert host.call("DELETE", "/server/relays/idle") == (200, "OK")
            assert state(host, "idle") == "RELAY_STATE_INVALID"
        # Stopped after its source refused it.
        add_relay(host, "dead", "rtsp://127.0.0.1:1/none")
        wait_until(lambda: "SESSION[dead] Cue start RTP relay for rtsp://127.0.0.1:1/none" in host.log(),
                   timeout=30, what="a failed start")
        assert host.call("PUT", "/server/relays/dead", "state=stop") == (200, "OK")
        wait_until(lambda: state(host, "dead") == "RELAY_STATE_IDLE", timeout=30, what="stopped")
        assert host.call("DELETE", "/server/relays/dead") == (200, "OK")
        assert state(host, "dead") == "RELAY_STATE_INVALID"
        # Nothing left holds the stop exchange: a streaming relay still stops and goes.
        add_relay(host, "loProxy", codec.url("loProxy"), [("127.0.0.1", 5210)])
        wait_until(lambda: state(host, "loProxy") == "RELAY_STATE_STREAMING", timeout=30, what="streaming")
        assert host.call("PUT", "/server/relays/loProxy", "state=stop") == (200, "OK")
        wait_until(lambda: state(host, "loProxy") == "RELAY_STATE_IDLE", timeout=30, what="stopped")
        assert host.call("DELETE", "/server/relays/loProxy") == (200, "OK")
        assert state(host, "loProxy") == "RELAY_STATE_INVALID"


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_memory_stays_flat_over_a_hundred_relay_cycles(codec, tmp_path):
    # Freed memory is not held in quarantine, and no thread keeps a fake
    # stack (ASan's, for use after return: a long-lived thread's, such as
    # an HTTP handler thread's, fills its rings over hundreds of calls), so
    # that RSS shows what is kept.
    with serving_host(tmp_path / "root", 1, {"ASAN_OPTIONS": "quarantine_size_mb=1:malloc_context_size=5:"
                                                             "detect_stack_use_after_return=0"}) as host:
        samples = []
        for cycle in range(100):
            name = "cycle%d" % cycle
            add_relay(host, name, codec.url("hiProxy"), [("127.0.0.1", 5300)])
            # Every tenth relay streams before it goes; the others go while
            # they connect or play.
            if cycle % 10 == 0:
                wait_until(lambda: state(host, name) == "RELAY_STATE_STREAMING", timeout=20, what="streaming")
            assert host.call("PUT", "/server/relays/" + name, "state=stop") == (200, "OK")
            assert host.call("DELETE", "/server/relays/" + name) == (200, "OK")
            if cycle % 10 == 9:
                wait_until(lambda: all(state(host, "cycle%d" % c) == "RELAY_STATE_INVALID"
                                       for c in range(cycle - 9, cycle + 1)), timeout=30, what="removals")
            if cycle in (19, 99):
                samples.append(rss_kib(host.process.pid))
        assert host.process.poll() is None
        assert samples[1] - samples[0] < 8 * 1024, samples
    assert host.exit_status == 0


class ScriptedRtspSource(RtspSource):
    """An RTSP source that never answers rtsp://.../stall and refuses the
    first SETUP of rtsp://.../badsetup (H.264 + AAC described)."""

    SDP = ("v=0\r\no=- 1 1 IN IP4 {0}\r\ns=scripted\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
           "a=fmtp:97 streamtype=5;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
           "a=control:track2\r\n")

    def new_session(self):
        return {"setups": 0}  # per connection: the first SETUP is refused

    def reply(self, method, url, name, cseq, text, session):
        if name == "stall":
            return None
        if method == "DESCRIBE":
            body = self.SDP.format(self.address)
            return ("RTSP/1.0 200 OK\r\n%s\r\nContent-Base: %s/\r\nContent-Type: application/sdp\r\n"
                    "Content-Length: %d\r\n\r\n%s" % (cseq, url, len(body), body))
        if method == "SETUP":
            session["setups"] += 1
            ports = re.search(r"client_port=(\d+)-(\d+)", text)
            return ("RTSP/1.0 461 Unsupported Transport\r\n%s\r\n\r\n" % cseq if session["setups"] == 1 else
                    "RTSP/1.0 200 OK\r\n%s\r\nTransport: RTP/AVP;unicast;client_port=%s-%s;"
                    "server_port=6970-6971\r\nSession: 12345678\r\n\r\n"
                    % (cseq, ports.group(1), ports.group(2)))
        return "RTSP/1.0 200 OK\r\n%s\r\nSession: 12345678\r\n\r\n" % cseq


def test_a_stalled_or_refusing_source_fails_once_per_connection_and_holds_up_no_other(codec, tmp_path):
    source = ScriptedRtspSource("127.0.0.5")
    try:
        with serving_host(tmp_path / "root", 1) as host:
            add_relay(host, "stall", "rtsp://127.0.0.5/stall", [("127.0.0.1", 5400)])
            add_relay(host, "badsetup", "rtsp://127.0.0.5/badsetup", [("127.0.0.1", 5410)])
            add_relay(host, "good", codec.url("hiProxy"), [("127.0.0.1", 5420)])
            # The stalled DESCRIBE is given up after its answer limit: the other
            # relays' connections go on, and the stalled one is retried.
            wait_until(lambda: state(host, "good") == "RELAY_STATE_STREAMING", timeout=30, what="good streaming")
            wait_until(lambda: host.log().count("SESSION[badsetup] RTSP SETUP: FAILED") >= 2, timeout=30,
                       what="two refused connections")
            log = host.log()
            assert ("SESSION[stall] RTSP DESCRIBE: NO ANSWER FROM rtsp://127.0.0.5/stall WITHIN 10 s, giving it up"
                    in log)
            # One completion per connection: a refused SETUP fails it, and no
            # later success starts the relay.
            attempts = log.count("SESSION[badsetup] RTSP SETUP: FAILED")
            assert log.count("SESSION[badsetup] handleConnectCompletion failed") in (attempts, attempts - 1)
            assert "SESSION[badsetup] -> (UDP/TS) ADDING SESSION" not in log
            assert state(host, "good") == "RELAY_STATE_STREAMING"
    finally:
        source.stop()
