#!/usr/bin/env python3
"""The outer end of a stream's copy out of the simulated card (run-card.sh):
takes the datagrams that the inner end hands over on a Unix datagram socket
and sends each to 127.0.0.1:PORT, where a player on the machine shows them.

    stream-out.py UNIX_SOCKET PORT SENT_FILE

SENT_FILE, made at the first datagram, has the time of the last datagram
that came as its modification time (to a tenth of a second), so that the
frame console's status can say whether the stream flows and since when it
stopped, from the card's side. It runs until it is sent a TERM.
"""
import os
import socket
import sys
import time

TOUCH_EVERY_S = 0.1
RECEIVE_BUFFER = 4 << 20  # as the inner end's: a moment without a CPU costs no datagram


def main():
    path, port, sent = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    inner = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    inner.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    try:
        inner.bind(path)
    except OSError as error:  # a card file system whose path leaves no room for the socket's name, ...
        sys.exit("stream-out: cannot take the stream at %s: %s" % (path, error.strerror or error))
    # Not connected: a port nobody listens on gives no error back.
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    destination = ("127.0.0.1", port)
    touched = None
    while True:
        datagram = inner.recv(65536)
        try:
            out.sendto(datagram, destination)
        except OSError:
            pass  # a full socket buffer drops it, as the network would
        now = time.monotonic()
        if touched is None or now - touched >= TOUCH_EVERY_S:
            if touched is None:
                with open(sent, "a"):
                    pass
            os.utime(sent)
            touched = now


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
