"""ES serving judged by real clients: the emission thread of the streaming
library (run by the test program es-serve-host, which pulls relays from the
codec stand-in through the data queues, without the ES manager) serves each
relay as one RTSP session. openRTSP, ffprobe and GStreamer's rtspsrc pull
every relay over UDP and over TCP; the SDP carries the session's texts; the
H.264 marker bit is checked on captured RTP; the per-client statistics are
held against what the clients received; bad clients are dropped while the
others are served."""
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import BINARY_DIR, SOURCE_DIR, CodecRtspServer, wait_until

HOST = BINARY_DIR / "tests" / "es-serve-host"
PORT = 8554
SECONDS = 4
UNTIL_DECODED = 60  # seconds at most for a client that ends on what it received
# The relays: the codec stand-in's two streams on two servers, each H.264
# with one audio stream of every kind the card carries.
RELAYS = {"aac": (554, "hiProxy"), "mpa": (554, "loProxy"), "ac3": (8555, "hiProxy"), "l16": (8555, "loProxy")}


class EsServeHost:
    """es-serve-host serving `relays` {name: url} on `port`; ready once made."""

    def __init__(self, relays, mode="es", port=PORT, scale="1", address="127.0.0.1", log=None, pull_tcp=True):
        self.port, self.address = port, address
        env = dict(os.environ, QRD_TIME_SCALE=scale)
        # Freed memory goes back at once, so that the resident size tells
        # what the host holds (the sanitizer keeps freed blocks otherwise).
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
        # The relays are pulled over TCP: what the clients get is compared
        # with the codec's fixtures byte for byte.
        command = ([str(HOST), "-p", str(port), "-m", mode, "-a", address] + (["-t"] if pull_tcp else []) +
                   ["%s=%s" % r for r in relays.items()])
        self.errors = open(log, "w") if log else subprocess.DEVNULL
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, env=env)
        line = self.process.stdout.readline()
        if not line.startswith("es-serve-host: serving"):
            self.process.kill()
            raise AssertionError("es-serve-host did not start: " + line)
        self.lock = threading.Lock()

    def url(self, name):
        return "rtsp://%s:%d/%s" % (self.address, self.port, name)

    def command(self, line):
        with self.lock:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            return self.process.stdout.readline().strip()

    def stats(self, name):
        return json.loads(self.command("stats " + name))

    def rss_kb(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))

    def alive(self):
        return self.process.poll() is None and self.command("alive 5") == "alive 1"

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                raise
        return self.process.returncode


@pytest.fixture(scope="module")
def codecs(media):
    """The codec stand-in's servers: {RTSP port: server}."""
    servers = {554: CodecRtspServer(media, audio="aac", lo_audio="mpa"),
               8555: CodecRtspServer(media, audio="ac3", lo_audio="l16", port=8555)}
    try:
        yield servers
    finally:
        for server in servers.values():
            assert server.stop() == 0


@pytest.fixture(scope="module")
def served(codecs, tmp_path_factory):
    host = EsServeHost({name: codecs[port].url(stream) for name, (port, stream) in RELAYS.items()},
                       log=tmp_path_factory.mktemp("host") / "es-serve-host.log")
    try:
        yield host
    finally:
        assert host.stop() == 0


# ---- clients ---------------------------------------------------------------

# The openRTSPs of the test that runs: one that a failing test leaves
# behind would count as a client of the module's relays in the tests after.
OPENRTSPS = []


@pytest.fixture(autouse=True)
def openrtsps_end_with_their_test():
    yield
    while OPENRTSPS:
        process = OPENRTSPS.pop()
        if process.poll() is None:
            process.send_signal(signal.SIGHUP)  # its way out: TEARDOWN, files closed
            try:
                process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()


def open_rtsp(url, directory, prefix, seconds, tcp=False):
    """openRTSP writing `seconds` of the stream into files <prefix>*; over UDP
    with a large socket buffer, so that a busy machine loses nothing."""
    command = ["openRTSP", "-d", str(seconds), "-F", prefix] + (["-t"] if tcp else ["-B", "4000000"]) + [url]
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    OPENRTSPS.append(process)
    return process


def end_once(openrtsp, recorded, what):
    """Ends an openRTSP started for UNTIL_DECODED seconds once `recorded()`
    holds (or it ended by itself): SIGHUP, its way out (TEARDOWN, files
    closed)."""
    wait_until(lambda: openrtsp.poll() is not None or recorded(), UNTIL_DECODED, what)
    openrtsp.send_signal(signal.SIGHUP)


def decodes_pictures(path, count):
    """A test of whether ffmpeg decodes `count` pictures from an H.264 file
    that may still grow; ffprobe reads it again only once it grew by 16 KB
    (about a second of the relays' video), so that waiting on it does not
    load a machine that already starves the client."""
    probed = None

    def enough():
        nonlocal probed
        size = path.stat().st_size if path.exists() else 0
        if probed is not None and size - probed < 16 * 1024:
            return False
        probed = size
        out = subprocess.run(["ffprobe", "-v", "quiet", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0", str(path)], capture_output=True,
                             text=True).stdout
        return frame_count(out.strip()) >= count
    return enough


def frame_count(text):
    """ffprobe's count of frames read; "N/A" (none decoded) counts 0."""
    return int(text) if text.isdigit() else 0


def ffprobe_frames(url, transport, seconds):
    """ffprobe decoding `seconds` of the stream: {codec: frames}. Its warnings
    (RTP packets missed, dropped as late, a full jitter buffer) come with its
    errors, so that a short count says why."""
    command = ["ffprobe", "-v", "warning", "-rtsp_transport", transport, "-count_frames", "-read_intervals",
               "%%+%d" % seconds, "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0", url]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# Decodes every stream of an RTSP URL with GStreamer (rtspsrc, decodebin)
# until 25 video and 10 audio buffers were decoded, or for some seconds at
# the most (a busy machine starts the pipeline slowly), and prints {caps
# name: decoded buffers}.
GST_COUNT = r"""
import json, sys
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
url, protocol, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
pipeline = Gst.Pipeline()
source = Gst.ElementFactory.make("rtspsrc")
source.set_property("location", url)
source.set_property("protocols", protocol)
source.set_property("latency", 200)
pipeline.add(source)
counts = {}
def decoded(pad, info, name):
    counts[name] = counts.get(name, 0) + 1
    if counts.get("video/x-raw", 0) >= 25 and counts.get("audio/x-raw", 0) >= 10:
        GLib.idle_add(loop.quit)
    return Gst.PadProbeReturn.OK
def on_decoded_pad(bin, pad):
    name = pad.get_current_caps().get_structure(0).get_name()
    sink = Gst.ElementFactory.make("fakesink")
    sink.set_property("sync", False)
    pipeline.add(sink)
    sink.sync_state_with_parent()
    pad.link(sink.get_static_pad("sink"))
    pad.add_probe(Gst.PadProbeType.BUFFER, decoded, name)
def on_source_pad(src, pad):
    decode = Gst.ElementFactory.make("decodebin")
    decode.connect("pad-added", on_decoded_pad)
    pipeline.add(decode)
    decode.sync_state_with_parent()
    pad.link(decode.get_static_pad("sink"))
source.connect("pad-added", on_source_pad)
loop = GLib.MainLoop()
def on_message(bus, message):
    if message.type == Gst.MessageType.ERROR:
        print(message.parse_error(), file=sys.stderr)
        loop.quit()
bus = pipeline.get_bus()
bus.add_signal_watch()
bus.connect("message", on_message)
pipeline.set_state(Gst.State.PLAYING)
GLib.timeout_add(int(seconds * 1000), loop.quit)
loop.run()
pipeline.set_state(Gst.State.NULL)
print(json.dumps(counts))
"""


def gst_count(url, protocol, seconds):
    return subprocess.Popen(["python3", "-c", GST_COUNT, url, protocol, str(seconds)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process, timeout=60):
    out, err = process.communicate(timeout=timeout)
    return out, err


def rtsp_request(s, request):
    """Sends one request, returns (status, headers, body)."""
    s.sendall(request.encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        part = s.recv(65536)
        assert part, "connection closed"
        answer += part
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    length = int(headers.get("content-length", 0))
    while len(body) < length:
        body += s.recv(65536)
    return int(lines[0].split()[1]), headers, body.decode(errors="replace")


def describe(url):
    host, port, _ = re.match(r"rtsp://([^:/]+):(\d+)/(.*)", url).groups()
    with socket.create_connection((host, int(port)), timeout=10) as s:
        return rtsp_request(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url)


# ---- fixtures' contents ----------------------------------------------------

def adts_frames(adts):
    """The raw frames of an ADTS stream."""
    out, at = [], 0
    while at + 7 <= len(adts):
        length = ((adts[at + 3] & 3) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5)
        out.append(adts[at + (7 if adts[at + 1] & 1 else 9):at + length])
        at += length
    return out


MPA_KBPS = [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384]  # MPEG-1 layer II
MPA_RATES = [44100, 48000, 32000]
AC3_WORDS_48K = [64, 64, 80, 80, 96, 96, 112, 112, 128, 128, 160, 160, 192, 192, 224, 224, 256, 256, 320, 320, 384,
                 384, 448, 448, 512, 512, 640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280]


def mpa_frames(data):
    out, at = [], 0
    while at + 4 <= len(data):
        rate, kbps = MPA_RATES[(data[at + 2] >> 2) & 3], MPA_KBPS[data[at + 2] >> 4]
        length = 144000 * kbps // rate + ((data[at + 2] >> 1) & 1)
        out.append(data[at:at + length])
        at += length
    return out


def ac3_frames(data):
    out, at = [], 0
    while at + 5 <= len(data):
        length = 2 * AC3_WORDS_48K[data[at + 4] & 0x3F]
        out.append(data[at:at + length])
        at += length
    return out


def in_order(got, fixture):
    """None when every frame received is a frame of the looping fixture, in
    the fixture's order, byte for byte (a few frames that the codec's own
    stream lost on its way to the relay may be missing); else what is wrong."""
    position = {frame: i for i, frame in reversed(list(enumerate(fixture)))}
    if len(got) < 10:
        return "%d frames received" % len(got)
    missing, previous = 0, None
    for k, frame in enumerate(got):
        if frame not in position:
            return "frame %d of %d is no frame of the fixture" % (k, len(got))
        index = position[frame]
        if previous is not None:
            step = (index - previous) % len(fixture)
            if step == 0:
                return "frame %d repeats" % k
            missing += step - 1
        previous = index
    return None if missing <= max(3, len(got) // 30) else "%d frames missing" % missing


def h264_parameter_sets(annexb):
    """The first SPS and PPS of an Annex B stream."""
    found = {}
    for unit in re.split(b"\x00\x00\x00\x01|\x00\x00\x01", annexb):
        if unit and unit[0] & 0x1F in (7, 8) and unit[0] & 0x1F not in found:
            found[unit[0] & 0x1F] = unit.rstrip(b"\x00")
    return found[7], found[8]


# relay: openRTSP's audio file, ffprobe's audio codec, the audio frames of a
# file (openRTSP writes AAC as ADTS), the fixture the codec stand-in plays
AUDIO = {
    "aac": ("audio-MPEG4-GENERIC-2", "aac", adts_frames, "aac.aac"),
    "mpa": ("audio-MPA-2", "mp2", mpa_frames, "mp2.mp2"),
    "ac3": ("audio-AC3-2", "ac3", ac3_frames, "ac3-stereo.ac3"),
    # The L16 stream carries AC-3 in its samples: served as that AC-3.
    "l16": ("audio-AC3-2", "ac3", ac3_frames, "ac3-stereo.ac3"),
}


def audio_problem(name, media, path):
    """None when the audio openRTSP wrote at `path` is the relay's fixture."""
    _, _, frames, fixture = AUDIO[name]
    return in_order(frames(path.read_bytes()), frames((media / fixture).read_bytes()))


def video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True).stdout.strip()
    codec, width, height, frames = out.split(",")
    assert (codec, width, height) == ("h264", "320", "240")
    return int(frames)


# ---- tests -----------------------------------------------------------------

def test_each_relay_is_described_with_the_session_texts_and_its_streams(served, media):
    sps, pps = h264_parameter_sets((media / "h264.h264").read_bytes())
    sprop = "sprop-parameter-sets=%s,%s" % (base64.b64encode(sps).decode(), base64.b64encode(pps).decode())
    audio_lines = {
        "aac": [r"m=audio 0 RTP/AVP 9\d", r"a=rtpmap:9\d MPEG4-GENERIC/48000$",  # the mono source: no channel count
                r"a=fmtp:9\d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                r"indexdeltalength=3;config=[0-9A-Fa-f]+", r"b=AS:256"],
        "mpa": [r"m=audio 0 RTP/AVP 14", r"b=AS:256"], # static payload type: no rtpmap
        "ac3": [r"m=audio 0 RTP/AVP 9\d", r"a=rtpmap:9\d AC3/48000", r"b=AS:256"],
        "l16": [r"m=audio 0 RTP/AVP 9\d", r"a=rtpmap:9\d AC3/48000", r"b=AS:256"],
    }
    for name in RELAYS:
        # A description made before the relay's first parameter sets lacks
        # them; it is made again once they came.
        status, headers, sdp = wait_until(lambda: (lambda d: d if "sprop" in d[2] else None)(describe(served.url(name))),
                                          timeout=10, what="the parameter sets in the description")
        assert status == 200, sdp
        lines = sdp.split("\r\n")
        assert 's=Session streamed by "Veltora flowhost"' in lines
        assert "i=flowhost" in lines
        # Video first, then the audio stream, as the relay received them.
        video, audio = sdp.index("m=video"), sdp.index("m=audio")
        assert video < audio
        video_part, audio_part = sdp[video:audio].split("\r\n"), sdp[audio:].split("\r\n")
        assert any(re.fullmatch(r"m=video 0 RTP/AVP 9\d", l) for l in video_part)
        assert any(re.fullmatch(r"a=rtpmap:9\d H264/90000", l) for l in video_part)
        assert "b=AS:7000" in video_part
        fmtp = [l for l in video_part if l.startswith("a=fmtp:")]
        assert len(fmtp) == 1 and sprop in fmtp[0], fmtp
        for pattern in audio_lines[name]:
            assert any(re.fullmatch(pattern, l) for l in audio_part), (pattern, audio_part)
        if name == "aac":
            # The configuration is the one the codec described.
            codec_sdp = describe_codec_config()
            assert "config=" + codec_sdp in sdp


def describe_codec_config():
    with socket.create_connection(("127.0.0.2", 554), timeout=10) as s:
        _, _, sdp = rtsp_request(s, "DESCRIBE rtsp://127.0.0.2/hiProxy RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    return re.search(r"config=([0-9A-Fa-f]+)", sdp).group(1)


def test_openrtsp_ffprobe_and_gstreamer_pull_each_relay_over_udp_and_tcp(served, media, tmp_path):
    # One relay at a time, its six clients at once: a busy two-core machine
    # decodes that many in time.
    for name in RELAYS:
        url = served.url(name)
        clients = {}
        started = time.monotonic()
        for transport in ("udp", "tcp"):
            # openRTSP until what it wrote decodes to a group of pictures (a
            # client that joins mid-group waits for the next IDR picture),
            # however long a busy machine keeps it from reading.
            clients[(transport, "openRTSP")] = open_rtsp(url, tmp_path, "%s-%s-" % (name, transport), UNTIL_DECODED,
                                                         transport == "tcp")
            clients[(transport, "ffprobe")] = ffprobe_frames(url, transport, SECONDS)
            clients[(transport, "gst")] = gst_count(url, transport, 30)
        for transport in ("udp", "tcp"):
            openrtsp = clients[(transport, "openRTSP")]
            video = tmp_path / ("%s-%s-video-H264-1" % (name, transport))
            end_once(openrtsp, decodes_pictures(video, 25),
                     "openRTSP's %s over %s to decode a group of pictures" % (name, transport))
        results = {key: finish(process) for key, process in clients.items()}
        # What the clients could have received in their whole life: a loaded
        # machine stretches it.
        lived = time.monotonic() - started

        audio_file, audio_codec, _, _ = AUDIO[name]
        for transport in ("udp", "tcp"):
            where = "%s over %s" % (name, transport)
            # openRTSP: the bytes of the fixtures, in order (the stand-in loops them).
            prefix = tmp_path / ("%s-%s-" % (name, transport))
            # At least one group of pictures decodes, at most the time's worth.
            frames = video_frames(str(prefix) + "video-H264-1")
            assert 25 <= frames <= 25 * (lived + 2), (where, frames, lived)
            problem = audio_problem(name, media, tmp_path / (prefix.name + audio_file))
            assert problem is None, "%s: %s" % (where, problem)
            # ffprobe decodes both streams.
            out, err = results[(transport, "ffprobe")]
            decoded = dict(line.split(",") for line in out.split())
            assert set(decoded) == {"h264", audio_codec}, (where, out, err)
            assert frame_count(decoded["h264"]) >= 25 and frame_count(decoded[audio_codec]) >= 10, (where, out, err)
            # GStreamer decodes both streams.
            out, err = results[(transport, "gst")]
            counts = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
            assert counts.get("video/x-raw", 0) >= 25 and counts.get("audio/x-raw", 0) >= 10, (where, out, err)


def interleaved_rtp(url, track, seconds):
    """RTP packets of one track, received interleaved in the RTSP connection
    for `seconds`: a list of (marker, sequence, timestamp, payload)."""
    host, port, _ = re.match(r"rtsp://([^:/]+):(\d+)/(.*)", url).groups()
    packets = []
    with socket.create_connection((host, int(port)), timeout=10) as s:
        rtsp_request(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url)
        status, headers, _ = rtsp_request(s, "SETUP %s/track%d RTSP/1.0\r\nCSeq: 2\r\n"
                                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % (url, track))
        assert status == 200
        session = headers["session"].split(";")[0]
        s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, session)).encode())
        data, end = b"", time.monotonic() + seconds
        while time.monotonic() < end:
            data += s.recv(65536)
    at = data.index(b"RTSP/1.0 200")
    for channel, frame in interleaved_frames(data, data.index(b"\r\n\r\n", at) + 4):
        if channel == 0:
            marker = bool(frame[1] & 0x80)
            sequence, timestamp = struct.unpack(">HI", frame[2:8])
            packets.append((marker, sequence, timestamp, frame[12:]))
    return packets


def interleaved_frames(data, at):
    """(channel, frame) of each whole interleaved frame of `data` from `at` on."""
    while at + 4 <= len(data):
        assert data[at] == 0x24, "interleaved frames follow one another"
        channel, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        frame = data[at + 4:at + 4 + length]
        if len(frame) < length:
            return
        yield channel, frame
        at += 4 + length


def test_h264_marker_bit_is_set_only_on_the_last_packet_of_each_access_unit(served):
    packets = interleaved_rtp(served.url("aac"), 1, 2.5)
    assert len(packets) > 100
    # Consecutive sequence numbers: nothing lost on the way.
    assert all((b[1] - a[1]) & 0xFFFF == 1 for a, b in zip(packets, packets[1:]))
    # Access units: runs of packets with one time stamp.
    units = [[packets[0]]]
    for packet in packets[1:]:
        if packet[2] == units[-1][-1][2]:
            units[-1].append(packet)
        else:
            units.append([packet])
    fragmented = 0
    for unit in units[:-1]: # the last may be cut by the end of the capture
        assert [p[0] for p in unit] == [False] * (len(unit) - 1) + [True], [p[3][:2].hex() for p in unit]
        fragmented += any(p[3][0] & 0x1F == 28 for p in unit)
    assert fragmented > 0, "no access unit came in FU-A fragments"
    # The parameter sets go with the IDR picture, without a marker of their own.
    assert any([p[3][0] & 0x1F for p in unit][:2] == [7, 8] for unit in units)


def interleaved_clocks(url, seconds):
    """Both streams of `url` played inside one RTSP connection for
    `seconds`. For each stream's control: its RTP clock rate, the RTP-Info
    time of the PLAY, its RTCP sender reports [(wall clock s, RTP timestamp)]
    and how many RTP packets came before the first of them; and the
    wall-clock times at which PLAY went and its answer came."""
    host, port, _ = re.match(r"rtsp://([^:/]+):(\d+)/(.*)", url).groups()
    with socket.create_connection((host, int(port)), timeout=10) as s:
        _, _, sdp = rtsp_request(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url)
        streams, session = {}, None
        for media in sdp.split("m=")[1:]:
            control = re.search(r"a=control:(\S+)", media).group(1)
            rate = int(re.search(r"a=rtpmap:\d+ [^/\s]+/(\d+)", media).group(1))
            channel = 2 * len(streams)
            status, headers, _ = rtsp_request(s, "SETUP %s/%s RTSP/1.0\r\nCSeq: %d\r\n%s"
                                                 "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n\r\n"
                                              % (url, control, 2 + channel, "Session: %s\r\n" % session
                                                 if session else "", channel, channel + 1))
            assert status == 200, status
            session = headers["session"].split(";")[0]
            streams[control] = {"channel": channel, "rate": rate, "reports": [], "packets": 0}
        sent = time.time()
        s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 9\r\nSession: %s\r\n\r\n" % (url, session)).encode())
        data, answered, end = b"", None, time.monotonic() + seconds
        while time.monotonic() < end:
            data += s.recv(65536)
            if answered is None and b"\r\n\r\n" in data:
                answered = time.time()
    at = data.index(b"RTSP/1.0 200")
    head, at = data[at:data.index(b"\r\n\r\n", at)].decode(), data.index(b"\r\n\r\n", at) + 4
    info = re.search(r"RTP-Info: (.*)", head).group(1)
    for control, stream in streams.items():
        stream["rtptime"] = int(re.search(r"/%s;seq=\d+;rtptime=(\d+)" % re.escape(control), info).group(1))
    by_channel = {stream["channel"] + 1: stream for stream in streams.values()}
    by_rtp_channel = {stream["channel"]: stream for stream in streams.values()}
    for channel, frame in interleaved_frames(data, at):
        if channel in by_channel and len(frame) >= 20 and frame[1] == 200:  # a sender report first
            seconds_1900, fraction, timestamp = struct.unpack(">III", frame[8:20])
            by_channel[channel]["reports"].append((seconds_1900 - 2208988800 + fraction / 2.0 ** 32, timestamp))
        elif channel in by_rtp_channel and not by_rtp_channel[channel]["reports"]:
            by_rtp_channel[channel]["packets"] += 1
    return streams, sent, answered


def test_each_streams_rtp_info_and_sender_reports_name_the_play_on_one_clock(served):
    # A client aligns the streams either by the RTP-Info times of the PLAY or
    # by the RTCP sender reports: both must say the same, or audio and video
    # move apart by the difference as the client goes from one to the other.
    # The first report comes with the stream's first packets, after the
    # PLAY's answer (clients pass over what comes before it), so that a client
    # need not align the streams by their first packets' arrival meanwhile.
    streams, sent, answered = interleaved_clocks(served.url("aac"), 4)
    plays = {}
    for control, stream in streams.items():
        assert stream["reports"], "no sender report for %s" % control
        assert stream["packets"] < 10, "%s: %d RTP packets before the first sender report" % (control, stream["packets"])
        wall, timestamp = stream["reports"][-1]
        # The wall-clock time that the RTP-Info time stands for, by the report.
        plays[control] = wall + ((stream["rtptime"] - timestamp + 2 ** 31) % 2 ** 32 - 2 ** 31) / stream["rate"]
    print("measured: PLAY sent %.4f, answered %.4f; RTP-Info times by the sender reports %s; RTP packets before "
          "the first report %s" % (sent, answered, {c: "%.4f" % t for c, t in plays.items()},
                                   {c: s["packets"] for c, s in streams.items()}))
    assert len(plays) == 2
    assert max(plays.values()) - min(plays.values()) < 0.002, plays
    for control, play in plays.items():
        assert sent - 0.002 < play < answered + 0.002, (control, play, sent, answered)


class LossyRtspProxy:
    """An RTSP client's way to the server through a lossy network: RTSP is
    relayed from `address` to the server, and each stream's RTP and RTCP go
    through UDP ports of its own on `address`, where the RTP datagrams whose
    numbers (counted from 0 per stream) are in drop[track] are lost. The
    server therefore sees the client at `address`."""

    def __init__(self, server, address, port, drop):
        self.server, self.address, self.drop = server, address, drop
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(4)
        self.sockets, self.dropped, self.running = [], {}, True
        threading.Thread(target=self.accept, daemon=True).start()

    def udp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((self.address, 0))
        self.sockets.append(s)
        return s

    def accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.socket()
            upstream.bind((self.address, 0))
            upstream.connect(self.server)
            threading.Thread(target=self.relay_rtsp, args=(client, upstream), daemon=True).start()

    def relay_rtsp(self, client, upstream):
        try:
            self.relay_requests(client, upstream)
        except ConnectionResetError:
            pass  # a client that ends without reading the last answer (openRTSP on SIGHUP)

    def relay_requests(self, client, upstream):
        track, pending = 0, {}
        while True:
            request = client.recv(65536)
            if not request:
                break
            text = request.decode(errors="replace")
            match = re.search(r"client_port=(\d+)-(\d+)", text)
            if match and text.startswith("SETUP"):
                track += 1
                # Server to us (RTP, RTCP), then on to the client's own ports.
                rtp, rtcp = self.udp(), self.udp()
                client_ports = (int(match.group(1)), int(match.group(2)))
                text = text.replace(match.group(0), "client_port=%d-%d" % (rtp.getsockname()[1],
                                                                           rtcp.getsockname()[1]))
                pending = {"rtp": rtp, "rtcp": rtcp, "client": client_ports, "track": track}
            upstream.sendall(text.encode())
            answer = upstream.recv(65536).decode(errors="replace")
            served = re.search(r"server_port=(\d+)-(\d+)", answer)
            if served and pending:
                # The client's reports come to a port of ours and leave from our RTCP port.
                back = self.udp()
                answer = answer.replace(served.group(0), "server_port=%d-%d" % (back.getsockname()[1] - 1,
                                                                                back.getsockname()[1]))
                answer = re.sub(r"source=[\d.]+", "source=" + self.address, answer)
                self.forward(pending, back, (self.server[0], int(served.group(2))))
                pending = {}
            client.sendall(answer.encode())

    def forward(self, stream, back, server_rtcp):
        drop = self.drop.get(stream["track"], ())
        self.dropped[stream["track"]] = 0

        def rtp():
            number = 0
            while self.running:
                data = stream["rtp"].recv(65536)
                if number in drop:
                    self.dropped[stream["track"]] += 1
                else:
                    stream["rtp"].sendto(data, ("127.0.0.1", stream["client"][0]))
                number += 1

        def rtcp_down():
            while self.running:
                stream["rtcp"].sendto(stream["rtcp"].recv(65536), ("127.0.0.1", stream["client"][1]))

        def rtcp_up():
            while self.running:
                stream["rtcp"].sendto(back.recv(65536), server_rtcp)

        for work in (rtp, rtcp_down, rtcp_up):
            threading.Thread(target=work, daemon=True).start()

    def close(self):
        self.running = False
        self.listener.close()
        for s in self.sockets:
            s.close()


class Recording:
    """The sizes of the files of openRTSP clients, read as they grow: (time,
    {file prefix: bytes}). openRTSP writes each frame as it completes it."""

    def __init__(self, directory, prefixes):
        self.directory, self.prefixes, self.samples = directory, prefixes, []

    def sample(self):
        sizes = dict.fromkeys(self.prefixes, 0)
        for f in self.directory.iterdir():
            for prefix in self.prefixes:
                if f.name.startswith(prefix):
                    sizes[prefix] += f.stat().st_size
        self.samples.append((time.monotonic(), sizes))

    def rates(self, prefix, until, shortest):
        """The least and the greatest rate (kbit/s of 1,024 bits) at which
        the files <prefix>* grew over any span of at least `shortest` seconds
        that ended by `until`."""
        points = [(t, sizes[prefix]) for t, sizes in self.samples if t <= until]
        rates = [(b2 - b1) * 8 / 1024 / (t2 - t1) for i, (t1, b1) in enumerate(points)
                 for t2, b2 in points[i + 1:] if t2 - t1 >= shortest]
        assert rates, "no span of %g s recorded" % shortest
        return min(rates), max(rates)


def test_per_client_statistics_match_what_the_clients_received(served, tmp_path):
    seconds = 16
    proxy = LossyRtspProxy(("127.0.0.1", PORT), "127.0.0.3", 8600, {1: range(30, 50)})
    recording = Recording(tmp_path, ["direct-video", "direct-audio", "tcp-video", "tcp-audio"])
    try:
        # The clients stay until the readings are taken, however long a busy
        # machine delays their reports.
        clients = [open_rtsp(served.url("mpa"), tmp_path, "direct-", UNTIL_DECODED),
                   open_rtsp("rtsp://127.0.0.3:8600/mpa", tmp_path, "lossy-", UNTIL_DECODED),
                   open_rtsp(served.url("mpa"), tmp_path, "tcp-", UNTIL_DECODED, tcp=True)]
        recording.sample()

        def joined():
            recording.sample()
            return served.stats("mpa")["clients"] == 3
        wait_until(joined, timeout=10, what="three clients")

        # Receiver reports come every few seconds: a bit rate needs two of
        # them, the loss one after the drops.
        def reported():
            recording.sample()
            stats = served.stats("mpa")
            lossy = [c for c in stats["perClient"].values() if c["ip"] == "127.0.0.3"]
            direct = [c for c in stats["perClient"].values() if c["ip"] == "127.0.0.1"]
            # (the minimum is over the relay's streams: 0 until each had a reading)
            # (and all three still there: the first to have played may go
            # before the others' last readings on a loaded machine)
            done = (len(stats["perClient"]) == 3 and all(c["min"] > 0 for c in stats["perClient"].values()) and
                    lossy and direct and lossy[0]["lost"] - direct[0]["lost"] == 20)
            return stats if done else None
        start = time.monotonic()
        stats = wait_until(reported, timeout=UNTIL_DECODED - seconds, what="two reports of every client")
        # The readings of the clients' later reports too; `seen` is when the
        # readings judged below first showed, so they span reports received
        # before it.
        seen = time.monotonic()
        while time.monotonic() < start + seconds - 3:
            time.sleep(0.05)
            later = reported()
            if later and later["perClient"] != stats["perClient"]:
                stats, seen = later, time.monotonic()
        for client in clients:
            client.send_signal(signal.SIGHUP)  # openRTSP's way out: TEARDOWN, files closed
            finish(client)
    finally:
        proxy.close()
    assert stats["clients"] == 3
    assert sorted(stats["ips"]) == ["127.0.0.1", "127.0.0.1", "127.0.0.3"]
    by_ip = {}
    for client in stats["perClient"].values():
        by_ip.setdefault(client["ip"], []).append(client)
    # The lossy client's reports tell the 20 datagrams the network dropped
    # more than the others' (openRTSP reports one packet fewer per stream
    # than it lost: -1 each without loss).
    assert proxy.dropped[1] == 20
    assert by_ip["127.0.0.1"][0]["lost"] == by_ip["127.0.0.1"][1]["lost"]
    assert by_ip["127.0.0.3"][0]["lost"] - by_ip["127.0.0.1"][0]["lost"] == 20
    assert stats["videoLost"] - stats["audioLost"] == 20
    # A client's bit rate is the mean of its readings, each what the server
    # sent it between two of its receiver reports (of a stream: the relay's
    # video and audio together); every client was sent the same stream at
    # the same moments. Its reports came at least 2 s apart (openRTSP's
    # shortest RTCP interval after the first report) and before `seen`, at
    # times the test does not know: a reading lies between the slowest and
    # the fastest growth of the lossless clients' recordings over such spans
    # (a loaded machine sends unevenly: their whole-life mean is no bound).
    # 10% more each way: a frame reaches the file only once it is whole.
    low = high = 0
    for stream in ("video", "audio"):
        bounds = [recording.rates(prefix + stream, seen, 2.0) for prefix in ("direct-", "tcp-")]
        low += min(b[0] for b in bounds)
        high += max(b[1] for b in bounds)
    for client in stats["perClient"].values():
        assert 0.9 * low <= client["avg"] <= 1.1 * high, (client, low, high)
    assert 0.9 * 3 * low <= stats["videoKbps"] + stats["audioKbps"] <= 1.1 * 3 * high, (stats, low, high)
    wait_until(lambda: served.stats("mpa")["clients"] == 0, timeout=10, what="the clients to leave")


def setup_only(url, track, close=True):
    """A client that sets one stream up over UDP and goes without a word."""
    host, port, _ = re.match(r"rtsp://([^:/]+):(\d+)/(.*)", url).groups()
    s = socket.create_connection((host, int(port)), timeout=10)
    status, headers, _ = rtsp_request(s, "SETUP %s/track%d RTSP/1.0\r\nCSeq: 1\r\n"
                                         "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n" % (url, track))
    assert status == 200
    if close:
        s.close()
    return s, headers["session"].split(";")[0]


def played(url):
    """A client that sets both streams up and plays them (its RTP goes to
    ports nobody reads); its connection, for a TEARDOWN."""
    s, session = setup_only(url, 1, close=False)
    status, headers, _ = rtsp_request(s, "SETUP %s/track2 RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n"
                                         "Transport: RTP/AVP;unicast;client_port=40002-40003\r\n\r\n" % (url, session))
    assert status == 200
    assert rtsp_request(s, "PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, session))[0] == 200
    return s, session


def stalled_tcp_reader(url):
    """A client that plays over its RTSP connection and never reads again."""
    host, port, _ = re.match(r"rtsp://([^:/]+):(\d+)/(.*)", url).groups()
    s = socket.create_connection((host, int(port)), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    status, headers, _ = rtsp_request(s, "SETUP %s/track1 RTSP/1.0\r\nCSeq: 1\r\n"
                                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % url)
    session = headers["session"].split(";")[0]
    s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (url, session)).encode())
    return s


# Requests no client should send, each on a connection of its own.
BAD_REQUESTS = [
    b"\x00\xff" * 3000,                                          # binary junk
    b"DESCRIBE rtsp://127.0.0.1:8554/aac RTSP/1.0\r\nCSeq: 1\r\n",  # cut before its end
    b"DESCRIBE rtsp://127.0.0.1:8554/aac RTSP/1.0\r\nCSeq: 1\r\nX: " + b"a" * 40000 + b"\r\n\r\n",  # too long
    b"SETUP rtsp://127.0.0.1:8554/aac/track9 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=1-0\r\n\r\n",
    b"SETUP rtsp://127.0.0.1:8554/aac/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=999-x\r\n\r\n",
    b"PLAY rtsp://127.0.0.1:8554/aac RTSP/1.0\r\nCSeq: 1\r\nSession: 00000000\r\n\r\n",
    b"DESCRIBE rtsp://127.0.0.1:8554/" + b"../" * 500 + b" RTSP/1.0\r\nCSeq: 1\r\n\r\n",
    b"GET_PARAMETER rtsp://127.0.0.1:8554/aac RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 999999999\r\n\r\nx",
    b"$\x00\xff\xff" + b"\x80" * 100,                             # an interleaved frame out of nowhere
    b"OPTIONS * RTSP/1.0\r\n\r\n",                               # no CSeq
]


def bad_clients(served):
    """One round of bad clients: 30 that set up and vanish (on a relay that
    is being played), absurd and truncated requests, and a hundred clients at
    once that play and leave."""
    for _ in range(30):
        setup_only(served.url("l16"), 2)
    failures = []

    def send(request):
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
                s.sendall(request)
                s.settimeout(2)
                try:
                    s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    pass
        except OSError as failure:
            failures.append((request[:40], failure))
    # Each on its own connection, all at once: the ones left unanswered wait together.
    senders = [threading.Thread(target=send, args=(request,)) for request in BAD_REQUESTS]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    assert not failures, failures
    crowd = [played(served.url("mpa")) for _ in range(100)]
    assert served.stats("mpa")["clients"] == 100
    for s, session in crowd:
        s.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" % (served.url("mpa"), session)).encode())
    wait_until(lambda: served.stats("mpa")["clients"] == 0, timeout=10, what="the crowd to leave")
    for s, _ in crowd:
        s.close()


def test_bad_clients_are_dropped_and_the_others_go_on_being_served(served, media, tmp_path):
    seconds = 10
    witnesses = {name: open_rtsp(served.url(name), tmp_path, name + "-", seconds) for name in ("aac", "l16")}
    time.sleep(1)
    # A client that stops reading its RTSP connection, for the whole time.
    stalled = stalled_tcp_reader(served.url("aac"))
    bad_clients(served)
    grown = served.rss_kb()
    bad_clients(served)
    # A second round takes no more memory: what the first took is reused
    # (within the sanitizer allocator's own caches, some MiB; a client that
    # left anything behind would show as more: 130 clients a round).
    assert served.rss_kb() - grown < 16 * 1024, (grown, served.rss_kb())

    for name, client in witnesses.items():
        finish(client)
        problem = audio_problem(name, media, tmp_path / (name + "-" + AUDIO[name][0]))
        assert problem is None, "%s: %s" % (name, problem)
        assert video_frames(tmp_path / (name + "-video-H264-1")) >= 2 * 25, name
    stalled.close()
    assert served.alive()
    assert describe(served.url("aac"))[0] == 200


# relay: ffprobe's audio codec and the PMT's audio stream (type:PID) in the
# transport stream; L16 is carried as the AC-3 its samples hold.
TS_AUDIO = {"aac": ("aac", "0x0f:0xc0"), "mpa": ("mp2", "0x03:0xc0"), "ac3": ("ac3", "0x81:0xfd"),
            "l16": ("ac3", "0x81:0xfd")}
TSCHECK = SOURCE_DIR / "tests" / "tools" / "tscheck.py"


def test_in_ts_mode_each_relay_is_one_transport_stream_read_as_h264_and_its_audio(codecs, tmp_path):
    host = EsServeHost({name: codecs[port].url(stream) for name, (port, stream) in RELAYS.items()}, mode="ts",
                       port=PORT + 6)
    try:
        for name in RELAYS:
            status, _, sdp = describe(host.url(name))
            assert status == 200, sdp
            lines = sdp.split("\r\n")
            assert 's=Session streamed by "Veltora flowhost"' in lines
            # One subsession: MPEG-2 TS on its static payload type.
            assert [l for l in lines if l.startswith("m=")] == ["m=video 0 RTP/AVP 33"], sdp
        clients = {}
        for name in RELAYS:
            for transport in ("tcp", "udp"):
                clients[(name, transport)] = ffprobe_frames(host.url(name), transport, SECONDS)
        # Two clients of one relay share its transport stream. Their output
        # starts at a key frame and the PMT comes every 500 packets: long
        # enough to hold a few of each whatever the join.
        capture = [open_rtsp(host.url("aac"), tmp_path, "ts%d-" % i, UNTIL_DECODED, tcp=True) for i in range(2)]
        wait_until(lambda: host.stats("aac")["clients"] == 2, timeout=10, what="two clients of the stream")
        # Each until it recorded three PMTs' worth, however long a busy
        # machine keeps it from reading.
        for i, client in enumerate(capture):
            recorded = tmp_path / ("ts%d-video-MP2T-1" % i)
            end_once(client, lambda: recorded.exists() and recorded.stat().st_size >= 1500 * 188,
                     "openRTSP's ts%d to record 1500 packets" % i)
        results = {key: finish(process) for key, process in clients.items()}
        for client in capture:
            finish(client)
        for (name, transport), (out, err) in results.items():
            decoded = dict(line.split(",") for line in out.split())
            audio = TS_AUDIO[name][0]
            assert set(decoded) == {"h264", audio}, (name, transport, out, err)
            assert frame_count(decoded["h264"]) >= 25 and frame_count(decoded[audio]) >= 10, (name, transport, out, err)
        # The served stream follows the program plan: PAT and PMT (PID 0x10)
        # with their CRCs, video on 0xE0, audio on its stream id, no
        # continuity error, in what each client recorded.
        for i in range(2):
            check = subprocess.run(["python3", str(TSCHECK), str(tmp_path / ("ts%d-video-MP2T-1" % i)),
                                    "--expect-pmt-pid", "0x10", "--expect-stream", "0x1b:0xe0", "--expect-stream",
                                    TS_AUDIO["aac"][1], "--expect-no-cc-errors"], capture_output=True, text=True)
            assert check.returncode == 0, check.stdout + check.stderr
        assert host.alive()
    finally:
        assert host.stop() == 0


def test_a_receiver_in_another_network_namespace_joins_the_multicast_session_and_decodes_it(codecs, tmp_path):
    # The receiver's namespace hangs off ours by a veth pair; multicast is
    # routed over it on both sides.
    def ip(*args, pid=None):
        command = (["nsenter", "-t", str(pid), "-n"] if pid else []) + ["ip"] + list(args)
        subprocess.run(command, check=True, capture_output=True, text=True)
    receiver_ns = subprocess.Popen(["unshare", "--net", "sleep", "60"])
    host = None
    try:
        time.sleep(0.2)
        ip("link", "add", "mc0", "type", "veth", "peer", "name", "mc1")
        ip("link", "set", "mc1", "netns", str(receiver_ns.pid))
        ip("addr", "add", "10.77.0.1/24", "dev", "mc0")
        ip("link", "set", "mc0", "up")
        ip("route", "add", "224.0.0.0/4", "dev", "mc0")
        for args in (("link", "set", "lo", "up"), ("addr", "add", "10.77.0.2/24", "dev", "mc1"),
                     ("link", "set", "mc1", "up"), ("route", "add", "224.0.0.0/4", "dev", "mc1")):
            ip(*args, pid=receiver_ns.pid)
        host = EsServeHost({"relay": codecs[554].url("hiProxy")}, port=PORT + 1, address="10.77.0.1")
        sdp = tmp_path / "relay.sdp"
        assert host.command("multicast relay 239.77.0.1 5000 4 %s" % sdp) == "ok"
        text = sdp.read_text()
        assert "m=video 5000 RTP/AVP 96" in text and "m=audio 5002 RTP/AVP 97" in text
        assert text.count("c=IN IP4 239.77.0.1/4") == 2
        probe = subprocess.run(["nsenter", "-t", str(receiver_ns.pid), "-n", "ffprobe", "-v", "error",
                                "-protocol_whitelist", "file,udp,rtp", "-count_frames", "-read_intervals", "%+4",
                                "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0", str(sdp)],
                               capture_output=True, text=True, timeout=60)
        decoded = dict(line.split(",") for line in probe.stdout.split())
        assert set(decoded) == {"h264", "aac"}, probe.stderr
        assert int(decoded["h264"]) >= 50 and int(decoded["aac"]) >= 100, decoded
    finally:
        if host:
            assert host.stop() == 0
        receiver_ns.kill()
        receiver_ns.wait()
