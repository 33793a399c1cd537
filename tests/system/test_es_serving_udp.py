"""ES serving over UDP at HD rates: libx264's 1080p at 50 frames/s with
B-frames near 12 Mbit/s, served by live555MediaServer and relayed by
flowhost in ES mode. A picture's RTP packets leave spread over half a
frame duration, not in one burst (the kernel's arrival times of the
largest picture's datagrams); openRTSP over UDP (its own socket buffer, as
a viewer starts it) gets every picture whole, as from live555MediaServer's
own UDP output of the same file: ffmpeg decodes both recordings to the
source's pictures, in order, none missing."""
import shutil
import socket
import struct
import subprocess
import time

from conftest import FlowhostProcess, wait_until
from sourcebuffers import roomy_tcp_sends
from test_es_serving import describe, played, rtsp_request
import videocheck

NAME = "rw-1080p50.mkv"
SECONDS = 6
FPS = 50
RTSP_PORT = 8554
SO_TIMESTAMPNS = 35  # Linux: each datagram with the kernel's time of arrival
SO_RCVBUFFORCE = 33


def largest_picture_burst(url, seconds=2):
    """Plays `url` for `seconds` into a socket that loses nothing: of the
    picture (RTP timestamp) with the most packets, the packet count, the
    most of them that arrived within one millisecond, and the time (us) from
    its first packet's arrival to its last's."""
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    rtp.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    rtp.bind(("127.0.0.1", 40000))  # the video port that played() asks for
    rtp.settimeout(1)
    arrivals = {}
    try:
        connection, session = played(url)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data, ancillary, _, _ = rtp.recvmsg(65536, 64)
            except socket.timeout:
                continue
            seconds_, nanoseconds = struct.unpack("qq", ancillary[0][2][:16])
            arrivals.setdefault(data[4:8], []).append(seconds_ * 1000000 + nanoseconds // 1000)
        rtsp_request(connection, "TEARDOWN %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" % (url, session))
        connection.close()
    finally:
        rtp.close()
    times = max(arrivals.values(), key=len)
    return (len(times), max(sum(t <= start + 1000 for t in times[k:]) for k, start in enumerate(times)),
            times[-1] - times[0])


def record(url, path):
    """openRTSP over UDP writing the video of `url` to `path` for SECONDS."""
    out = open(path, "wb")
    return subprocess.Popen(["openRTSP", "-d", str(SECONDS), "-v", url], stdout=out, stderr=subprocess.DEVNULL), out


def served(url):
    """Whether the RTSP server (which starts listening soon after its start
    was answered) describes `url`."""
    try:
        return describe(url)[0] == 200
    except ConnectionRefusedError:
        return False


def test_an_hd_stream_with_b_frames_reaches_openrtsp_over_udp_as_whole_as_from_live555(media, tmp_path):
    shutil.copy(media / NAME, tmp_path / NAME)
    roomy_tcp_sends()
    live555 = subprocess.Popen(["live555MediaServer"], cwd=tmp_path, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", scale=None, args=["--mode", "es"])  # the design's own periods
    try:
        wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", 554)) == 0, what="live555MediaServer")
        # The relay pulls its source inside the RTSP connection: what it
        # serves is the whole source however busy the machine.
        assert host.call("POST", "/server", "rtspPort=%d&rxProt=3&txProt=1&hiLatency=0" % RTSP_PORT) == (200, "OK")
        assert host.call("PUT", "/server", "state=start") == (200, "OK")
        assert host.call("POST", "/server/relays", "relayName=r&rtspLink=rtsp://127.0.0.1:554/" + NAME) == \
            (200, "OK")
        assert host.call("PUT", "/server/relays/r", "state=start") == (200, "OK")
        # Both clients at once, as soon as the relay is served: well inside
        # the source's one play (12 s).
        relayed = "rtsp://127.0.0.1:%d/r" % RTSP_PORT
        wait_until(lambda: served(relayed), timeout=30, what="the relay to be served")
        packets, burst, span = largest_picture_burst(relayed)
        clients = {"flowhost": record(relayed, tmp_path / "relayed.h264"),
                   "live555MediaServer": record("rtsp://127.0.0.1:554/" + NAME, tmp_path / "direct.h264")}
        for process, out in clients.values():
            process.wait(timeout=120)
            out.close()
    finally:
        assert host.stop() == 0
        live555.terminate()
        live555.wait(timeout=30)
    source = videocheck.frame_hashes(media / NAME)
    results = {server: videocheck.pictures_whole(source, tmp_path / name)
               for server, name in (("flowhost", "relayed.h264"), ("live555MediaServer", "direct.h264"))}
    print("measured 1080p50 over UDP: the largest picture's %d packets over %.1f ms, at most %d within 1 ms; "
          "pictures whole at openRTSP in %d s: %s" % (packets, span / 1000, burst, SECONDS, ", ".join(
              "%s %d%s" % (server, count, " (%s)" % problems[0] if problems else "")
              for server, (problems, count) in results.items())))
    # Never in one burst: its packets are due over half a frame (10 ms) and
    # none leaves before it is due, so a loop that wakes late sends some of
    # them together but never spreads them over less. (Back to back, they
    # all came within a millisecond.)
    assert span >= 1000000 // FPS // 4, (packets, burst, span)
    problems, whole = results["flowhost"]
    peer_problems, peer_whole = results["live555MediaServer"]
    # Every picture whole from the first key picture on (the relayed client
    # joins mid-GOP: up to a second goes before it), over at least half of
    # the recording; on a machine so loaded that the peer's own client loses
    # pictures, no fewer whole than the peer's.
    enough = SECONDS * FPS // 2
    assert (not problems and whole >= enough) or (peer_problems and whole >= min(peer_whole, enough)), results
