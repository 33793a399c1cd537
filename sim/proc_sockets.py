"""Which processes hold a socket, as this process can see them (its pid
namespace): shared by the card's scripts that name what holds a port."""

import os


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
