#!/usr/bin/env python3
"""Whether the outer ends of the simulated card's bridges can listen, before
the card starts: for each PORT ADDRESS WHAT given, a TCP socket is bound and
listened on as the bridge's socat does (SO_REUSEADDR) and closed again. Each
port that cannot be had is said on standard error, with the program holding
it where this process can see it; the status is 1 when any is taken.

    card-ports-free.py PORT ADDRESS WHAT [PORT ADDRESS WHAT ...]

ADDRESS "debug" is the address the card's debug servers listen on: that of
QRD_DEBUG_LISTEN when it is an IPv4 address, 127.0.0.1 otherwise (as the
firmware takes it)."""
import errno
import os
import socket
import sys

from proc_sockets import holders, socket_rows


def debug_address():
    wanted = os.environ.get("QRD_DEBUG_LISTEN", "")
    try:
        socket.inet_pton(socket.AF_INET, wanted)
        return wanted
    except OSError:
        return "127.0.0.1"


def listeners(port):
    """(address:port, socket inode) of each TCP listener on `port` here."""
    found = []
    families = {"/proc/net/tcp": socket.AF_INET, "/proc/net/tcp6": socket.AF_INET6}
    for table, fields in socket_rows(families):
        family = families[table]
        address, hex_port = fields[1].split(":")
        if fields[3] != "0A" or int(hex_port, 16) != port:
            continue
        raw = bytes.fromhex(address)
        # The kernel prints the address as 32-bit words in host order.
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
        shown = socket.inet_ntop(family, raw)
        found.append(("[%s]:%d" % (shown, port) if family == socket.AF_INET6 else "%s:%d" % (shown, port),
                      fields[9]))
    return found


def taken_by(port):
    """What holds `port`, in words."""
    said = []
    for address, inode in listeners(port):
        programs = holders([inode])
        said.append("%s listens on %s" % (", ".join(programs), address) if programs else
                    "%s listens (ss -ltnp 'sport = :%d' on the machine names the program)" % (address, port))
    return "; ".join(said) or "the port is bound without listening (ss -tanp 'sport = :%d' names the program)" % port


def main(args):
    if not args or len(args) % 3:
        sys.exit(__doc__)
    taken = False
    for i in range(0, len(args), 3):
        port, address, what = int(args[i]), args[i + 1], args[i + 2]
        if address == "debug":
            address = debug_address()
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((address, port))
            probe.listen(1)
        except OSError as error:
            taken = True
            if error.errno == errno.EADDRINUSE:
                print("card: port %d (%s) on %s is taken by another program: %s" % (port, what, address,
                                                                                  taken_by(port)), file=sys.stderr)
            else:
                print("card: port %d (%s) cannot listen on %s: %s" % (port, what, address, error.strerror),
                      file=sys.stderr)
        finally:
            probe.close()
    return 1 if taken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
