#!/usr/bin/env python3
"""The outer end of the bridge that ./card run makes for the card's RTSP
server in ES mode (port 554 inside the card, 127.0.0.1:6970 outside).

    rtsp-bridge.py --listen ADDRESS:PORT --unix SOCKET

Each client's connection is carried to SOCKET (the inner end, which connects
to the card's port 554) and back, byte for byte, like socat. Only RTP over
the RTSP connection (interleaved, RTP/AVP/TCP) can cross the bridge: RTP over
UDP would be sent to the bridge's inner end, inside the card's network
namespace, and never reach the client. So a SETUP whose Transport offers TCP
among other transports is passed on with the TCP ones alone, and one that
offers none is answered here, as a server without UDP answers it:
"461 Unsupported Transport", naming RTP over TCP (ffmpeg then asks again over
TCP by itself). Everything else is passed on unchanged: the server's answers
and data, the client's interleaved frames (its RTCP) and RTSP tunnelled in
HTTP.
"""
import argparse
import re
import socket
import socketserver
import threading

REFUSAL_REASON = "Unsupported Transport: use RTP over TCP (interleaved)"
REFUSAL_TEXT = ("This is the simulated card's RTSP server, bridged out of the card over TCP: RTP over UDP "
                "cannot reach you from inside it. Ask for RTP over TCP (interleaved), e.g. "
                "ffplay -rtsp_transport tcp, openRTSP -t, or GStreamer's rtspsrc protocols=tcp.\r\n")
HEADER_END = b"\r\n\r\n"
LONGEST_HEADER = 65536


def tcp_transports(value):
    """The transport specifications of a Transport header that carry RTP over
    the RTSP connection."""
    return [choice.strip() for choice in value.split(",") if re.match(r"\s*RTP/AVP(/[A-Z]+)?/TCP\b", choice, re.I)]


class Connection:
    def __init__(self, client, inner_path):
        self.client = client
        self.inner = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.inner.connect(inner_path)
        self.to_client = threading.Lock()  # the server's bytes and the bridge's own answers

    def run(self):
        back = threading.Thread(target=self.copy_back, daemon=True)
        back.start()
        try:
            self.carry_requests()
        finally:
            try:
                self.inner.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            back.join()
            self.inner.close()

    def copy_back(self):
        try:
            while True:
                data = self.inner.recv(65536)
                if not data:
                    break
                with self.to_client:
                    self.client.sendall(data)
        except OSError:
            pass
        try:
            self.client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def answer(self, cseq, code, reason, text):
        body = text.encode()
        head = "RTSP/1.0 %d %s\r\n" % (code, reason)
        if cseq is not None:
            head += "CSeq: %s\r\n" % cseq
        head += "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body)
        with self.to_client:
            self.client.sendall(head.encode() + body)

    def carry_requests(self):
        buffer = b""
        raw = False  # RTSP tunnelled in HTTP: carried as it comes
        while True:
            try:
                data = self.client.recv(65536)
            except OSError:
                return
            if not data:
                return
            if raw:
                self.inner.sendall(data)
                continue
            buffer += data
            while buffer:
                if buffer[:1] == b"$":  # an interleaved frame of the client (RTCP)
                    if len(buffer) < 4:
                        break
                    size = 4 + int.from_bytes(buffer[2:4], "big")
                    if len(buffer) < size:
                        break
                    self.inner.sendall(buffer[:size])
                    buffer = buffer[size:]
                    continue
                end = buffer.find(HEADER_END)
                if end < 0:
                    if len(buffer) > LONGEST_HEADER:  # not RTSP after all
                        raw = True
                        self.inner.sendall(buffer)
                        buffer = b""
                    break
                head = buffer[:end].decode("latin-1")
                lines = head.split("\r\n")
                fields = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    fields[name.strip().lower()] = value.strip()
                length = int(fields.get("content-length", "0") or 0)
                size = end + len(HEADER_END) + length
                if len(buffer) < size:
                    break
                message, buffer = buffer[:size], buffer[size:]
                request = lines[0].split()
                if request and request[0] in ("GET", "POST") and request[-1].startswith("HTTP/"):
                    raw = True
                    self.inner.sendall(message + buffer)
                    buffer = b""
                    break
                if request and request[0] == "SETUP":
                    message = self.setup(message, lines, fields)
                    if message is None:
                        continue
                self.inner.sendall(message)

    def setup(self, message, lines, fields):
        """The SETUP to pass on, or None when it was answered here."""
        offered = fields.get("transport", "")
        tcp = tcp_transports(offered)
        if not tcp:
            self.answer(fields.get("cseq"), 461, REFUSAL_REASON, REFUSAL_TEXT)
            return None
        if len(tcp) == len([choice for choice in offered.split(",") if choice.strip()]):
            return message
        kept = [line if not line.lower().startswith("transport:") else "Transport: " + ",".join(tcp)
                for line in lines]
        body = message[message.find(HEADER_END) + len(HEADER_END):]
        return "\r\n".join(kept).encode("latin-1") + HEADER_END + body


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True, help="ADDRESS:PORT")
    parser.add_argument("--unix", required=True, help="the inner end's socket")
    args = parser.parse_args()
    address, _, port = args.listen.rpartition(":")

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                connection = Connection(self.request, args.unix)
            except OSError:
                return
            connection.run()

    with Server((address, int(port)), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
