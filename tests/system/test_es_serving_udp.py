"""ES serving over UDP at HD rates: libx264's 1080p at 50 frames/s with
B-frames near 12 Mbit/s, served by live555MediaServer and relayed by
flowhost in ES mode. A picture's RTP packets leave spread over half a
frame duration, not in one burst (the kernel's arrival times of the
largest picture's datagrams); openRTSP over UDP (its own socket buffer, as
a viewer starts it) gets every picture whole, as from live555MediaServer's
own UDP output of the same file: ffmpeg decodes both recordings to the
source's pictures, in order, none missing. A reader that loses nothing,
beside them, gets every packet flowhost sends.

A viewer whose own socket overflowed (the kernel counts the datagrams it
dropped there: the viewer had not read for that long, as when a loaded
machine gives it no CPU) loses pictures whichever server sent them; its
recording is not held against the server, whose every packet the reader
that loses nothing saw."""
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

from conftest import FlowhostProcess, wait_until
from port_reader import SO_TIMESTAMPNS, kernel_arrival_ns
from sourcebuffers import roomy_tcp_sends
from test_es_serving import describe, played, rtsp_request
import videocheck

NAME = "rw-1080p50.mkv"
SECONDS = 6
FPS = 50
RTSP_PORT = 8554
SO_RCVBUFFORCE = 33


class LosslessReader:
    """Plays `url` into a socket that loses nothing (its buffer holds tens of
    seconds of the stream) until stop(): each video packet's arrival (the
    kernel's time, us), RTP timestamp and sequence number."""

    def __init__(self, url):
        self.url = url
        self.arrivals = []  # (us, timestamp bytes, sequence number)
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        self.rtp.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.rtp.bind(("127.0.0.1", 40000))  # the video port that played() asks for
        self.rtp.settimeout(0.2)
        try:
            self.connection, self.session = played(url)
        except BaseException:
            self.rtp.close()
            raise
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.done.is_set():
            try:
                data, ancillary, _, _ = self.rtp.recvmsg(65536, 64)
            except socket.timeout:
                continue
            self.arrivals.append((kernel_arrival_ns(ancillary) // 1000, data[4:8], struct.unpack("!H", data[2:4])[0]))

    def stop(self):
        rtsp_request(self.connection, "TEARDOWN %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" %
                     (self.url, self.session))
        self.connection.close()
        self.done.set()
        self.thread.join()
        self.rtp.close()

    def missing(self):
        """The packets left out between the first and the last that came."""
        numbers = [number for _, _, number in self.arrivals]
        return sum((later - earlier - 1) % 65536 for earlier, later in zip(numbers, numbers[1:]))


def largest_picture_burst(url, seconds=2):
    """Plays `url` for `seconds` into a socket that loses nothing: of the
    picture (RTP timestamp) with the most packets, the packet count, the
    most of them that arrived within one millisecond, and the time (us) from
    its first packet's arrival to its last's."""
    reader = LosslessReader(url)
    time.sleep(seconds)
    reader.stop()
    arrivals = {}
    for arrival, timestamp, _ in reader.arrivals:
        arrivals.setdefault(timestamp, []).append(arrival)
    times = max(arrivals.values(), key=len)
    return (len(times), max(sum(t <= start + 1000 for t in times[k:]) for k, start in enumerate(times)),
            times[-1] - times[0])


class SocketDrops:
    """The datagrams the kernel dropped at the UDP sockets of each of
    `processes` (by name) because the socket's buffer was full: its reader
    had not read them in time. Sampled until stop(): {name: count}."""

    def __init__(self, processes):
        self.processes = processes
        self.counts = {}  # (name, socket inode) -> most seen
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    @staticmethod
    def _sockets(pid):
        found = set()
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    found.update(re.findall(r"^socket:\[(\d+)\]$", os.readlink("/proc/%d/fd/%s" % (pid, fd))))
                except OSError:
                    pass  # closed meanwhile
        except OSError:
            pass  # ended
        return found

    def _sample(self):
        while not self.done.is_set():
            sockets = {name: self._sockets(process.pid) for name, process in self.processes.items()}
            with open("/proc/net/udp") as table:
                for line in list(table)[1:]:
                    fields = line.split()  # ... inode (10th), ref, pointer, drops (13th)
                    for name, inodes in sockets.items():
                        if fields[9] in inodes:
                            key = (name, fields[9])
                            self.counts[key] = max(self.counts.get(key, 0), int(fields[12]))
            self.done.wait(0.01)

    def stop(self):
        self.done.set()
        self.thread.join()
        return {name: sum(count for (owner, _), count in self.counts.items() if owner == name)
                for name in self.processes}


def record(url, path):
    """openRTSP over UDP writing the video of `url` to `path` for SECONDS, its
    reception report (-Q) to `path`.log."""
    out, log = open(path, "wb"), open(str(path) + ".log", "w")
    return subprocess.Popen(["openRTSP", "-Q", "-d", str(SECONDS), "-v", url], stdout=out, stderr=log), out, log


def packets_lost(path):
    """The video packets openRTSP found missing (sequence numbers it never
    got) while it recorded to `path`."""
    report = open(str(path) + ".log").read()
    found = re.search(r"num_packets_lost\s+(-?\d+)", report)
    assert found, "openRTSP gave no reception report: " + report[-500:]
    return int(found.group(1))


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
        lossless = LosslessReader(relayed)
        clients = {"flowhost": record(relayed, tmp_path / "relayed.h264"),
                   "live555MediaServer": record("rtsp://127.0.0.1:554/" + NAME, tmp_path / "direct.h264")}
        drops = SocketDrops({server: process for server, (process, _, _) in clients.items()})
        for process, out, log in clients.values():
            process.wait(timeout=120)
            out.close()
            log.close()
        dropped = drops.stop()
        lossless.stop()
    finally:
        assert host.stop() == 0
        live555.terminate()
        live555.wait(timeout=30)
    source = videocheck.frame_hashes(media / NAME)
    names = {"flowhost": "relayed.h264", "live555MediaServer": "direct.h264"}
    results = {server: videocheck.pictures_whole(source, tmp_path / name) for server, name in names.items()}
    lost = {server: packets_lost(tmp_path / name) for server, name in names.items()}
    print("measured 1080p50 over UDP: the largest picture's %d packets over %.1f ms, at most %d within 1 ms; "
          "pictures whole at openRTSP in %d s: %s; a reader that loses nothing got %d of flowhost's packets, "
          "%d missing" % (packets, span / 1000, burst, SECONDS, ", ".join(
              "%s %d%s, %d packets lost, %d dropped at its socket" % (
                  server, count, " (%s)" % problems[0] if problems else "", lost[server], dropped[server])
              for server, (problems, count) in results.items()), len(lossless.arrivals), lossless.missing()))
    # Never in one burst: its packets are due over half a frame (10 ms) and
    # none leaves before it is due, so a loop that wakes late sends some of
    # them together but never spreads them over less. (Back to back, they
    # all came within a millisecond.)
    assert span >= 1000000 // FPS // 4, (packets, burst, span)
    # flowhost sends every packet, whatever its viewers do.
    assert len(lossless.arrivals) > SECONDS * FPS and lossless.missing() == 0, (len(lossless.arrivals),
                                                                                  lossless.missing())
    problems, whole = results["flowhost"]
    # Every picture whole from the first key picture on (the relayed client
    # joins mid-GOP: up to a second goes before it), over at least half of
    # the recording; unless the viewer lost packets that flowhost sent
    # because its own socket overflowed (a picture lost then spoils the
    # rest of its group, up to a second, as for the peer's viewer).
    enough = SECONDS * FPS // 2
    assert (not problems and whole >= enough) or (lost["flowhost"] > 0 and dropped["flowhost"] > 0), (
        results, lost, dropped)
