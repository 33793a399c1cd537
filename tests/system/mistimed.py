"""A source whose pictures are good and whose timing is not, and the viewers
that judge what flowhost makes of it.

MisTimedSource serves real H.264 (long-h264.h264, 25 pictures a second, an
IDR picture every second) and AAC (long-aac.aac, 48 kHz stereo) over RTP
(UDP), paced as a live encoder sends them, with sender reports every second
that follow the sender's true clock. On begin(name) the video of stream
`name` goes wrong as its name says:

- "ahead": one P picture stamped 30 s ahead of the others;
- "behind": one P picture stamped 30 s behind;
- "random": a second of pictures stamped at random (an IDR among them);
- "crawl": for CRAWL_SECONDS every packet stamped one tick after the last;
- "still": for CRAWL_SECONDS every packet stamped as the first of them;
- "alternate": for ALTERNATE_SECONDS every other picture stamped about a
  second ahead (0.98 s and 1.02 s in turn);
- "still-unmarked": as "still", from a sender that sets no RTP marker bit
  on any packet (RFC 6184 makes the bit a hint a receiver may not rely on);
- "audio-still": for CRAWL_SECONDS every audio packet stamped as the first
  of them (the video good);
- "double": for ALTERNATE_SECONDS the video stamped at twice its pace (its
  clock runs 2x), then on at its pace from there, ALTERNATE_SECONDS ahead;
- anything else: never.
Afterwards the stream goes on with the time stamps it would have had.
The sender's clock of "fast" and "slow" runs 1 % fast or slow from the
start (its packets come at its pace, its reports say its time): a healthy
sender's clock, further off the card's than real encoders' (tens of ppm).

PictureClient plays an RTSP URL over UDP and notes when each picture (RTP
marker) and each audio packet came and what they were stamped, and where
its picture stands against its sound (by the server's sender reports);
TsViewer
notes when each video and audio PES of a UDP/TS stream starts and keeps it,
which SourceTimes tells the source time of."""
import base64
import random
import re
import socket
import struct
import threading
import time

from hostile import DatagramCounter, RtspUdpClient, stretches, unexcused
from rtsp_peer import RtspSource

VIDEO_CLOCK = 90000
AUDIO_CLOCK = 48000
PICTURE_TICKS = 3600
AUDIO_FRAME = 1024
CRAWL_SECONDS = 15.0
ALTERNATE_SECONDS = 10.0
PAYLOAD_LIMIT = 1400
# How fast each stream's sender clock runs against the card's.
CLOCK_RATES = {"fast": 1.01, "slow": 0.99}
# The bytes a picture is known by: its slice's NAL header and what follows,
# as the first packet of the slice carries them.
PICTURE_KEY = 48
# Seconds from 1900 (NTP) to 1970.
NTP_EPOCH = 2208988800


def nal_units(data):
    """The NAL units of an Annex B byte stream, start codes removed."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for number, start in enumerate(starts):
        end = starts[number + 1] - 3 if number + 1 < len(starts) else len(data)
        units.append(data[start:end].rstrip(b"\x00"))
    return [unit for unit in units if unit]


def access_units(path):
    """Pictures of an H.264 file with one slice a picture: (is IDR, [NAL units])."""
    pictures, pending = [], []
    for unit in nal_units(open(path, "rb").read()):
        pending.append(unit)
        if unit[0] & 0x1F in (1, 5):
            pictures.append((unit[0] & 0x1F == 5, pending))
            pending = []
    return pictures


def adts_frames(path):
    """The raw AAC frames of an ADTS file."""
    data, frames, at = open(path, "rb").read(), [], 0
    while at + 7 <= len(data):
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        header = 7 if data[at + 1] & 1 else 9
        frames.append(data[at + header:at + length])
        at += length
    return frames


def rtp_packets(units, limit=PAYLOAD_LIMIT):
    """The RTP payloads of one picture: single NAL units and FU-A fragments."""
    payloads = []
    for unit in units:
        if len(unit) <= limit:
            payloads.append(unit)
            continue
        indicator, kind, body = (unit[0] & 0xE0) | 28, unit[0] & 0x1F, unit[1:]
        for at in range(0, len(body), limit):
            header = kind | (0x80 if at == 0 else 0) | (0x40 if at + limit >= len(body) else 0)
            payloads.append(bytes([indicator, header]) + body[at:at + limit])
    return payloads


def rtp(payload_type, marker, sequence, timestamp, ssrc, payload):
    return struct.pack("!BBHII", 0x80, payload_type | (0x80 if marker else 0), sequence & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc) + payload


def sender_report(ssrc, wall, timestamp, packets, octets):
    seconds = wall + NTP_EPOCH
    return struct.pack("!BBHIIIIII", 0x80, 200, 6, ssrc, int(seconds), int((seconds % 1) * (1 << 32)),
                       timestamp & 0xFFFFFFFF, packets & 0xFFFFFFFF, octets & 0xFFFFFFFF)


class Track:
    """One stream of a session: its sockets, the client's ports and its counts."""

    def __init__(self, address, client_port, ssrc, clock):
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind((address, 0))
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind((address, self.rtp.getsockname()[1] + 1))
        self.target = ("127.0.0.1", client_port)  # the relay takes RTP on every address
        self.ssrc, self.clock = ssrc, clock
        self.sequence = random.randrange(65536)
        self.origin = random.randrange(1 << 32)
        self.packets = self.octets = 0

    def send(self, payload_type, marker, timestamp, payload):
        self.rtp.sendto(rtp(payload_type, marker, self.sequence, timestamp, self.ssrc, payload), self.target)
        self.sequence += 1
        self.packets += 1
        self.octets += len(payload)

    def report(self, wall, since):
        timestamp = self.origin + int(since * self.clock)
        self.rtcp.sendto(sender_report(self.ssrc, wall, timestamp, self.packets, self.octets),
                         (self.target[0], self.target[1] + 1))

    def close(self):
        self.rtp.close()
        self.rtcp.close()


class MisTimedSource(RtspSource):
    """The RTSP source on address:554 (UDP transport only)."""

    def __init__(self, address, media):
        self.pictures = access_units(media / "long-h264.h264")
        self.audio = adts_frames(media / "long-aac.aac")
        sps = next(u for _, units in self.pictures for u in units if u[0] & 0x1F == 7)
        pps = next(u for _, units in self.pictures for u in units if u[0] & 0x1F == 8)
        self.sdp = ("v=0\r\no=- 1 1 IN IP4 {0}\r\ns=mistimed\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
                    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s\r\n"
                    "a=control:track1\r\n"
                    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                    "indexdeltalength=3;config=1190\r\na=control:track2\r\n") % (
            sps[1:4].hex(), base64.b64encode(sps).decode(), base64.b64encode(pps).decode())
        self.begun = {}  # stream name -> monotonic time its misbehaviour begins
        self.playing = {}  # stream name -> threading.Event, set at PLAY
        self.started = {}  # stream name -> monotonic time its first frame was due
        super().__init__(address)

    def played(self, name):
        return self.playing.setdefault(name, threading.Event())

    def begin(self, name, at):
        self.begun[name] = at

    def new_session(self):
        return {"tracks": {}, "stop": None}

    def end(self, session):
        if session["stop"]:
            session["stop"].set()

    def reply(self, method, url, name, cseq, text, session):
        ok = "RTSP/1.0 200 OK\r\n%s\r\n" % cseq
        if method == "OPTIONS":
            return ok + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n"
        if method == "DESCRIBE":
            body = self.sdp.format(self.address)
            return ok + "Content-Base: %s/\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s" % (
                url.rstrip("/"), len(body), body)
        if method == "SETUP":
            ports = re.search(r"client_port=(\d+)-(\d+)", text)
            if not ports:
                return "RTSP/1.0 461 Unsupported Transport\r\n%s\r\n\r\n" % cseq
            video = url.endswith("track1")
            track = Track(self.address, int(ports.group(1)), 0x1000 + len(session["tracks"]),
                          VIDEO_CLOCK if video else AUDIO_CLOCK)
            session["tracks"]["video" if video else "audio"] = track
            return ok + ("Transport: RTP/AVP;unicast;client_port=%s-%s;server_port=%d-%d\r\n"
                         "Session: 4242;timeout=60\r\n\r\n") % (ports.group(1), ports.group(2),
                                                                 track.rtp.getsockname()[1],
                                                                 track.rtcp.getsockname()[1])
        if method == "PLAY" and len(session["tracks"]) == 2 and session["stop"] is None:
            session["stop"] = threading.Event()
            threading.Thread(target=self.play, args=(name, session["tracks"], session["stop"]), daemon=True).start()
            self.played(name).set()
            tracks = session["tracks"]
            return ok + "Session: 4242\r\nRTP-Info: url=%s/track1;seq=%d;rtptime=%d,url=%s/track2;seq=%d;rtptime=%d" \
                "\r\n\r\n" % (url.rstrip("/"), tracks["video"].sequence, tracks["video"].origin, url.rstrip("/"),
                              tracks["audio"].sequence, tracks["audio"].origin)
        if method == "TEARDOWN" and session["stop"]:
            session["stop"].set()
        return ok + "Session: 4242\r\n\r\n"

    def stamp(self, name, number, nominal, first_of_picture, state):
        """The time stamp the video packet of picture `number` gets."""
        begun = self.begun.get(name)
        now = time.monotonic()
        if begun is None or now < begun:
            return nominal
        if state.get("picked") is None and number % 25 == 5:
            state["picked"] = number
        if name in ("ahead", "behind"):
            return nominal + (1 if name == "ahead" else -1) * 30 * VIDEO_CLOCK \
                if state.get("picked") == number else nominal
        if name == "random":
            if now - begun < 1.0:
                if first_of_picture:
                    state["random"] = random.randrange(1 << 32)
                # The rest of a picture under way when the second began
                # keeps its time.
                return state.get("random", nominal)
            return nominal
        if name == "alternate":
            if now - begun < ALTERNATE_SECONDS and number % 2 == 1:
                return nominal + (98 if number % 4 == 1 else 102) * VIDEO_CLOCK // 100
            return nominal
        if name == "double":
            first = state.setdefault("first", number)
            return nominal + min(number - first, int(ALTERNATE_SECONDS * VIDEO_CLOCK / PICTURE_TICKS)) * PICTURE_TICKS
        if name in ("crawl", "still", "still-unmarked"):
            if now - begun < CRAWL_SECONDS:
                if "last" not in state:
                    state["last"] = nominal
                elif name == "crawl":
                    state["last"] += 1
                return state["last"]
            return nominal
        return nominal

    def audio_stamp(self, name, nominal, state):
        """The time stamp the audio packet of `nominal` time gets."""
        begun = self.begun.get(name)
        if name != "audio-still" or begun is None or not 0 <= time.monotonic() - begun < CRAWL_SECONDS:
            return nominal
        return state.setdefault("audio", nominal)

    def play(self, name, tracks, stop):
        video, audio = tracks["video"], tracks["audio"]
        start = time.monotonic()
        self.started[name] = start
        wall = time.time()
        # The sender's clock: its frames are due, and its reports stamped, by it.
        rate = CLOCK_RATES.get(name, 1.0)
        marked = name != "still-unmarked"
        picture = frame = 0
        state = {}
        next_report = start
        while not stop.is_set() and self.running:
            now = time.monotonic()
            if now >= next_report:
                for track in (video, audio):
                    track.report(wall + (now - start) * rate, (now - start) * rate)
                next_report += 1.0
            video_due = start + picture * PICTURE_TICKS / VIDEO_CLOCK / rate
            audio_due = start + frame * AUDIO_FRAME / AUDIO_CLOCK / rate
            due = min(video_due, audio_due, next_report)
            if due > now:
                stop.wait(due - now)
                continue
            if video_due <= audio_due:
                _, units = self.pictures[picture % len(self.pictures)]
                payloads = rtp_packets(units)
                nominal = video.origin + picture * PICTURE_TICKS
                for index, payload in enumerate(payloads):
                    video.send(96, marked and index == len(payloads) - 1,
                               self.stamp(name, picture, nominal, index == 0, state), payload)
                picture += 1
            else:
                body = self.audio[frame % len(self.audio)]
                audio.send(97, True, self.audio_stamp(name, audio.origin + frame * AUDIO_FRAME, state),
                           struct.pack("!HH", 16, len(body) << 3) + body)
                frame += 1
        for track in (video, audio):
            track.close()


class Marks:
    """Arrival times (monotonic) and time stamps of what a viewer received."""

    def __init__(self):
        self.times, self.stamps = [], []

    def add(self, arrival, stamp=None):
        self.times.append(arrival)
        self.stamps.append(stamp)

    def darkest(self, start, end, excused=()):
        """The longest stretch from start to end with nothing received."""
        return self.darkest_at(start, end, excused)[0]

    def darkest_at(self, start, end, excused=()):
        """(The longest stretch from start to end with nothing received,
        when it began, in s after start). What of a stretch lies within an
        `excused` one (from, to) does not count."""
        return max((unexcused(a, b, excused), a - start) for a, b in stretches(self.times, start, end))

    def gaps(self, start, end, longer_than):
        """The stretches (from, to) from start to end longer than
        `longer_than` with nothing received."""
        return [(a, b) for a, b in stretches(self.times, start, end) if b - a > longer_than]

    def first_after(self, moment):
        return next((t for t in self.times if t >= moment), None)

    def steps_back(self):
        """Consecutive time stamps that go backwards (as 32-bit RTP time)."""
        stamps = [s for s in self.stamps if s is not None]
        return [(a, b) for a, b in zip(stamps, stamps[1:]) if ((b - a) & 0xFFFFFFFF) >= 1 << 31]


class RtpMarks(DatagramCounter):
    """A DatagramCounter that keeps, per packet, what `keep(payload)` says
    (None: not kept) and its RTP time stamp; and in `frames`, per picture
    start (`video`) or audio frame, (arrival, RTP time stamp, the bytes it
    is known by)."""

    def __init__(self, sock, keep, video=False):
        self.keep, self.video = keep, video
        self.marks = Marks()
        self.frames = []
        super().__init__(sock)

    def take(self, data, arrival):
        if len(data) >= 12 and data[0] >> 6 == 2 and 72 <= data[1] & 0x7F <= 76:
            return  # RTCP on a shared port
        if len(data) >= 12 and self.keep(data):
            self.marks.add(arrival, struct.unpack("!I", data[4:8])[0])
        if len(data) >= 12:
            payload = data[12 + 4 * (data[0] & 0x0F):]
            key = picture_key(payload) if self.video else bytes(payload[4:])  # past the one AU header
            if key:
                self.frames.append((arrival, struct.unpack("!I", data[4:8])[0], key))


def picture_key(payload):
    """The bytes an RTP payload that begins a slice (a single NAL unit, or
    the first fragment of an FU-A) knows its picture by; None for any other."""
    if len(payload) < 2:
        return None
    kind = payload[0] & 0x1F
    if kind in (1, 5):
        return payload[:PICTURE_KEY]
    if kind == 28 and payload[1] & 0x80 and payload[1] & 0x1F in (1, 5):
        return bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)]) + payload[2:PICTURE_KEY + 1]
    return None


class SenderReports(DatagramCounter):
    """The RTCP sender reports a server sends a played stream's client:
    (arrival, NTP time in s since 1970, RTP time stamp)."""

    def __init__(self, sock):
        self.reports = []
        super().__init__(sock)

    def take(self, data, arrival):
        at = 0
        while at + 20 <= len(data):
            length = (struct.unpack("!H", data[at + 2:at + 4])[0] + 1) * 4
            if data[at + 1] == 200 and at + 28 <= len(data):
                seconds, fraction, timestamp = struct.unpack("!III", data[at + 8:at + 20])
                self.reports.append((arrival, seconds - NTP_EPOCH + fraction / float(1 << 32), timestamp))
            at += length

    def wall(self, timestamp, clock, arrival):
        """The sender's time (s) of RTP time `timestamp`, by the last report
        that came before `arrival` (or the first); None before any."""
        reports = [r for r in list(self.reports) if r[0] <= arrival] or list(self.reports)[:1]
        if not reports:
            return None
        _, ntp, base = reports[-1]
        step = (timestamp - base) & 0xFFFFFFFF
        return ntp + (step - (1 << 32) if step >= 1 << 31 else step) / float(clock)


class PictureClient(RtspUdpClient):
    """Plays an RTSP URL over UDP, each stream on ports of its own: `video`
    notes each picture's last packet (the marker), `audio` each packet; the
    frames each stream carries and the sender reports of each are kept too.
    Keeps the session with GET_PARAMETER every 5 s."""

    def __init__(self, url, timeout=20):
        self.video = self.audio = None
        self.reports = {}
        super().__init__(url, timeout)

    def ports_for(self, kind):
        rtp_socket, rtcp = self.port_pair()
        marks = RtpMarks(rtp_socket, (lambda data: data[1] & 0x80) if kind == "video" else (lambda data: True),
                         kind == "video")
        self.reports[kind] = SenderReports(rtcp)
        self.receivers += [marks, self.reports[kind]]
        if kind == "video":
            self.video = marks
        else:
            self.audio = marks
        return rtp_socket.getsockname()[1], rtcp.getsockname()[1]

    def video_against_audio(self, start, end, times):
        """Where the picture stands against its sound (s) in what came from
        start to end: the pictures' times by the server's reports less their
        source times, less the same of the audio frames (the median of
        each); `times` (SourceTimes) knows the frames by their bytes. None
        when it knows none."""
        offsets = {}
        for kind, clock, known in (("video", VIDEO_CLOCK, times.picture), ("audio", AUDIO_CLOCK, times.frame)):
            found = []
            for arrival, timestamp, key in list((self.video if kind == "video" else self.audio).frames):
                if not start <= arrival < end:
                    continue
                sent, served = known(key, arrival), self.reports[kind].wall(timestamp, clock, arrival)
                if sent is not None and served is not None:
                    found.append(served - sent)
            if not found:
                return None
            offsets[kind] = sorted(found)[len(found) // 2]
        return offsets["video"] - offsets["audio"]

    @staticmethod
    def port_pair():
        """An RTP socket on an even port and its RTCP socket on the next."""
        while True:
            rtp_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtp_socket.bind(("127.0.0.1", random.randrange(20000, 60000) & ~1))
                rtcp.bind(("127.0.0.1", rtp_socket.getsockname()[1] + 1))
            except OSError:
                rtp_socket.close()
                rtcp.close()
                continue
            rtp_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            return rtp_socket, rtcp


class TsViewer(DatagramCounter):
    """Receives a UDP/TS stream (`TsViewer.on(address, port)`) and notes, for its video and
    its audio (found through its PAT and PMT), when each PES starts."""

    VIDEO_TYPES = {0x1B, 0x02, 0x24}
    AUDIO_TYPES = {0x0F, 0x03, 0x04, 0x81, 0x11}

    def __init__(self, sock):
        self.video, self.audio = Marks(), Marks()
        self.pmt = None
        self.kinds = {}  # PID -> Marks
        self.pes = {}  # Marks -> [[arrival, PTS, payload]], each PES as it came
        super().__init__(sock)

    def offsets(self, marks, start, end, source_time):
        """Each PES of `marks` that came from start to end whose source time
        `source_time(payload, arrival)` knows: its PTS less that time (s)."""
        found = []
        for arrival, pts, payload in list(self.pes.get(marks, [])):
            if start <= arrival < end and pts is not None:
                sent = source_time(bytes(payload), arrival)
                if sent is not None:
                    found.append((pts / 90000.0 - sent) % ((1 << 33) / 90000.0))
        return found

    def video_against_audio(self, start, end, times):
        """Where the picture stands against its sound (s) in what came from
        start to end: the pictures' PTS less their source times, less the
        same of the audio frames (the median of each); `times` (SourceTimes)
        knows the frames by their bytes. None when it knows none."""
        video = self.offsets(self.video, start, end, times.video)
        audio = self.offsets(self.audio, start, end, times.audio)
        if not video or not audio:
            return None
        wrap = (1 << 33) / 90000.0
        against = (sorted(video)[len(video) // 2] - sorted(audio)[len(audio) // 2]) % wrap
        return against - wrap if against > wrap / 2 else against

    def take(self, data, arrival):
        if data[:1] != b"\x47" and len(data) > 12:
            data = data[12 + 4 * (data[0] & 0x0F):]  # RTP/TS
        for at in range(0, len(data) - 187, 188):
            self.packet(data[at:at + 188], arrival)

    @staticmethod
    def pts(packet):
        """The PTS of a packet that starts a PES, or None."""
        start = 4 + (1 + packet[4] if packet[3] & 0x20 else 0)
        pes = packet[start:start + 14]
        if len(pes) < 14 or pes[:3] != b"\x00\x00\x01" or not pes[7] & 0x80:
            return None
        t = pes[9:14]
        return ((t[0] >> 1) & 7) << 30 | t[1] << 22 | (t[2] >> 1) << 15 | t[3] << 7 | t[4] >> 1

    def section(self, packet):
        start = 4
        if packet[3] & 0x20:
            start += 1 + packet[4]
        return packet[start + 1 + packet[start]:] if packet[1] & 0x40 else None

    def packet(self, packet, arrival):
        if packet[0] != 0x47:
            return
        pid = ((packet[1] & 0x1F) << 8) | packet[2]
        if pid == 0:
            table = self.section(packet)
            if table and table[0] == 0:
                self.pmt = ((table[10] & 0x1F) << 8) | table[11]
        elif pid == self.pmt and not self.kinds:
            table = self.section(packet)
            if table and table[0] == 2:
                self.pcr_pid = ((table[8] & 0x1F) << 8) | table[9]
                length = ((table[1] & 0x0F) << 8) | table[2]
                at = 12 + (((table[10] & 0x0F) << 8) | table[11])
                while at + 5 <= 3 + length - 4:
                    kind, stream = table[at], ((table[at + 1] & 0x1F) << 8) | table[at + 2]
                    if kind in self.VIDEO_TYPES:
                        self.kinds[stream] = self.video
                    elif kind in self.AUDIO_TYPES or kind == 0x06:
                        self.kinds[stream] = self.audio
                    at += 5 + (((table[at + 3] & 0x0F) << 8) | table[at + 4])
        if pid in self.kinds:
            marks = self.kinds[pid]
            start = 4 + (1 + packet[4] if packet[3] & 0x20 else 0)
            if packet[1] & 0x40:
                marks.add(arrival)
                pts = self.pts(packet)
                header = 9 + packet[start + 8] if start + 9 <= 188 else 188
                self.pes.setdefault(marks, []).append([arrival, pts, bytearray(packet[start + header:])])
            elif marks in self.pes and packet[3] & 0x10:
                self.pes[marks][-1][2] += packet[start:]


class SourceTimes:
    """When MisTimedSource sent the pictures and audio frames of stream
    `name`, in s from its PLAY, from their bytes (each one of its media is
    unique): a picture by its slice, an audio frame by its AAC payload (what
    follows the ADTS header the relay puts in front). Each loop of the media
    sends the same bytes again: the loop is the one that puts the frame
    nearest `lag` s before its arrival at the viewer."""

    def __init__(self, source, name, lag=0.5):
        self.source, self.name, self.lag = source, name, lag
        self.pictures = {units[-1]: number for number, (_, units) in enumerate(source.pictures)}
        self.frames = {frame: number for number, frame in enumerate(source.audio)}
        self.keys = {units[-1][:PICTURE_KEY]: number for number, (_, units) in enumerate(source.pictures)}

    def picture(self, key, arrival):
        """The source time of the picture whose slice begins with `key`
        (picture_key), or None."""
        number = self.keys.get(key)
        if number is None:
            return None
        return self.nearest(number * PICTURE_TICKS / VIDEO_CLOCK,
                            len(self.pictures) * PICTURE_TICKS / VIDEO_CLOCK, arrival)

    def frame(self, payload, arrival):
        """The source time of the raw AAC frame `payload`, or None."""
        number = self.frames.get(payload)
        if number is None:
            return None
        return self.nearest(number * AUDIO_FRAME / AUDIO_CLOCK, len(self.frames) * AUDIO_FRAME / AUDIO_CLOCK,
                            arrival)

    def nearest(self, first, loop, arrival):
        sent = arrival - self.source.started[self.name] - self.lag
        return first + loop * round((sent - first) / loop)

    def video(self, payload, arrival):
        units = [unit for unit in nal_units(payload) if unit[0] & 0x1F in (1, 5)]
        number = self.pictures.get(units[0]) if units else None
        if number is None:
            return None
        return self.nearest(number * PICTURE_TICKS / VIDEO_CLOCK,
                            len(self.pictures) * PICTURE_TICKS / VIDEO_CLOCK, arrival)

    def audio(self, payload, arrival):
        if len(payload) < 9 or payload[0] != 0xFF or payload[1] & 0xF0 != 0xF0:
            return None
        number = self.frames.get(payload[7 if payload[1] & 1 else 9:])
        if number is None:
            return None
        return self.nearest(number * AUDIO_FRAME / AUDIO_CLOCK, len(self.frames) * AUDIO_FRAME / AUDIO_CLOCK,
                            arrival)
