"""A reader of the datagrams that come to a port on 127.0.0.1, on a thread
of its own, as a viewer of the card's copied-out streams takes them; and
one that keeps when they arrived, to see how long a stream stopped. When
is the kernel's arrival time: a busy machine that keeps the reader's thread
from reading for a while does not pass for a stream that stopped."""
import socket
import struct
import threading
import time

# The kernel's arrival time of each datagram (struct timespec, CLOCK_REALTIME).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def kernel_arrival_ns(ancillary):
    """The time of day in ns at which the kernel took the datagram, as
    recvmsg's `ancillary` data carries it (with SO_TIMESTAMPNS set); None
    when there is none."""
    for level, kind, stamp in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(stamp) >= 16:
            seconds, nanoseconds = struct.unpack("qq", stamp[:16])
            return seconds * 1000000000 + nanoseconds
    return None


def kernel_arrival(ancillary, offset, default):
    """kernel_arrival_ns in s on the clock that is `offset` s ahead of the
    time of day; `default` when there is none."""
    ns = kernel_arrival_ns(ancillary)
    return default if ns is None else ns / 1e9 + offset


class PortReader:
    """Hands each datagram that comes to 127.0.0.1:`port` to arrived(), with
    its arrival time (time.monotonic()), which a subclass gives; what
    arrived() keeps is set up before this starts the reader."""

    def __init__(self, port):
        self.closed = False
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.offset = time.monotonic() - time.time()
        self.socket.bind(("127.0.0.1", port))
        threading.Thread(target=self._read, daemon=True).start()

    def arrived(self, datagram, at):
        raise NotImplementedError

    def _read(self):
        while True:
            try:
                datagram, ancillary, _, _ = self.socket.recvmsg(65536, 64)
            except OSError:
                return
            if not datagram and self.closed:  # woken by close()
                return
            self.arrived(datagram, kernel_arrival(ancillary, self.offset, time.monotonic()))

    def close(self):
        """Frees the port: the reader, woken from its wait, lets go of the socket."""
        self.closed = True
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:  # not connected; the reader is woken all the same
            pass
        self.socket.close()


class ArrivalTimes(PortReader):
    """The arrival times (time.monotonic()) of the datagrams on 127.0.0.1:`port`
    for which `counted` holds."""

    def __init__(self, port, counted=lambda datagram: True):
        self.counted = counted
        self.times = []
        self.lock = threading.Lock()
        super().__init__(port)

    def arrived(self, datagram, at):
        if self.counted(datagram):
            with self.lock:
                self.times.append(at)

    def between(self, start, end=None):
        with self.lock:
            return [t for t in self.times if t >= start and (end is None or t < end)]
