"""RTSP peers of the tests' own on a loopback address's port 554: a listener,
a peer that reads each connection on a thread of its own, and a source that
answers requests one by one."""
import socket
import threading


class LoopbackListener:
    """A TCP server on address:554 that hands each connection it takes to
    `accepted(connection)`, on a thread of its own; until `stop`."""

    def __init__(self, address):
        self.listener = socket.create_server((address, 554))
        self.listener.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted(connection)

    def stop(self):
        self.running = False
        self.thread.join()
        self.listener.close()


class LoopbackRtspPeer(LoopbackListener):
    """A TCP server on address:554 that reads each connection on a thread of
    its own and hands what it received to `take(data, connection)`, which
    returns what it left unread, and `closed(connection)` once it ends; until
    `stop`."""

    def __init__(self, address):
        self.address = address
        self.connections = []
        super().__init__(address)

    def accepted(self, connection):
        self.connections.append(connection)
        threading.Thread(target=self.handle, args=(connection,), daemon=True).start()

    def handle(self, connection):
        data = b""
        try:
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                data = self.take(data + chunk, connection)
        except OSError:
            return
        finally:
            self.closed(connection)

    def closed(self, connection):
        pass


class RtspSource(LoopbackRtspPeer):
    """An RTSP source: each request of a connection (its body, if any, is
    not read) goes to `reply(method, url, name, cseq, text, session)`, where
    `name` is the URL's first path element, `cseq` the request's CSeq line and
    `session` a dict kept for the connection (`new_session`); what it returns
    (text or bytes, None for no answer) is sent. `end(session)` once the
    connection ends. `stop` closes the connections too."""

    def __init__(self, address):
        self.sessions = {}
        super().__init__(address)

    def url(self, name):
        return "rtsp://%s/%s" % (self.address, name)

    def new_session(self):
        return {}

    def end(self, session):
        pass

    def take(self, data, connection):
        session = self.sessions.setdefault(connection, self.new_session())
        while b"\r\n\r\n" in data:
            head, _, data = data.partition(b"\r\n\r\n")
            text = head.decode(errors="replace")
            lines = text.split("\r\n")
            parts = lines[0].split()
            if len(parts) < 2:
                continue
            method, url = parts[0], parts[1]
            name = url.rstrip("/").split("/")[3] if url.count("/") >= 3 else ""
            cseq = ([line for line in lines if line.lower().startswith("cseq")] or ["CSeq: 0"])[0]
            answer = self.reply(method, url, name, cseq, text, session)
            if answer:
                connection.sendall(answer if isinstance(answer, bytes) else answer.encode())
        return data

    def closed(self, connection):
        session = self.sessions.pop(connection, None)
        if session is not None:
            self.end(session)

    def stop(self):
        super().stop()
        for connection in self.connections:
            try:
                connection.close()
            except OSError:
                pass
