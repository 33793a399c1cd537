"""Hostile peers of flowhost, for the tests that hold it against them: an
RTSP source that misbehaves on purpose (malformed H.264 after PLAY, no
answer at all, garbage for answers, an RTP flood), a small RTSP client that
counts what a served stream sends over UDP, a UDP counter, and a pacer of
control calls that times each. What a healthy relay beside them sends, and
how long the control calls take, are the measures."""
import os
import random
import re
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

from port_reader import SO_TIMESTAMPNS, kernel_arrival
from rtsp_peer import RtspSource

# H.264 payloads that live555 cannot walk: aggregation packets cut inside an
# entry's header or holding an empty entry, and fragments without a byte of
# fragment. Each is sent once, amid a stream of good slices.
MALFORMED = {
    "stap-a-cut": bytes([0x18, 0x00, 0x02, 0x65, 0x88, 0x77]),
    "stap-a-empty": bytes([0x18]),
    "stap-a-empty-entry": bytes([0x18, 0x00, 0x00, 0x00, 0x01, 0x68]),
    "stap-b-cut": bytes([0x19, 0x00]),
    "mtap16-cut": bytes([0x1A, 0x00, 0x00, 0x00]),
    "mtap24-cut": bytes([0x1B, 0x00, 0x00, 0x00, 0x00]),
    "mtap16-past-end": bytes([0x1A, 0x00, 0x00, 0x00, 0x09, 0x05, 0x00, 0x10, 0x41]),
    "fu-a-empty": bytes([0x1C, 0x85]),
    "fu-b-empty": bytes([0x1D, 0x85, 0x00, 0x01]),
}

# A slice that any H.264 parser takes as a NAL unit (non-IDR, nal_ref_idc 2).
GOOD_SLICE = bytes([0x41, 0x9A, 0x02, 0x04, 0x10, 0x20, 0x30, 0x40])

SDP = ("v=0\r\no=- 1 1 IN IP4 {0}\r\ns=hostile\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==\r\n"
       "a=control:track1\r\n"
       "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
       "a=fmtp:97 streamtype=5;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
       "a=control:track2\r\n")


def rtp_packet(payload_type, sequence, timestamp, payload, marker=True):
    return struct.pack("!BBHII", 0x80, payload_type | (0x80 if marker else 0), sequence & 0xFFFF,
                       timestamp & 0xFFFFFFFF, 0x12345678) + payload


def send_flood(sender, target, count, sequence, timestamp):
    """`count` RTP datagrams of random payload to `target`, as fast as they go."""
    junk = random.Random(20261214)
    payloads = [bytes(junk.getrandbits(8) for _ in range(junk.randrange(1, 40))) for _ in range(997)]
    for i in range(count):
        sender.sendto(rtp_packet(96, sequence + i, timestamp, payloads[i % len(payloads)]), target)


# A process that runs send_flood (argv: this directory, socket descriptor,
# address, port, count, first sequence number, time stamp).
FLOODER = """
import socket, sys
sys.path.insert(0, sys.argv[1])
from hostile import send_flood
fd, address, port, count, sequence, timestamp = sys.argv[2:]
send_flood(socket.socket(fileno=int(fd)), (address, int(port)), int(count), int(sequence), int(timestamp))
"""


class HostileSource(RtspSource):
    """An RTSP source on address:554 (UDP transport only) whose streams
    misbehave by their name:

    - <case of MALFORMED>: after PLAY, good slices every 20 ms with that
      malformed payload once among them (then `sent[name]` is set);
    - "flood": after PLAY, `flood_count` datagrams of random payload as fast
      as they go (from a process of its own, ended by the TEARDOWN), then
      good slices;
    - "hang": connections are taken and never answered;
    - "garbage": every request is answered with bytes that are not RTSP;
    - "deaf": plays good slices, and never answers TEARDOWN.
    Streams that play send good slices until their TEARDOWN or the stop."""

    def __init__(self, address, flood_count=300000):
        self.flood_count = flood_count
        self.sent = {}  # stream name -> threading.Event, set once its hostile part is out
        super().__init__(address)

    def event(self, name):
        return self.sent.setdefault(name, threading.Event())

    def new_session(self):
        return {"ports": {}, "playing": None}

    def reply(self, method, url, name, cseq, text, session):
        if name == "hang":
            return None
        if name == "garbage":
            return bytes(random.getrandbits(8) for _ in range(200)) + b"\r\n\r\n"
        if method == "DESCRIBE":
            body = SDP.format(self.address)
            return ("RTSP/1.0 200 OK\r\n%s\r\nContent-Base: %s/\r\nContent-Type: application/sdp\r\n"
                    "Content-Length: %d\r\n\r\n%s" % (cseq, url, len(body), body))
        if method == "SETUP":
            ports = re.search(r"client_port=(\d+)-(\d+)", text)
            if not ports:
                return "RTSP/1.0 461 Unsupported Transport\r\n%s\r\n\r\n" % cseq
            track = "video" if url.endswith("track1") else "audio"
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind((self.address, 0))
            session["ports"][track] = (sender, int(ports.group(1)))
            return ("RTSP/1.0 200 OK\r\n%s\r\nTransport: RTP/AVP;unicast;client_port=%s-%s;server_port=%d-%d\r\n"
                    "Session: 12345678\r\n\r\n" % (cseq, ports.group(1), ports.group(2), sender.getsockname()[1],
                                                   sender.getsockname()[1] + 1))
        if method == "PLAY" and "video" in session["ports"] and session["playing"] is None:
            stop = threading.Event()
            session["playing"] = stop
            threading.Thread(target=self.play, args=(name, session["ports"]["video"], stop), daemon=True).start()
        if method == "TEARDOWN":
            self.end(session)
            if name == "deaf":
                return ""
        return "RTSP/1.0 200 OK\r\n%s\r\nSession: 12345678\r\n\r\n" % cseq

    def end(self, session):
        if session["playing"] is not None:
            session["playing"].set()

    def play(self, name, video, stop):
        sender, port = video
        target = ("127.0.0.1", port)  # the relay's client takes RTP on every address
        sequence, timestamp = random.randrange(65536), random.randrange(1 << 32)
        sent_hostile = False
        for count in range(10 ** 9):
            if stop.is_set() or not self.running:
                break
            if not sent_hostile and count == 10:
                if name == "flood":
                    self.flood(sender, target, sequence, timestamp, stop)
                    sequence += self.flood_count
                elif name in MALFORMED:
                    sender.sendto(rtp_packet(96, sequence, timestamp, MALFORMED[name]), target)
                    sequence += 1
                sent_hostile = True
                self.event(name).set()
            sender.sendto(rtp_packet(96, sequence, timestamp, GOOD_SLICE), target)
            sequence += 1
            timestamp += 1800
            stop.wait(0.02)

    def flood(self, sender, target, sequence, timestamp, stop):
        """Sends the flood from a process of its own, so that it takes no turn
        of this process's interpreter from the threads that count and time
        what flowhost does; it ends with its session."""
        flooder = subprocess.Popen([sys.executable, "-c", FLOODER, os.path.dirname(os.path.abspath(__file__)),
                                    str(sender.fileno()), target[0], str(target[1]), str(self.flood_count),
                                    str(sequence), str(timestamp)], pass_fds=[sender.fileno()])
        while flooder.poll() is None:
            if (stop.wait(0.05) or not self.running) and flooder.poll() is None:
                flooder.kill()
                flooder.wait()


def rtsp_exchange(sock, pending, method, url, cseq, extra=""):
    """Sends one RTSP request on `sock` and reads its answer, passing over
    the interleaved RTP and RTCP that may come before it; `pending` (a
    bytearray) keeps what was read beyond the answer. (status, headers, body)."""
    sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode())
    while True:
        while len(pending) >= 4 and pending[:1] == b"$" and len(pending) >= 4 + struct.unpack("!H", pending[2:4])[0]:
            del pending[:4 + struct.unpack("!H", pending[2:4])[0]]
        if pending[:1] not in (b"", b"$") and b"\r\n\r\n" in pending:
            break
        chunk = sock.recv(65536)
        assert chunk, "the RTSP server closed the connection"
        pending += chunk
    head, _, rest = bytes(pending).partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    length = int(headers.get("content-length", 0))
    while len(rest) < length:
        rest += sock.recv(65536)
    pending[:] = rest[length:]
    return int(lines[0].split()[1]), headers, rest[:length].decode(errors="replace")


def stretches(times, start, end):
    """The stretches (from, to) from start to end between the `times` in it
    (start and end the first and last bounds)."""
    marks = [start] + [t for t in times if start <= t <= end] + [end]
    return list(zip(marks, marks[1:]))


def unexcused(a, b, excused):
    """The length of the stretch (a, b) less what of it lies within the
    `excused` stretches (from, to)."""
    return b - a - sum(max(0.0, min(b, e) - max(a, s)) for s, e in excused)


class DatagramCounter:
    """Receives on a UDP socket in a thread and notes when each datagram came:
    the kernel's arrival time, so that a busy machine that keeps this thread
    from reading for a while does not pass for a silent sender."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(0.2)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # Arrival times are kept on the monotonic clock the tests use.
        self.offset = time.monotonic() - time.time()
        self.times = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @classmethod
    def on(cls, address, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind((address, port))
        return cls(sock)

    def run(self):
        while self.running:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            arrival = kernel_arrival(ancillary, self.offset, time.monotonic())
            self.take(data, arrival)

    def take(self, data, arrival):
        """What is done with each datagram: here, its arrival is noted."""
        self.times.append(arrival)

    def between(self, start, end, excused=()):
        """(datagrams, longest silence in s) from start to end. What of a
        silence lies within an `excused` stretch (from, to) does not count."""
        silences = stretches(self.times, start, end)
        return len(silences) - 1, max(unexcused(a, b, excused) for a, b in silences)

    def silences(self, start, end, longer_than):
        """The stretches (from, to) from start to end longer than
        `longer_than` without a datagram."""
        return [(a, b) for a, b in stretches(self.times, start, end) if b - a > longer_than]

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class RtspUdpClient:
    """Plays an RTSP URL over UDP (DESCRIBE, SETUP of each stream, PLAY) and
    counts the RTP datagrams of every stream in one DatagramCounter; sends
    GET_PARAMETER every 5 s, so that the server keeps it without RTCP.
    Where each stream's RTP goes is `ports_for(kind)`'s choice."""

    def __init__(self, url, timeout=20):
        host, port = re.match(r"rtsp://([^:/]+)(?::(\d+))?", url).groups()
        self.url = url
        self.control = socket.create_connection((host, int(port or 554)), timeout=timeout)
        self.pending = bytearray()
        self.cseq = 0
        self.counter = None
        self.receivers, self.sockets = [], []  # stopped, closed at close
        status, headers, body = self.request("DESCRIBE", url, "Accept: application/sdp\r\n")
        assert status == 200, (status, body)
        base = headers.get("content-base", url).rstrip("/")
        session = None
        for media in re.split(r"(?m)^m=", body)[1:]:
            control = re.search(r"a=control:(\S+)", media).group(1)
            track = control if control.startswith("rtsp://") else base + "/" + control
            rtp_port, rtcp_port = self.ports_for(media.split()[0])
            status, headers, _ = self.request(
                "SETUP", track, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n%s" % (
                    rtp_port, rtcp_port, "Session: %s\r\n" % session if session else ""))
            assert status == 200, status
            session = headers["session"].split(";")[0]
        self.session = session
        status, _, _ = self.request("PLAY", base + "/", "Session: %s\r\nRange: npt=0.000-\r\n" % session)
        assert status == 200, status
        self.played = time.monotonic()
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.lost = None  # why the keep-alive ended early, and when (monotonic)
        self.keeper = threading.Thread(target=self.keep_alive, daemon=True)
        self.keeper.start()

    def ports_for(self, kind):
        """The (RTP, RTCP) client ports of a stream of `kind` ("video", ...):
        one RTP port for every stream, as only their count matters here."""
        if self.counter is None:
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            rtp.bind(("127.0.0.1", 0))
            self.counter = DatagramCounter(rtp)
            self.receivers.append(self.counter)
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp.bind(("127.0.0.1", 0))
        self.sockets.append(rtcp)
        return self.counter.sock.getsockname()[1], rtcp.getsockname()[1]

    def keep_alive(self):
        while not self.closing.wait(5):
            with self.lock:
                try:
                    self.request("GET_PARAMETER", self.url, "Session: %s\r\n" % self.session)
                except (OSError, AssertionError) as error:
                    self.lost = ("%s: %s" % (type(error).__name__, error), time.monotonic())
                    return

    def request(self, method, url, extra=""):
        self.cseq += 1
        return rtsp_exchange(self.control, self.pending, method, url, self.cseq, extra)

    def close(self):
        self.closing.set()
        self.keeper.join()
        try:
            self.request("TEARDOWN", self.url, "Session: %s\r\n" % self.session)
        except (OSError, AssertionError):
            pass
        self.control.close()
        for receiver in self.receivers:
            receiver.stop()
        for sock in self.sockets:
            sock.close()


class CallPacer:
    """Makes one control call (a function) every `period` s in a thread and
    notes when each started and how long it took, less what `waited()` (a
    count of seconds the server was kept from a CPU) grew meanwhile."""

    def __init__(self, call, period=0.1, waited=lambda: 0.0):
        self.call = call
        self.period = period
        self.waited = waited
        self.samples = []  # (start, seconds, result)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            start, waited = time.monotonic(), self.waited()
            try:
                result = self.call()
            except Exception as failure:  # a time-out is a measure too
                result = failure
            self.samples.append((start, time.monotonic() - start - (self.waited() - waited), result))
            time.sleep(self.period)

    def between(self, start, end):
        """(max, median) of the calls' durations in s from start to end, and their results."""
        inside = [s for s in self.samples if start <= s[0] <= end]
        durations = [s[1] for s in inside] or [0.0]
        return max(durations), statistics.median(durations), [s[2] for s in inside]

    def stop(self):
        self.running = False
        self.thread.join()


class SlowClient:
    """A TCP client of the HTTP port that sends the start of a request, then
    one more header byte a second, for ever; notes how long after its
    connect the server closed it (None while open)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.connected = time.monotonic()
        self.closed_after = None
        self.answer = b""
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            self.sock.sendall(b"GET /server/protocolVersion HTTP/1.1\r\nHost: flowhost\r\nX-Slow: ")
            self.sock.settimeout(1.0)
            while self.running:
                try:
                    data = self.sock.recv(4096)
                except socket.timeout:
                    self.sock.sendall(b"a")
                    continue
                self.answer += data
                if not data:
                    break
        except OSError:
            pass
        if self.running:
            self.closed_after = time.monotonic() - self.connected

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def play_interleaved(sock, url):
    """Sets up every stream of `url` inside the RTSP connection `sock`
    (interleaved, channels 0-1, 2-3, ...) and plays them; returns (session,
    last CSeq, what was read past the PLAY answer). Each answer must be 200."""
    pending = bytearray()
    cseq = 0

    def request(method, target, extra=""):
        nonlocal cseq
        cseq += 1
        status, headers, body = rtsp_exchange(sock, pending, method, target, cseq, extra)
        assert status == 200, (method, status)
        return headers, body

    headers, body = request("DESCRIBE", url, "Accept: application/sdp\r\n")
    base = headers.get("content-base", url).rstrip("/")
    session = None
    for channel, control in enumerate(c for c in re.findall(r"a=control:(\S+)", body) if c != "*"):
        track = control if control.startswith("rtsp://") else base + "/" + control
        headers, _ = request("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s" % (
            2 * channel, 2 * channel + 1, "Session: %s\r\n" % session if session else ""))
        session = headers["session"].split(";")[0]
    request("PLAY", base + "/", "Session: %s\r\nRange: npt=0.000-\r\n" % session)
    return session, cseq, bytes(pending)


class QuietTcpClient:
    """An RTSP client that plays every stream of a URL inside its RTSP
    connection (interleaved), reads what comes, and then sends nothing at
    all, not even RTCP: a client that went quiet. Notes whether (and how
    long after PLAY) the server closed the connection. What it reads goes
    to `take()` from `buffer`."""

    def __init__(self, url, timeout=20):
        host, port = re.match(r"rtsp://([^:/]+)(?::(\d+))?", url).groups()
        self.url = url
        self.sock = socket.create_connection((host, int(port or 554)), timeout=timeout)
        self.session, self.cseq, self.buffer = play_interleaved(self.sock, url)
        self.started = time.monotonic()
        self.closed = self.closed_after = None  # when the server closed it (monotonic), and how long after PLAY
        self.running = True
        self.threads = [threading.Thread(target=self.run, daemon=True)]
        for thread in self.threads:
            thread.start()

    def run(self):
        self.sock.settimeout(0.2)
        while self.running:
            self.take()
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = time.monotonic()
                self.closed_after = self.closed - self.started
                return
            self.buffer += chunk

    def take(self):
        self.buffer = b""

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()
        self.sock.close()


def queued_at(port):
    """Connections to 127.0.0.1:`port` (and [::]) that the server has not
    taken yet: those in its listening sockets' queues, and those whose
    handshake it has not finished (its queue was full)."""
    listening = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True).stdout
    half = subprocess.run(["ss", "-tnH", "state", "syn-recv", "sport = :%d" % port], capture_output=True,
                          text=True).stdout
    return sum(int(line.split()[1]) for line in listening.splitlines()) + len(half.splitlines())


class HeldCrowd:
    """`count` connections to 127.0.0.1:`port` held from this process, that
    send nothing ("idle"), or half a request and then one more byte every 2 s
    ("trickle"); made `batch` at a time, each batch once the server has
    taken the one before from its queue, so that a server with a short
    listen backlog takes every one (rather than dropping the handshakes it
    has no room for). What the server closes stays closed."""

    def __init__(self, port, mode, count=1100, batch=20, timeout=60):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
        self.sockets = []
        self.mode = mode
        end = time.monotonic() + timeout
        while len(self.sockets) < count:
            for _ in range(min(batch, count - len(self.sockets))):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                if mode == "trickle":
                    s.sendall(SWARM_HALF)
                s.setblocking(False)
                self.sockets.append(s)
            while queued_at(port):
                if time.monotonic() > end:
                    self.close()
                    raise AssertionError("the server took only %d of %d connections" % (len(self.sockets), count))
                time.sleep(0.01)
        self.running = True
        self.thread = threading.Thread(target=self.trickle, daemon=True)
        self.thread.start()

    def trickle(self):
        while self.running:
            time.sleep(0.1 if self.mode != "trickle" else 2)
            for s in self.sockets if self.mode == "trickle" else []:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    def open(self):
        """How many the server has not closed (nor reset)."""
        count = 0
        for s in self.sockets:
            try:
                count += s.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count

    def close(self):
        self.running = False
        if getattr(self, "thread", None):
            self.thread.join()
        for s in self.sockets:
            s.close()


# What the connections of a swarm send, by mode (see Swarm).
SWARM_REQUEST = b"GET /server/protocolVersion HTTP/1.1\r\nHost: flowhost\r\n\r\n"
SWARM_HALF = b"GET /server/protocolVersion HTTP/1.1\r\nHost: flowhost\r\nX-Slow: "
SWARM_ASK = b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"


def swarm_sources(count):
    """`count` loopback addresses for a Swarm's connections: 127.10.0.1,
    127.10.0.2, ...; none (the system's choice, 127.0.0.1) for 0."""
    return [None] if count == 0 else ["127.10.%d.%d" % (k // 250, k % 250 + 1) for k in range(count)]


def run_swarm(port, mode, count, report, pause=0.0, sources=0):
    """The body of a Swarm's process: `count` connections to 127.0.0.1:`port`
    doing `mode`, each connected again `pause` s after it is closed (from the
    address it had: the k-th of them from the k-th of `sources` addresses,
    round, see swarm_sources), one line on `report` (a file) once all are
    out ("ready"), then one per second ("connects <n> closed <n>"), until
    killed ("reset" ends after its burst)."""
    import errno
    import resource
    import selectors
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    chooser = selectors.DefaultSelector()
    linger = struct.pack("ii", 1, 0)  # close = reset
    stats = {"connects": 0, "closed": 0}
    last_byte = {}
    next_ask = {}
    again = []  # (when, address) each closed one connects again
    addresses = swarm_sources(sources)
    source = {}  # each connection's address

    def connect(address):
        s = socket.socket()
        s.setblocking(False)
        if mode == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        if address is not None:
            s.bind((address, 0))
        if s.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
            s.close()
            return False
        source[s] = address
        stats["connects"] += 1
        chooser.register(s, selectors.EVENT_WRITE, "connecting")
        return True

    def opened(s):
        first = {"idle": b"", "hold": b"G", "trickle": SWARM_HALF, "flood": b"\x16\x03\x01garbage",
                 "reset": SWARM_REQUEST, "ask": SWARM_ASK}[mode]
        try:
            if first:
                s.send(first)
        except OSError:
            return end(s)
        if mode == "reset":
            return end(s, connect_again=False)
        if mode == "flood":
            # Its sending ended, as by a close; the socket is kept until the
            # server closes the connection, so that no more than `count`
            # of them wait for the server however much more CPU this
            # process gets than the server.
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                return end(s)
        last_byte[s] = time.monotonic()
        if mode == "ask":
            next_ask[s] = last_byte[s] + random.uniform(10, 50)
        chooser.modify(s, selectors.EVENT_READ, "open")

    def end(s, connect_again=True):
        chooser.unregister(s)
        last_byte.pop(s, None)
        next_ask.pop(s, None)
        address = source.pop(s)
        s.close()
        stats["closed"] += 1
        if connect_again and pause:
            again.append((time.monotonic() + pause, address))
        elif connect_again:
            connect(address)

    for k in range(count):
        connect(addresses[k % len(addresses)])
    ready = False
    next_report = time.monotonic() + 1
    while True:
        for key, events in chooser.select(timeout=0.1):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    end(s)
                else:
                    opened(s)
            else:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    end(s)
        now = time.monotonic()
        for when in [when for when in again if when[0] <= now]:
            again.remove(when)
            connect(when[1])
        for s, when in list(next_ask.items()):
            if when <= now:
                try:
                    s.send(SWARM_ASK)
                    next_ask[s] = now + random.uniform(10, 50)
                except OSError:
                    end(s)
        if mode == "trickle":
            for s, sent in list(last_byte.items()):
                if now - sent >= 2:
                    try:
                        s.send(b"a")
                        last_byte[s] = now
                    except OSError:
                        end(s)
        # Out: every connection open and past its first bytes, or (those
        # that end at once) every one ended once.
        if not ready and (stats["closed"] >= count if mode in ("flood", "reset") else
                          stats["connects"] - stats["closed"] >= count and
                          all(key.data != "connecting" for key in chooser.get_map().values())):
            ready = True
            report.write("ready\n")
            report.flush()
            if mode == "reset":
                return
        if now >= next_report:
            next_report = now + 1
            report.write("connects %d closed %d\n" % (stats["connects"], stats["closed"]))
            report.flush()


SWARM = """
import sys
sys.path.insert(0, sys.argv[1])
from hostile import run_swarm
run_swarm(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.stdout, float(sys.argv[5]), int(sys.argv[6]))
"""


class Swarm:
    """A local process that holds `count` connections to a port (flowhost's
    HTTP port, an RTSP server's) at once, in a process of its own (so that
    it takes no turn of this process's interpreter from the calls it is set
    against), by `mode`:

    - "idle": each sends nothing at all;
    - "hold": each sends one byte, then nothing;
    - "trickle": each sends half a request, then one more header byte every
      2 s;
    - "flood": each sends a few bytes of garbage and ends its sending at
      once (as a close does), and is made again as soon as the server has
      taken it and closed it;
    - "reset": each sends a whole request and resets the connection
      (a burst: the process ends once all are out);
    - "ask": each sends an RTSP OPTIONS request, then another every 10-50 s.

    Whatever the server closes is connected again at once, or `pause` s
    later. All come from 127.0.0.1, or with `sources`, from that many
    addresses (swarm_sources), each connection keeping its own. Ready once
    every connection is out (or the burst sent)."""

    def __init__(self, port, mode, count=1000, timeout=60, pause=0.0, sources=0):
        self.process = subprocess.Popen([sys.executable, "-c", SWARM, os.path.dirname(os.path.abspath(__file__)),
                                         str(port), mode, str(count), str(pause), str(sources)],
                                        stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.ready = threading.Event()
        self.reader.start()
        if not self.ready.wait(timeout):
            self.stop()
            raise AssertionError("the %s swarm of %d connections never got out: %s" % (mode, count, self.lines[-3:]))

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.strip())
            if line.startswith("ready"):
                self.ready.set()

    def counts(self):
        """(connections made, connections closed) so far."""
        for line in reversed(self.lines):
            if line.startswith("connects"):
                parts = line.split()
                return int(parts[1]), int(parts[3])
        return 0, 0

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join()
