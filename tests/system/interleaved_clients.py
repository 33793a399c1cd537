"""Many RTSP clients of one stream, each playing every track interleaved in
its RTSP connection (RTP over TCP), spread over a few processes of this
machine: what a crowd of players does to a server. Every client sends an
RTCP receiver report on each track every RR_SECONDS, as players do.

Kinds of client:
- reader: reads everything it is sent, and notes when each picture (the
  video packet with the marker bit) completes;
- stuck: reads, then stops reading at a time given and goes on sending its
  reports, as a paused or hung player does;
- slow: reads at SLOW_BYTES_PER_S only, less than the stream brings;
- garbage: reads, and sends junk on its interleaved channels (and on one it
  never set up) and junk requests;
- closer: reads, then resets its connection (whatever frame is on its way).
Every client checks that its stream is whole frames, and that after a loss
its video resumes at a picture it can decode (parameter sets or the first
slice of an IDR picture).

    results = run_crowd(url, {"reader": 200, "stuck": 100}, seconds=30)
"""
import multiprocessing
import os
import queue
import random
import re
import selectors
import socket
import struct
import threading
import time

RR_SECONDS = 5.0
SLOW_BYTES_PER_S = 40000
GARBAGE_SECONDS = 0.2
CLOSE_AFTER_S = 3.0
READ_REST_S = 0.005
LONG_WAIT_S = 0.5  # a reader's waits for a picture longer than this are noted with their end (wall clock)
STUCK_END_WAIT_S = 60.0  # how long the stuck clients of one process are waited for to be closed, after the window
# The time between the last two looks of this process at its sockets: a
# picture found at a look may have come any time since the look before.
_look_gap = 0.0
KINDS = ("reader", "stuck", "slow", "garbage", "closer")


def rtsp_request(sock, text, timeout=10.0, strict=False):
    """Sends one request and reads its answer; (status, headers, body, what
    followed it). Interleaved frames before the answer are skipped, as
    players skip them, or fail the call when `strict` (a client that reads
    the answer first cannot take them)."""
    sock.sendall(text.encode())
    sock.settimeout(timeout)
    data = b""
    while True:
        while data.startswith(b"$") and len(data) >= 4:
            if strict:
                raise AssertionError("interleaved data before the answer: %r" % data[:16])
            size = 4 + struct.unpack("!H", data[2:4])[0]
            if len(data) < size:
                break
            data = data[size:]
        if b"\r\n\r\n" in data and not data.startswith(b"$"):
            break
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def tracks_of(sdp, base):
    """[(control URL, media kind)] of an SDP text."""
    tracks, media = [], None
    for line in sdp.decode(errors="replace").splitlines():
        if line.startswith("m="):
            media = line[2:].split()[0]
        elif line.startswith("a=control:") and media is not None:
            control = line[len("a=control:"):].strip()
            url = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
            tracks.append((url, media))
    return tracks


def receiver_report(ssrc):
    """An RTCP RR without report blocks."""
    return struct.pack("!BBHI", 0x80, 201, 1, ssrc)


def decodable_start(payload):
    """Whether an H.264 RTP payload (RFC 6184) begins a picture a decoder
    can start from: parameter sets, or the first slice of an IDR picture."""
    if len(payload) < 2:
        return False
    kind = payload[0] & 0x1F
    if kind == 28:  # FU-A: its start fragment
        if len(payload) < 3 or not payload[1] & 0x80:
            return False
        nal, first = payload[1] & 0x1F, payload[2]
    elif kind == 24:  # STAP-A: its first unit
        if len(payload) < 5:
            return False
        nal, first = payload[3] & 0x1F, payload[4]
    else:
        nal, first = kind, payload[1]
    return nal in (7, 8) or (nal == 5 and first & 0x80 != 0)


def decodable_ts(payload):
    """Whether an MPEG-2 TS RTP payload holds the start of H.264 video a
    decoder can start from (a video PES whose data begins with parameter
    sets or an IDR slice)."""
    for at in range(0, len(payload) - 187, 188):
        ts = payload[at:at + 188]
        if ts[0] != 0x47 or not ts[1] & 0x40 or (ts[3] >> 4) & 3 in (0, 2):
            continue
        pos = 4 + (1 + ts[4] if (ts[3] >> 4) & 3 == 3 else 0)
        if pos + 9 > 188 or ts[pos:pos + 3] != b"\0\0\1" or ts[pos + 3] & 0xF0 != 0xE0:
            continue
        data = ts[pos + 9 + ts[pos + 8]:]
        for i in range(len(data) - 4):
            if data[i:i + 3] == b"\0\0\1":
                nal = data[i + 3] & 0x1F
                if nal == 7 or (nal == 5 and data[i + 4] & 0x80):
                    return True
                if nal in (1, 5):
                    break
    return False


def play(url, sock, strict=False):
    """DESCRIBE, SETUP of every track (interleaved 0-1, 2-3 ...) and PLAY on
    `sock`; (session, {channel: media}, bytes that followed the answer)."""
    cseq = 1
    status, headers, sdp, _ = rtsp_request(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp"
                                                 "\r\n\r\n" % (url, cseq), strict=strict)
    assert status == 200, status
    session, channels = None, {}
    for index, (track, media) in enumerate(tracks_of(sdp, headers.get("content-base", url))):
        cseq += 1
        channel = 2 * index
        status, headers, _, _ = rtsp_request(
            sock, "SETUP %s RTSP/1.0\r\nCSeq: %d\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s\r\n"
            % (track, cseq, channel, channel + 1, "Session: %s\r\n" % session if session else ""), strict=strict)
        assert status == 200, status
        session = headers["session"].split(";")[0]
        channels[channel] = media
    cseq += 1
    status, _, _, rest = rtsp_request(sock, "PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n"
                                      % (url, cseq, session), strict=strict)
    assert status == 200, status
    return session, channels, rest


class Client:
    """One player: its connection, its tracks' channels and what it got."""

    def __init__(self, url, number, kind, stop_after, rcvbuf=None):
        self.url, self.number, self.kind = url, number, kind
        self.stop_after = stop_after
        self.rcvbuf = rcvbuf
        self.sock = None
        self.local_port = 0
        self.video_channel = None
        self.channels = []
        self.inbox = bytearray(1 << 18)  # what was read and not yet parsed, from 0 to `filled`
        self.filled = 0
        self.pictures = 0
        self.last_picture = None
        self.longest_wait = 0.0
        self.long_waits = []      # [(wait, time.time() it ended, the look gap before)] of waits over LONG_WAIT_S
        self.bytes = 0
        self.disconnected = None  # monotonic time the server closed it
        self.closed_self = False
        self.broken = False       # bytes that are no whole frame
        self.last_seq = None
        self.gaps = 0             # video packets lost
        self.bad_resumes = 0      # video resumed where no decoder can start
        self.stop_reading_at = None
        self.measuring = False    # the whole crowd plays
        self.next_report = 0.0
        self.next_read = 0.0
        self.next_garbage = 0.0
        self.random = random.Random(number)
        self.asked_at = None      # monotonic: it began to play
        self.played_at = None     # ... its PLAY was answered
        self.last_read = None     # ... its last read that brought data
        self.read_gap = (0.0, 0.0)  # its longest time between two reads that brought data, and when it ended

    def play(self):
        host, port, _ = re.match(r"rtsp://([^:/]+):(\d+)/(.*)", self.url).groups()
        self.asked_at = time.monotonic()
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.local_port = self.sock.getsockname()[1]
        if self.rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        _, channels, rest = play(self.url, self.sock)
        self.inbox[0:len(rest)] = rest
        self.filled = len(rest)
        self.channels = sorted(channels)
        self.video_channel = next((c for c, media in channels.items() if media == "video"), None)
        self.sock.setblocking(False)
        self.played_at = self.last_read = time.monotonic()
        self.next_report = self.played_at + RR_SECONDS

    def start(self, now):
        """The crowd plays: waits count from here, and the stuck and the
        closing clients keep time from here."""
        self.measuring = True
        self.last_picture = None
        if self.kind == "stuck":
            self.stop_reading_at = now + self.stop_after
        elif self.kind == "closer":
            self.stop_reading_at = now + CLOSE_AFTER_S

    def send(self, data, now):
        try:
            self.sock.send(data)
        except BlockingIOError:
            pass
        except OSError:
            self.disconnected = self.disconnected or now

    def report(self, now):
        """Its receiver reports, when due: from its PLAY on, as a player
        sends them (a server reclaims a session that sends nothing for its
        liveness time, as it may take a loaded machine to play the crowd)."""
        if self.disconnected is not None or self.closed_self or now < self.next_report:
            return
        self.next_report = now + RR_SECONDS
        for channel in self.channels:
            rr = receiver_report(0x1000 + self.number)
            self.send(struct.pack("!cBH", b"$", channel + 1, len(rr)) + rr, now)

    def tick(self, now):
        """Its reports and junk, when due; a closer's reset."""
        if self.disconnected is not None or self.closed_self:
            return
        if self.kind == "closer" and now >= self.stop_reading_at:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
            self.closed_self = True
            return
        self.report(now)
        if self.kind == "garbage" and now >= self.next_garbage:
            self.next_garbage = now + GARBAGE_SECONDS
            junk = bytes(self.random.getrandbits(8) for _ in range(self.random.randint(0, 300)))
            self.send(struct.pack("!cBH", b"$", self.channels[-1] + 1, len(junk)) + junk, now)
            self.send(struct.pack("!cBH", b"$", 9, len(junk)) + junk, now)
            if self.random.random() < 0.2:
                self.send(b"FLOOD * RTSP/1.0\r\nCSeq: 99\r\n\r\n", now)

    def wants_to_read(self, now):
        if self.disconnected is not None or self.closed_self:
            return False
        if self.stop_reading_at is not None and now >= self.stop_reading_at:
            return False
        return self.kind != "slow" or now >= self.next_read

    def read(self, now):
        # Into a buffer of its own, reused: a fresh object of the read's size
        # for every read costs more than the read.
        room = len(self.inbox) - self.filled
        if room < 65536:
            self.inbox.extend(bytes(max(65536, len(self.inbox))))
            room = len(self.inbox) - self.filled
        try:
            got = self.sock.recv_into(memoryview(self.inbox)[self.filled:],
                                      min(room, 16384) if self.kind == "slow" else room)
        except BlockingIOError:
            return
        except OSError:
            got = 0
        if not got:
            self.disconnected = now
            return
        if self.kind == "slow":
            self.next_read = now + got / float(SLOW_BYTES_PER_S)
        if now - self.last_read > self.read_gap[0]:
            self.read_gap = (now - self.last_read, now)
        self.last_read = now
        self.bytes += got
        self.filled += got
        self.parse(now)

    def parse(self, now):
        buf, at, end = self.inbox, 0, self.filled
        while end - at >= 4 and not self.broken:
            if buf[at] != 0x24:  # '$'
                # An RTSP answer inside the stream (to a report it took for
                # a request, to junk): skipped whole.
                if end - at >= 5 and buf[at:at + 5] != b"RTSP/":
                    self.broken = True
                    break
                stop = buf.find(b"\r\n\r\n", at, end)
                if stop < 0:
                    break
                at = stop + 4
                continue
            channel, size = buf[at + 1], (buf[at + 2] << 8) | buf[at + 3]
            if end - at < 4 + size:
                break
            if channel not in self.channels and channel - 1 not in self.channels:
                self.broken = True
                break
            if channel == self.video_channel and size >= 12:
                self.video(buf, at + 4, size, now)
            at += 4 + size
        # What is left (a frame begun) moves to the front.
        buf[0:end - at] = buf[at:end]
        self.filled = end - at

    def video(self, buf, at, size, now):
        seq = (buf[at + 2] << 8) | buf[at + 3]
        if self.last_seq is not None and seq != (self.last_seq + 1) & 0xFFFF:
            self.gaps += 1
            payload = bytes(buf[at + 12 + 4 * (buf[at] & 0x0F):at + size])
            if not (decodable_ts(payload) if buf[at + 1] & 0x7F == 33 else decodable_start(payload)):
                self.bad_resumes += 1
        self.last_seq = seq
        if buf[at + 1] & 0x80 and self.measuring:
            self.pictures += 1
            if self.last_picture is not None:
                self.longest_wait = max(self.longest_wait, now - self.last_picture)
                if now - self.last_picture > LONG_WAIT_S:
                    self.long_waits.append((now - self.last_picture, time.time(), _look_gap))
            self.last_picture = now

    def result(self):
        return {"number": self.number, "kind": self.kind, "local_port": self.local_port, "pictures": self.pictures,
                "longest_wait": self.longest_wait, "long_waits": self.long_waits, "bytes": self.bytes, "broken": self.broken, "gaps": self.gaps,
                "bad_resumes": self.bad_resumes, "disconnected": self.disconnected, "closed_self": self.closed_self,
                "asked_at": self.asked_at, "played_at": self.played_at, "last_read": self.last_read,
                "read_gap": self.read_gap}

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def closed_by_server(sock, deadline):
    """Reads what comes on a socket until it ends (the server closed it:
    True) or the monotonic `deadline` passes (False)."""
    sock.setblocking(True)
    sock.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            if not sock.recv(1 << 20):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def _serve(url, plan, stop_after, seconds, rcvbuf, niceness, playing, processes, out):
    """One process's share of a crowd: plays its clients ([(number, kind)]),
    counts itself in `playing` and reads on until all `processes` have; then
    runs its clients `seconds` from there and puts their results on `out`."""
    if niceness == "fifo":
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    elif niceness:
        os.nice(niceness)
    clients = []
    selector = selectors.DefaultSelector()
    # A thread plays the clients, one after another, while this one reads
    # those that play already: each request waits for its answer, which a
    # loaded server may be slow to give, and a player that reads nothing
    # meanwhile is a stuck one to the server.
    played = queue.Queue()

    def player():
        try:
            for number, kind in plan:
                client = Client(url, number, kind, stop_after, rcvbuf if kind in ("stuck", "slow") else None)
                client.play()
                played.put(client)
        except Exception as failure:  # said below
            played.put(failure)

    threading.Thread(target=player, daemon=True).start()
    try:
        while len(clients) < len(plan):
            try:
                while True:
                    client = played.get_nowait()
                    if isinstance(client, Exception):
                        raise client
                    selector.register(client.sock, selectors.EVENT_READ, client)
                    clients.append(client)
            except queue.Empty:
                pass
            for key, _ in (selector.select(timeout=0.01) if clients else []):
                key.data.read(time.monotonic())
            for client in clients:
                client.report(time.monotonic())
            if not clients:
                time.sleep(0.01)
        # Reads on while the other processes' clients come.
        with playing.get_lock():
            playing.value += 1
        while playing.value < processes:
            for key, _ in selector.select(timeout=0.01):
                key.data.read(time.monotonic())
            for client in clients:
                client.report(time.monotonic())
        start = time.monotonic()
        for client in clients:
            client.start(start)
        started = time.process_time()
        end = time.time() + seconds
        resting = []  # slow clients between two reads
        next_tick = 0.0
        lag, looked = 0.0, time.monotonic()
        global _look_gap
        while time.time() < end:
            _look_gap = time.monotonic() - looked
            lag, looked = max(lag, _look_gap), time.monotonic()
            # A short rest between looks lets each socket gather several
            # packets for one read: a read per packet of every client would
            # cost more than this process has (and the judged time would be
            # this process's lateness); a picture's arrival is then known to
            # within the rest.
            time.sleep(READ_REST_S)
            for key, _ in selector.select(timeout=0.01):
                client = key.data
                now = time.monotonic()
                if client.wants_to_read(now):
                    client.read(now)
                if not client.wants_to_read(now):
                    selector.unregister(client.sock)
                    if client.kind == "slow" and client.disconnected is None:
                        resting.append(client)
            now = time.monotonic()
            if now < next_tick:
                continue
            next_tick = now + 0.05
            for client in [c for c in resting if c.wants_to_read(now)]:
                resting.remove(client)
                selector.register(client.sock, selectors.EVENT_READ, client)
            for client in clients:
                client.tick(now)
        busy = (time.process_time() - started) / seconds
        # A stuck client is closed once the server's send buffer is full and
        # 15 s have passed: on a machine loaded beyond its cores that may
        # come after the window; each is waited for, a minute at most in all.
        deadline = time.monotonic() + STUCK_END_WAIT_S
        for client in clients:
            if client.kind == "stuck" and client.disconnected is None and closed_by_server(client.sock, deadline):
                client.disconnected = time.monotonic()
        out.put([dict(client.result(), process_cpu=busy, process=os.getpid(), process_start=start, process_lag=lag)
                 for client in clients])
    except Exception as failure:  # said to the parent, which fails
        out.put(repr(failure))
    finally:
        for client in clients:
            client.close()


def run_crowd(url, counts, seconds=30.0, stop_after=5.0, processes=4, rcvbuf=None, niceness=0):
    """The clients of `counts` ({kind: how many}) of `url`, the kinds spread
    evenly through the crowd and over `processes` processes; each stuck
    client stops reading `stop_after` s after it plays (stuck and slow ones
    with a receive buffer of `rcvbuf` bytes when given). Returns, `seconds` after the call
    (and the stuck clients' wait for their ends), one result per client:
    its kind and local port, pictures, longest wait between two (s), bytes,
    video packets lost and resumes where no decoder can start, whether its
    stream broke, whether (when) the server closed it. `niceness` is added
    to the client processes' (negative: they judge the stream at a raised
    priority, as players on machines of their own would), or "fifo": they
    run under SCHED_FIFO at the lowest real-time priority (ahead of any
    load beside, behind the server's threads)."""
    kinds = [kind for kind in KINDS for _ in range(counts.get(kind, 0))]
    total = len(kinds)
    # Interleaved: each kind in every part of the crowd.
    order = sorted(range(total), key=lambda i: (i - kinds.index(kinds[i])) / float(kinds.count(kinds[i])))
    plan = [(number, kinds[i]) for number, i in enumerate(order)]
    context = multiprocessing.get_context("spawn")
    out = context.Queue()
    playing = context.Value("i", 0)
    workers = [context.Process(target=_serve, args=(url, plan[p::processes], stop_after, seconds, rcvbuf, niceness,
                                                    playing, processes, out))
               for p in range(processes)]
    for worker in workers:
        worker.start()
    results = []
    for _ in workers:
        got = out.get(timeout=seconds + 300)
        if isinstance(got, str):
            raise AssertionError("a client process failed: " + got)
        results += got
    for worker in workers:
        worker.join(timeout=30)
    return sorted(results, key=lambda r: r["number"])
