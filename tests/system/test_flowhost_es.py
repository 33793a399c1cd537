"""flowhost --mode es: the firmware's HTTP calls drive the ES manager. The
codec stand-in's main stream is relayed and served again at
rtsp://127.0.0.1:<rtspPort>/hiProxy, where ffprobe and openRTSP read H.264
and AAC; the relay goes, is retried every 5 s and comes back when the
source does; a mux mode is taken and ignored (the firmware sets one in
either mode), relay
commands in the wrong order answer with theirs (404 for a relay that does
not exist); DELETE /server tears it down and the clients' streams end. A
viewer whose stream ends because the relay's source ended its session (an
RTCP BYE, or the close of the TCP connection that carried its RTP) is told:
its RTSP connection is closed after the BYE, whatever it makes of the BYE,
and ffmpeg and openRTSP end."""
import re
import struct
import subprocess
import threading
import time

import pytest

from conftest import openrtsp_es_sizes, patience, rtsp_codecs, FlowhostProcess, wait_until
from hostile import QuietTcpClient, RtspUdpClient
from test_flowhost_serving import CuttableProxy

SCALE = 5  # the 5 s retry in 1 s, kill's 16 s pause in 3.2 s
RTSP_PORT = 6970
SERVER = "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % RTSP_PORT


def test_serves_the_codec_stream_and_retries_a_lost_source(codec, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    host = FlowhostProcess(root, scale=str(SCALE), args=["--mode", "es"])
    try:
        assert host.curl("POST", "/server", SERVER) == (200, "OK")
        assert host.curl("PUT", "/server", "state=start") == (200, "OK")
        assert host.curl("POST", "/server/relays", "relayName=hiProxy&rtspLink=" + codec.url("hiProxy")) == (200, "OK")
        assert host.curl("PUT", "/server/relays/hiProxy/muxMode", "muxMode=1&muxRate=3000000") == \
            (200, "OK: ES relays have no mux mode; ignored")
        assert host.curl("PUT", "/server/relays/other/muxMode", "muxMode=1&muxRate=3000000") == \
            (404, "Failed SetMuxMode, session not found")
        assert host.curl("PUT", "/server/relays/hiProxy", "state=start") == (200, "OK")
        assert host.curl("PUT", "/server/relays/hiProxy", "state=start") == \
            (500, "Failed StartRelay, wrong relay state")
        wait_until(lambda: host.curl("GET", "/server/relays/hiProxy")[1] == "RELAY_STATE_STREAMING", timeout=20,
                   what="the relay to stream")
        url = "rtsp://127.0.0.1:%d/hiProxy" % RTSP_PORT
        assert rtsp_codecs(url) == ["aac", "h264"]
        (video, audio), said = openrtsp_es_sizes(url, tmp_path, "es-")
        assert video > 10000 and audio > 1000, said

        # A client that plays while the source goes gets the end of its stream.
        player = subprocess.Popen(["openRTSP", "-t", "-d", "60", "-F", "lost-", url], cwd=tmp_path,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(2)
        assert codec.control("disable hiProxy")
        wait_until(lambda: "EVENT ERROR, STOPPING RELAY 0" in host.log(), timeout=30, what="the loss to be noticed")
        lost = host.log().count("RTSP CONNECT: %s FAILED" % codec.url("hiProxy"))
        wait_until(lambda: host.log().count("RTSP CONNECT: %s FAILED" % codec.url("hiProxy")) >= lost + 2, timeout=30,
                   what="two retries")
        player.wait(timeout=30)
        # The firmware's stop of a relay its failure already stopped is done.
        assert host.curl("PUT", "/server/relays/hiProxy", "state=stop") == (200, "OK: already stopped")
        assert codec.control("enable hiProxy")
        wait_until(lambda: host.curl("GET", "/server/relays/hiProxy")[1] == "RELAY_STATE_STREAMING", timeout=30,
                   what="the relay back")
        assert rtsp_codecs(url) == ["aac", "h264"]

        assert host.curl("DELETE", "/server/relays/hiProxy") == (200, "OK")
        assert host.curl("DELETE", "/server/relays/hiProxy") == (404, "Failed RemoveRelay, session not found")
        assert host.curl("DELETE", "/server", timeout=60) == (200, "OK")
        assert rtsp_codecs(url) == []
    finally:
        assert host.stop() == 0
    assert "flowhost: mode es" in host.log()


class InterleavedViewer(QuietTcpClient):
    """Plays every stream of `url` inside its RTSP connection and asks
    GET_PARAMETER every 2 s, as players keep a session alive; takes no
    notice of an RTCP BYE. Notes when RTP came, when a BYE came, the
    answers to its keep-alives and when the server closed the connection."""

    def __init__(self, url):
        self.rtp, self.bye, self.answers = [], None, []
        super().__init__(url)
        self.threads.append(threading.Thread(target=self.keep_alive, daemon=True))
        self.threads[-1].start()

    def take(self):
        while self.buffer:
            if self.buffer[:1] == b"$":
                if len(self.buffer) < 4 or len(self.buffer) < 4 + struct.unpack("!H", self.buffer[2:4])[0]:
                    return
                end = 4 + struct.unpack("!H", self.buffer[2:4])[0]
                channel, packet = self.buffer[1], self.buffer[4:end]
                self.buffer = self.buffer[end:]
                if channel % 2 == 0:
                    self.rtp.append(time.monotonic())
                elif any(kind == 203 for kind in rtcp_types(packet)) and self.bye is None:
                    self.bye = time.monotonic()
            elif b"\r\n\r\n" in self.buffer:
                head, _, rest = self.buffer.partition(b"\r\n\r\n")
                # An answer may carry a body (live555 answers GET_PARAMETER with its version).
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                length = int(length.group(1)) if length else 0
                if len(rest) < length:
                    return
                self.buffer = rest[length:]
                self.answers.append(int(head.split()[1]))
            else:
                return

    def keep_alive(self):
        while self.running and self.closed is None:
            time.sleep(2)
            self.cseq += 1
            try:
                self.sock.sendall(("GET_PARAMETER %s/ RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" % (
                    self.url, self.cseq, self.session)).encode())
            except OSError:
                return


def rtcp_types(packet):
    """The packet types of a compound RTCP packet."""
    kinds = []
    while len(packet) >= 4:
        kinds.append(packet[1])
        packet = packet[4 + 4 * struct.unpack("!H", packet[2:4])[0]:]
    return kinds


class PlayerOutput:
    """What a player process writes on its standard output and error, read
    as it comes, so that a test can tell when it plays."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.readers = [threading.Thread(target=self.read, args=(stream,), daemon=True)
                        for stream in (process.stdout, process.stderr)]
        for reader in self.readers:
            reader.start()

    def read(self, stream):
        for line in stream:
            self.lines.append(line)

    def text(self):
        return "".join(self.lines)

    def playing(self):
        return any(re.match(r"frame=[1-9]", line) or "Started playing session" in line for line in self.lines)

    def done(self):
        for reader in self.readers:
            reader.join()


@pytest.mark.parametrize("ending", ["bye", "close"])
def test_a_viewer_whose_stream_ends_with_its_relays_source_session_is_told(codec, tmp_path, ending):
    # The source ends the relay's session: an RTCP BYE (RTP over UDP), or the
    # close of the RTSP connection that carries the RTP (rxProt=3, through a
    # proxy that can drop it). The relay comes back after its pause; the
    # viewers of its ended stream are told: closed, or playing again.
    proxy = CuttableProxy("127.0.0.6", (codec.address, codec.port))
    root = tmp_path / "root"
    root.mkdir()
    host = FlowhostProcess(root, scale=str(SCALE), args=["--mode", "es"])
    viewers, players = {}, {}
    try:
        link = codec.url("hiProxy") if ending == "bye" else "rtsp://127.0.0.6/hiProxy"
        server = "rtspPort=%d&rxProt=%d&txProt=1&hiLatency=0" % (RTSP_PORT, 2 if ending == "bye" else 3)
        assert host.call("POST", "/server", server) == (200, "OK")
        assert host.call("PUT", "/server", "state=start") == (200, "OK")
        assert host.call("POST", "/server/relays", "relayName=hiProxy&rtspLink=" + link) == (200, "OK")
        assert host.call("PUT", "/server/relays/hiProxy", "state=start") == (200, "OK")
        wait_until(lambda: host.call("GET", "/server/relays/hiProxy")[1] == "RELAY_STATE_STREAMING", timeout=30,
                   what="the relay to stream")
        url = "rtsp://127.0.0.1:%d/hiProxy" % RTSP_PORT
        viewers["interleaved"] = InterleavedViewer(url)
        viewers["udp"] = RtspUdpClient(url)
        # Each player says when it plays: ffmpeg its progress (frames decoded), openRTSP "Started playing".
        progress = ["-progress", "pipe:1", "-stats_period", "0.2"]
        for name, command in {"ffmpeg over TCP": ["ffmpeg", "-v", "error", *progress, "-rtsp_transport", "tcp",
                                                  "-i", url, "-f", "null", "-"],
                              "ffmpeg over UDP": ["ffmpeg", "-v", "error", *progress, "-rtsp_transport", "udp",
                                                  "-i", url, "-f", "null", "-"],
                              "openRTSP": ["openRTSP", "-t", "-d", "120", "-F", "ended-", url]}.items():
            players[name] = PlayerOutput(subprocess.Popen(command, cwd=tmp_path, stdin=subprocess.DEVNULL,
                                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        wait_until(lambda: len(viewers["interleaved"].rtp) > 50 and len(viewers["udp"].counter.times) > 50,
                   timeout=30, what="the viewers to play")
        # The stream ends only once every player plays it (a loaded machine starts them late).
        wait_until(lambda: all(player.playing() or player.process.poll() is not None
                               for player in players.values()), timeout=patience(30), what="the players to play")
        assert [(name, player.text()[-2000:]) for name, player in players.items()
                if player.process.poll() is not None] == []

        log_before = len(host.log())
        if ending == "bye":
            assert codec.control("disable hiProxy")
        else:
            assert proxy.cut() >= 1
        ended = time.monotonic()
        wait_until(lambda: "SESSION[hiProxy] EVENT ERROR, STOPPING RELAY" in host.log()[log_before:], timeout=30,
                   what="the relay to stop")
        if ending == "bye":
            assert codec.control("enable hiProxy")
        wait_until(lambda: "SESSION[hiProxy] Adding session to emission server" in host.log()[log_before:] and
                   host.call("GET", "/server/relays/hiProxy")[1] == "RELAY_STATE_STREAMING", timeout=30,
                   what="the relay back")
        back = time.monotonic()

        def told():
            seen = {}
            interleaved = viewers["interleaved"]
            seen["interleaved"] = ("closed" if interleaved.closed is not None else
                                   "playing" if any(t > back + 0.5 for t in interleaved.rtp) else None)
            udp = viewers["udp"]
            seen["udp"] = ("closed" if udp.lost is not None else
                           "playing" if any(t > back + 0.5 for t in udp.counter.times) else None)
            return seen
        # A keep-alive comes every 2 s (5 s over UDP): a closed connection is seen by then.
        deadline = time.monotonic() + patience(20)
        while None in told().values() and time.monotonic() < deadline:
            time.sleep(0.2)
        interleaved = viewers["interleaved"]
        assert told() == {"interleaved": "closed", "udp": "closed"}, (
            told(), "interleaved viewer: BYE %s, answers %s, RTP after the end %d" % (
                interleaved.bye and round(interleaved.bye - ended, 2), interleaved.answers,
                len([t for t in interleaved.rtp if t > ended + 1])), viewers["udp"].lost,
            host.log()[log_before:][-3000:])
        # Told by the BYE first, then by the close.
        assert interleaved.bye is not None and interleaved.bye <= interleaved.closed
        said = host.log()[log_before:]
        assert len(re.findall(r"EMISSION THREAD -> RTSP client connection \d+ closed: client 127\.0\.0\.1:\d+ "
                              r"\(session [0-9A-F]{8} of hiProxy\): its stream ended", said)) >= 2, said[-3000:]

        # Real players end as well, as at the end of any stream.
        for name, player in players.items():
            try:
                player.process.wait(timeout=patience(20))
            except subprocess.TimeoutExpired:
                raise AssertionError("%s still runs %.1f s after the end of its stream" % (
                    name, time.monotonic() - ended))
            player.done()
            assert player.process.returncode == 0, (name, player.process.returncode, player.text()[-2000:])
        # A new viewer plays the relay's new session.
        (video, audio), said = openrtsp_es_sizes(url, tmp_path, "back-")
        assert video > 10000 and audio > 1000, said
    finally:
        if "interleaved" in viewers:
            viewers["interleaved"].stop()
        if "udp" in viewers:
            viewers["udp"].close()
        for player in players.values():
            if player.process.poll() is None:
                player.process.kill()
            player.process.wait()
            player.done()
        assert host.stop() == 0
        proxy.stop()
