"""flowhost's TS relays against a source nobody here wrote: live555MediaServer
serving a Matroska file (H.264 + AAC). Relays made through the HTTP interface
send UDP/TS in mux modes 0, 1 and 2 that ffmpeg decodes without errors, in
whole TS packets, to a second destination the same, to a multicast group
with TTL 128; a source without video never streams."""
import functools
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import SOURCE_DIR, FlowhostProcess, wait_until
from lanes import Plan
from sourcebuffers import roomy_tcp_sends

sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
import tscheck  # noqa: E402

SERVER = "rtspPort=8554&rxProt=3&txProt=1&hiLatency=0"  # RTP inside RTSP: no loss on a loaded machine
CAPTURE_SECONDS = 3
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux's value; Python does not name it


@pytest.fixture(scope="module")
def media_server(media, tmp_path_factory):
    """live555MediaServer on port 554, serving copies of the fixtures."""
    roomy_tcp_sends()
    directory = tmp_path_factory.mktemp("served")
    for name in ["long-h264-aac.mkv", "long-aac.aac"]:
        shutil.copy(media / name, directory / name)
    process = subprocess.Popen(["live555MediaServer"], cwd=directory, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", 554)) == 0, timeout=10, what="live555MediaServer")
    yield "rtsp://127.0.0.1:554/"
    process.terminate()
    process.wait(timeout=10)


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """One flowhost for the file, its server made (UDP/TS output)."""
    root = tmp_path_factory.mktemp("root")
    host = FlowhostProcess(root, scale="5")
    assert host.call("POST", "/server", SERVER) == (200, "OK")
    yield host
    assert host.call("DELETE", "/server") == (200, "OK")
    assert host.stop() == 0


def capture(port, address="127.0.0.1", results=None):
    """Datagrams received on address:port for CAPTURE_SECONDS from the first, in a thread."""
    out = results if results is not None else {}

    def run():
        items, _ = tscheck.capture_udp(address, port, CAPTURE_SECONDS, first_timeout=20)
        out[(address, port)] = items

    thread = threading.Thread(target=run)
    thread.start()
    return thread, out


def relay_state(host, name):
    return host.call("GET", "/server/relays/" + name)[1]


def take_down(host, name):
    assert host.call("PUT", "/server/relays/" + name, "state=stop") == (200, "OK")
    wait_until(lambda: relay_state(host, name) == "RELAY_STATE_IDLE", timeout=20, what=name + " idle")
    assert host.call("DELETE", "/server/relays/" + name) == (200, "OK")
    # The removal is the manager's command: three relays taken down side by
    # side may read IDLE for a moment after the answer.
    wait_until(lambda: relay_state(host, name) == "RELAY_STATE_INVALID", timeout=20, what=name + " removed")


def from_first_key_frame(ts):
    """The transport stream without the video packets before the first access
    unit that carries a sequence parameter set (a relay joins a live source
    mid-GOP, as any receiver does), without those of the last access unit
    (the capture cuts it) and without those of another stream's last PES when
    it is shorter than its length says (the capture cuts it too, and ffmpeg
    hands the decoder what there is of it). Also the count of video packets
    dropped at the start."""
    out, video_pid, keyed, dropped, last_start = [], None, False, 0, None
    others = {}  # PID: [where its last PES starts in out, the bytes it lacks]
    for at in range(0, len(ts) - 187, 188):
        packet = ts[at:at + 188]
        pid = ((packet[1] & 0x1F) << 8) | packet[2]
        control = (packet[3] >> 4) & 3
        payload = packet[5 + packet[4]:] if control == 3 else packet[4:] if control == 1 else b""
        if packet[1] & 0x40 and payload[:4] == b"\x00\x00\x01\xe0":
            video_pid = pid
            keyed = keyed or any(payload[i + 4] & 0x1F == 7 for i in range(len(payload) - 4)
                                 if payload[i:i + 4] == b"\x00\x00\x00\x01")
        if pid == video_pid and not keyed:
            dropped += 1
            continue
        if pid == video_pid and packet[1] & 0x40:
            last_start = len(out)
        elif pid != video_pid and packet[1] & 0x40 and payload[:3] == b"\x00\x00\x01" and len(payload) >= 6:
            others[pid] = [len(out), 6 + ((payload[4] << 8) | payload[5])]  # a length of 0: never short
        if pid in others:
            others[pid][1] -= len(payload)
        out.append(packet)
    cut = {pid: start for pid, (start, lacking) in others.items() if lacking > 0}
    if last_start is not None:
        cut[video_pid] = last_start
    out = [packet for index, packet in enumerate(out)
           if index < cut.get(((packet[1] & 0x1F) << 8) | packet[2], len(out))]
    return b"".join(out), dropped


def decode_errors(path):
    """ffmpeg's complaints while decoding every frame of the file."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "null", "-"], capture_output=True,
                          text=True, timeout=60).stderr


def codecs(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                          str(path)], capture_output=True, text=True, timeout=30).stdout
    return sorted(set(out.split()))  # each stream is listed again under its program


MUX_MODES = [(0, 0), (1, 3000000), (2, 3000000)]


def relay_mode(service, media_server, mode, rate):
    """Relay "mkv<mode>" in `mode` to two destinations, captured from both;
    {mode: [the datagrams' payloads of each destination]}."""
    name = "mkv%d" % mode
    first, second = 5000 + 10 * mode, 5002 + 10 * mode
    assert service.call("POST", "/server/relays", "relayName=%s&rtspLink=%slong-h264-aac.mkv"
                        % (name, media_server)) == (200, "OK")
    assert service.call("PUT", "/server/relays/%s/muxMode" % name, "muxMode=%d&muxRate=%d" % (mode, rate)) == \
        (200, "OK")
    for port in (first, second):
        assert service.call("POST", "/server/relays/%s/destinationIPs" % name,
                            "multicastAddr=127.0.0.1&multicastPort=%d" % port) == (200, "OK")
    threads = [capture(port) for port in (first, second)]
    assert service.call("PUT", "/server/relays/" + name, "state=start") == (200, "OK")
    for thread, _ in threads:
        thread.join()
    wait_until(lambda: relay_state(service, name) == "RELAY_STATE_STREAMING", timeout=15, what=name + " streaming")
    streams = [out[("127.0.0.1", port)] for (_, out), port in zip(threads, (first, second))]
    take_down(service, name)
    return {mode: [[item[2] for item in items] for items in streams]}


@pytest.fixture(scope="module")
def relayed(service, media_server):
    """The three mux modes' relays side by side."""
    plan = Plan()
    for mode, rate in MUX_MODES:
        plan.lane([([mode], functools.partial(relay_mode, service, media_server, mode, rate))])
    yield plan
    plan.join()


@pytest.mark.parametrize("mode", [mode for mode, _ in MUX_MODES])
def test_relays_the_foreign_source_in_every_mux_mode(relayed, tmp_path, mode):
    payloads = relayed.result(mode)
    for datagrams in payloads:
        sizes = {len(data) for data in datagrams}
        assert sizes and all(size % 188 == 0 and size <= 1450 for size in sizes), sizes
    # Both destinations are fed by one socket: the same datagrams, in order.
    common = min(len(p) for p in payloads) - 20
    assert common > 50 and payloads[0][:common] == payloads[1][:common]
    path = tmp_path / ("mode%d.ts" % mode)
    stream, dropped = from_first_key_frame(b"".join(payloads[0]))
    assert dropped < len(stream) // 188 // 2  # at most the first GOP of the capture
    path.write_bytes(stream)
    assert codecs(path) == ["aac", "h264"]
    assert decode_errors(path) == ""
    assert tscheck.main([str(path), "--expect-no-cc-errors"], out=open(os.devnull, "w")) == 0


def test_sends_to_a_multicast_group_with_ttl_128(service, media_server):
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
    subprocess.run(["ip", "route", "replace", "239.0.0.0/8", "dev", "lo"], check=True)
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    receiver.bind(("239.1.2.3", 5100))
    receiver.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        struct.pack("4s4s", socket.inet_aton("239.1.2.3"), socket.inet_aton("127.0.0.1")))
    receiver.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    receiver.settimeout(20)
    assert service.call("POST", "/server/relays", "relayName=group&rtspLink=%slong-h264-aac.mkv"
                        % media_server) == (200, "OK")
    assert service.call("POST", "/server/relays/group/destinationIPs",
                        "multicastAddr=239.1.2.3&multicastPort=5100") == (200, "OK")
    assert service.call("PUT", "/server/relays/group", "state=start") == (200, "OK")
    ttls = set()
    for _ in range(20):
        data, ancillary, _, _ = receiver.recvmsg(2048, socket.CMSG_SPACE(4))
        assert len(data) % 188 == 0
        ttls |= {struct.unpack("i", value[:4])[0] for level, kind, value in ancillary
                 if level == socket.IPPROTO_IP and kind == socket.IP_TTL}
    receiver.close()
    assert ttls == {128}
    take_down(service, "group")


def test_a_source_without_video_never_streams(service, media_server):
    assert service.call("POST", "/server/relays", "relayName=novideo&rtspLink=%slong-aac.aac"
                        % media_server) == (200, "OK")
    assert service.call("PUT", "/server/relays/novideo", "state=start") == (200, "OK")
    wait_until(lambda: service.log().count("SESSION[novideo] Invalid config") >= 2, timeout=20,
               what="two refused connections")
    assert "SESSION[novideo] Missing input video stream, invalid connection, closing" in service.log()
    assert relay_state(service, "novideo") in ("RELAY_STATE_IDLE", "RELAY_STATE_CANCEL")
    take_down(service, "novideo")


def test_an_es_relay_of_a_source_without_video_is_refused_again_and_again(media_server, tmp_path):
    # The ES relay refuses the connection from within its completion, while
    # the client still waits for the SETUP answers: flowhost must go on.
    # (The module's TS flowhost holds the usual HTTP port.)
    host = FlowhostProcess(tmp_path, http_port=8889, scale="5", args=["--mode", "es"])
    try:
        assert host.call("POST", "/server", "rtspPort=6970&rxProt=2&txProt=1&hiLatency=0") == (200, "OK")
        assert host.call("PUT", "/server", "state=start") == (200, "OK")
        assert host.call("POST", "/server/relays", "relayName=novideo&rtspLink=%slong-aac.aac"
                         % media_server) == (200, "OK")
        assert host.call("PUT", "/server/relays/novideo", "state=start") == (200, "OK")
        wait_until(lambda: host.log().count("SESSION[novideo] Missing input video stream, invalid connection, "
                                            "closing") >= 2 or host.process.poll() is not None,
                   timeout=30, what="two refused connections")
        assert host.process.poll() is None, host.log()[-3000:]
        assert host.call("GET", "/server/relays/novideo")[1] != "RELAY_STATE_STREAMING"
        assert host.call("DELETE", "/server/relays/novideo") == (200, "OK")
    finally:
        assert host.stop() == 0, host.log()[-3000:]
