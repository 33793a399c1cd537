"""Room for a source's TCP sends while a relay is starved: inside the test's
own network namespace (never on the machine's: its values are the host's),
every TCP socket starts with a 4 MB send buffer. live555MediaServer drops
an RTP packet it cannot send at once to a relay that reads it inside the
RTSP connection: with the kernel's 16 kB start a 1080p50 relay stopped for
2.5 s (a machine under full load) lost pictures at the source, with 4 MB
none, as from a sender on a real network with more room."""
import os

TCP_WMEM = "/proc/sys/net/ipv4/tcp_wmem"


def roomy_tcp_sends():
    """Raises the namespace's TCP send buffers' start (tests/netns-run's
    namespace only); a no-op elsewhere."""
    if os.environ.get("QRD_IN_NETNS") != "1":
        return
    low, _, high = open(TCP_WMEM).read().split()
    with open(TCP_WMEM, "w") as out:
        out.write("%s %d %d" % (low, 4 << 20, max(int(high), 8 << 20)))
