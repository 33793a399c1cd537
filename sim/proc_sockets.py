"""Which processes hold a socket, as this process can see them (its pid
namespace): shared by the card's scripts that name what holds a port."""

import os


def socket_rows(tables):
    """(table, fields) of each socket of the kernel's tables `tables`
    ("/proc/net/tcp", ...), the heading left out; a table that cannot be
    read has none."""
    for table in tables:
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            yield table, line.split()


def holders(inodes):
    """'name (pid N)' of each process with one of the sockets `inodes`
    (their inode numbers, as /proc/net/* print them) open."""
    targets = {"socket:[%s]" % inode for inode in inodes}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in targets for fd in os.listdir("/proc/%s/fd" % pid)):
                found.append("%s (pid %s)" % (open("/proc/%s/comm" % pid).read().strip(), pid))
        except OSError:
            continue
    return found
