"""A reader of the datagrams that come to a port on 127.0.0.1, on a thread
of its own, as a viewer of the card's copied-out streams takes them; and
one that keeps when they arrived, to see how long a stream stopped."""
import socket
import threading
import time


class PortReader:
    """Hands each datagram that comes to 127.0.0.1:`port` to arrived(), which
    a subclass gives; what arrived() keeps is set up before this starts the
    reader."""

    def __init__(self, port):
        self.closed = False
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.socket.bind(("127.0.0.1", port))
        threading.Thread(target=self._read, daemon=True).start()

    def arrived(self, datagram):
        raise NotImplementedError

    def _read(self):
        while True:
            try:
                datagram = self.socket.recv(65536)
            except OSError:
                return
            if not datagram and self.closed:  # woken by close()
                return
            self.arrived(datagram)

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

    def arrived(self, datagram):
        if self.counted(datagram):
            with self.lock:
                self.times.append(time.monotonic())

    def between(self, start, end=None):
        with self.lock:
            return [t for t in self.times if t >= start and (end is None or t < end)]
