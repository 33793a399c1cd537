"""The simulated codec processor (sim/codec, codec-processor) against a host
played by the test: it connects to the pcode link from the codec's address
and publishes its status memory, serves "hiProxy" and "loProxy" only once
set-device pcodes and the apply pcode have turned them on (ffprobe reads
them), reports them in bytes 67 and 163, drops bad pcodes with a line, and
restarts when the hardware model's GPIO 45 is pulsed."""
import socket
import struct
import subprocess

import pytest

from conftest import BIN, HardwareModel, LogFile, end_process, recv_exact, wait_until

HOST = "127.0.0.1"
CODEC = "127.0.0.2"
PEER_SIZE = 384


def set_device(sub_id, value):
    return bytes([10, 1, 0, 12, 0, 0, 0xEE]) + struct.pack(">HI", sub_id, value) + bytes(3)


APPLY = bytes([10, 3, 0, 0])


class Host:
    """The host's end of the pcode link: accepts the codec, reads its
    publications, sends pcodes."""

    def __init__(self):
        self.listener = socket.create_server((HOST, 5113), reuse_port=False)
        self.listener.settimeout(30)
        self.link = None

    def accept(self):
        self.link, peer = self.listener.accept()
        self.link.settimeout(15)
        assert peer[0] == CODEC
        assert struct.unpack(">I", recv_exact(self.link, 4))[0] == PEER_SIZE

    def publication(self):
        """The memory of the next publication (whole-memory chunks)."""
        memory = bytearray(PEER_SIZE)
        while True:
            length, offset = struct.unpack(">II", recv_exact(self.link, 8))
            if length == 0:
                return memory
            memory[offset:offset + length] = recv_exact(self.link, length)

    def send(self, *pcodes):
        for pcode in pcodes:
            self.link.sendall(pcode)

    def close(self):
        for s in (self.link, self.listener):
            if s:
                s.close()


def streams(memory):
    return memory[67], struct.unpack(">I", memory[68:72])[0], memory[163], struct.unpack(">I", memory[164:168])[0]


def described(name):
    """The RTSP status of a DESCRIBE of the codec's stream `name`."""
    with socket.create_connection((CODEC, 554), timeout=10) as s:
        s.sendall(("DESCRIBE rtsp://%s/%s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
                   % (CODEC, name)).encode())
        return int(s.recv(4096).split(b" ", 2)[1])


def probe(name):
    out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", "rtsp://%s/%s" % (CODEC, name)], capture_output=True, text=True,
                         timeout=60)
    return sorted(out.stdout.split())


@pytest.fixture
def codec(tmp_path, media):
    model = HardwareModel(tmp_path / "hwmodel.sock")
    host = Host()
    log = open(tmp_path / "codec.log", "w+")
    process = subprocess.Popen([str(BIN / "codec-processor"), "-m", str(media), "-H", HOST, "-b", "300",
                                "-r", "3000000", "-R", "1500000"], stdout=log, stderr=subprocess.STDOUT,
                               env={"QRD_HWMODEL": model.socket, "QRD_TIME_SCALE": "10", "PATH": "/usr/bin:/bin"})

    def output():
        log.seek(0)
        return log.read()

    yield host, model, process, output
    end_process(process, process.terminate, 30, "codec-processor", LogFile(tmp_path / "codec.log"))
    host.close()
    model.stop()
    assert "codec: stopped" in output()


def test_pcodes_turn_the_streams_on_and_off_and_bad_pcodes_are_dropped(codec):
    host, _, _, output = codec
    host.accept()
    assert streams(host.publication()) == (0, 3000000, 0, 1500000)
    assert described("hiProxy") == 404 and described("loProxy") == 404
    # A profile alone changes nothing until it is applied.
    host.send(set_device(274, 2), set_device(275, 4))
    wait_until(lambda: "set-device 275 = 4" in output(), 10, "the profiles")
    assert described("hiProxy") == 404
    host.send(APPLY)
    assert streams(host.publication()) == (1, 3000000, 0, 1500000)
    assert described("hiProxy") == 200 and described("loProxy") == 404
    assert probe("hiProxy") == ["aac", "h264"]
    # Bad and unknown pcodes are reported and dropped; the link stays.
    host.send(bytes([10, 1, 0, 2, 1, 2]), bytes([20, 7, 0, 1, 9]), set_device(274, 4), set_device(275, 0), APPLY)
    assert streams(host.publication())[::2] == (0, 1)
    assert "codec: dropped a set-device pcode with 2 payload bytes (12 expected)" in output()
    assert "codec: ignored pcode 20/7 (1 payload bytes)" in output()
    wait_until(lambda: described("hiProxy") == 404, 10, "hiProxy to go")
    assert described("loProxy") == 200


def test_a_pulse_of_gpio_45_restarts_the_codec_with_its_streams_off(codec):
    host, model, _, output = codec
    host.accept()
    host.publication()
    host.send(set_device(274, 1), APPLY)
    assert streams(host.publication())[0] == 1
    assert model.ctl("gpio", "set", "45", "0").returncode == 0
    # Held in reset: the link and the RTSP server are gone.
    assert host.link.recv(1) == b""
    wait_until(lambda: "codec: held in reset (GPIO 45 low)" in output(), 10, "the reset")
    with pytest.raises(OSError):
        described("hiProxy")
    assert model.ctl("gpio", "set", "45", "1").returncode == 0
    host.link.close()
    host.accept()
    assert streams(host.publication())[::2] == (0, 0)
    assert described("hiProxy") == 404
    host.send(set_device(274, 1), APPLY)
    assert streams(host.publication())[0] == 1
    assert described("hiProxy") == 200
    assert "codec: out of reset (GPIO 45 high), booting" in output()


ECHO = 290


@pytest.mark.parametrize("change, restarts", [
    ((set_device(0, 7),), True),                    # a new video format
    ((set_device(1, 2),), True),                    # a new audio format
    ((set_device(274, 2), APPLY), True),            # a new profile of a stream that stays on
    ((set_device(0, 4),), False),                   # the video format it has
    ((set_device(274, 1), APPLY), False),           # the profile it has
])
def test_a_stream_that_is_on_restarts_on_a_real_change_until_its_relay_stopped(codec, change, restarts):
    host, _, _, output = codec
    host.accept()
    host.publication()
    host.send(set_device(0, 4), set_device(1, 1), set_device(274, 1), APPLY)
    assert streams(host.publication())[0] == 1
    host.send(set_device(ECHO, 2))  # the host's relay runs
    host.send(*change)
    if not restarts:
        host.send(set_device(ECHO, 2), APPLY)  # an apply publishes: the stream is still on
        assert streams(host.publication())[0] == 1
        assert "restart for" not in output()
        return
    assert streams(host.publication())[0] == 0  # off at once
    host.send(set_device(ECHO, 2))  # the relay still runs: the stream stays off
    host.send(set_device(ECHO, 0))  # the relay stopped: on again
    assert streams(host.publication())[0] == 1
    assert described("hiProxy") == 200
    assert "codec: hiProxy on again" in output()


def test_a_restart_the_host_does_not_answer_ends_by_itself(codec):
    host, _, _, output = codec
    host.accept()
    host.publication()
    host.send(set_device(0, 4), set_device(274, 1), APPLY)
    assert streams(host.publication())[0] == 1
    host.send(set_device(1, 3))
    assert streams(host.publication())[0] == 0
    # No echo: back after the codec's limit (3 s, here scaled to 0.3 s).
    assert streams(host.publication())[0] == 1
