"""The platform services of qrd6294-firmware as a whole: the hardware model's
register images and lines as the probes read them, the frame parameters and
alarms the frame controller then sees (frame link on TCP 5100), the codec
jobs they cause on the pcode link, the status LED on GPIO 20/21, and the
Ethernet monitor on the interface "wan", here one end of a veth pair made in
this file's own network namespace. The simulated card of ./card run last."""
import re
import struct
import subprocess
import time
import uuid

import pytest

from conftest import BIN, HardwareModel, boot_environment, run_card, stop_card, wait_until
from framepeer import CONTROLLER, NOTIFY, Card
from test_codec_control import Codec, Fake

# Sub ids of the set-device pcodes the platform's changes cause.
VIDEO_FORMAT, AUDIO_FORMAT, INPUT_MODE, TEST_ENABLE = 0, 1, 272, 285


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=True).stdout


@pytest.fixture
def network():
    """ "wan" and its peer "wan-peer", up, in this file's namespace."""
    subprocess.run(["ip", "link", "add", "wan", "type", "veth", "peer", "name", "wan-peer"], check=True)
    ip("link", "set", "wan", "up")
    ip("link", "set", "wan-peer", "up")
    yield
    subprocess.run(["ip", "link", "del", "wan"], capture_output=True)


class Platform:
    """The hardware model, the firmware on it, and the frame controller in
    link state 3 (notifications on)."""

    def __init__(self, root):
        self.model = HardwareModel("@qrd-platform-test-" + uuid.uuid4().hex)
        self.card = Card(root, env={"QRD_HWMODEL": self.model.socket}).start()
        self.peer = self.card.connect()
        self.peer.next()  # identity
        assert self.peer.command(12, b"\x03") == ("ACK", None)
        self.seen = []

    def ctl(self, *command):
        done = self.model.ctl(*command)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    def _frame(self, timeout):
        """The next frame; every notification is also kept in `seen`."""
        f = self.peer.next(timeout)
        if f is not None and f.destination == NOTIFY:
            self.seen.append(f)
        return f

    def value(self, parameter, argument=b""):
        """The card's reply to a GET (not a notification of the same id)."""
        self.peer.send(parameter - 1, argument)
        deadline = time.monotonic() + 5
        acknowledged = False
        while True:
            f = self._frame(max(deadline - time.monotonic(), 0))
            assert f is not None, "no reply %d" % parameter
            if f.command in (0, 1) and f.destination == CONTROLLER:
                assert f.command == 0, "NAK %s to GET %d" % (f.payload.hex(), parameter - 1)
                acknowledged = True
            elif f.command == parameter and f.destination == CONTROLLER and acknowledged:
                return f.payload

    def notified(self, command, payload=None, timeout=10):
        """The oldest notification of `command` (with that payload, when
        given) not taken yet, waiting for it when none came so far."""
        deadline = time.monotonic() + timeout
        while True:
            for i, f in enumerate(self.seen):
                if f.command == command and (payload is None or f.payload == payload):
                    del self.seen[i]
                    return f.payload
            left = deadline - time.monotonic()
            assert self._frame(max(left, 0)) is not None or left > 0, \
                "no notification %d %s" % (command, payload.hex() if payload else "")

    def alarms(self):
        return self.value(4135)

    def led(self):
        """The LED's lines as the model holds them: (GPIO 20, GPIO 21)."""
        return int(self.ctl("gpio", "get", "20")), int(self.ctl("gpio", "get", "21"))

    def stop(self):
        try:
            assert self.card.firmware.stop() == 0, self.card.log()
        finally:
            self.model.stop(timeout=20)


@pytest.fixture
def platform(card_root, network):
    started = Platform(card_root)
    yield started
    started.stop()


def test_probe_decoders_publish_the_models_register_images(platform):
    p = platform
    # A 3G signal of level B on 1080p50 (FORMAT 24, MODE 2).
    p.ctl("video", "mode", "2")
    p.ctl("video", "level", "b")
    p.ctl("video", "lock", "24")
    p.notified(4147, bytes([0x98, 0x06]))  # integer rate (bit 1), level index 1 (bits 2-7)
    assert p.value(4147) == bytes([0x98, 0x06])
    p.ctl("video", "rate", "1001")
    p.notified(4147, bytes([0x98, 0x04]))

    p.ctl("audio", "groups", "5")
    wait_until(lambda: p.value(4228)[0] == 5, 10, "audio groups 1 and 3")
    p.ctl("audio", "type", "0", "0x1C04")
    wait_until(lambda: p.value(4228)[2] == 0xE4, 10, "channel 0: bit 2, data type 28")

    # SD 625: AFD 5 and WSS 4 give indices 24 and 2; no VLI.
    p.ctl("video", "lock", "16")
    p.ctl("ar", "vli", "none")
    p.ctl("ar", "afd", "5")
    p.ctl("ar", "wss", "4")
    p.notified(4595, bytes([0x80 | 24, 0x00, 0x80 | 2]))
    p.ctl("timecode", "vitc")
    p.notified(4602, b"\x01")
    p.ctl("teletext", "0x0A33")
    p.notified(4597, bytes([0x01, 0x3D]))

    # Dolby metadata in the video's ancillary data: configuration 11 (5.1),
    # program 1 with acmod 7 and dialnorm 24, which now sets the downmix gain
    # (after none: the model's source carries metadata from power-on).
    p.ctl("dolby", "clear")
    wait_until(lambda: p.value(4852) != b"\x03", 10, "the metadata gone")
    p.ctl("dolby", "example", "24")
    p.ctl("dolby", "valid", "vid")
    p.notified(4852, b"\x03")
    p.notified(4857, bytes([11, 1]))
    program = p.value(4860, b"\x00")
    assert (program[0], program[1 + 2], program[1 + 7]) == (0, 7, 24)
    wait_until(lambda: p.ctl("reg", "get", "fpga", "0x281c") == "1c96\n", 10, "gain word 7318 (-7 dB)")


# Severities: alarms 0-3 flashing red (3); 4-6 red (2), 7 yellow (1); 8
# yellow, 9 red; 13 red. Reports: alarms 3 and 7.
LEVELS = bytes([0xFF, 0x6A, 0x09, 0x08, 0, 0, 0, 0])
REPORTS = bytes([0x88, 0, 0, 0])
GREEN, YELLOW, RED = (0, 1), (1, 1), (1, 0)


def alarm_bits(*alarms):
    word = 0
    for a in alarms:
        word |= 1 << a
    return word.to_bytes(4, "little")


INPUT_LOST = (16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27)


def test_alarms_follow_the_conditions_with_their_severities_led_and_report(platform):
    p = platform
    assert p.peer.command(4130, LEVELS) == ("ACK", None)
    assert p.peer.command(4133, REPORTS) == ("ACK", None)
    # A healthy input: ancillary data, time code, teletext, metadata present.
    for command in (("ar", "afd", "8"), ("ar", "vli", "8"), ("ar", "wss", "8"), ("timecode", "both"),
                    ("teletext", "0x0A00"), ("dolby", "example"), ("dolby", "valid", "vid"), ("video", "lock", "4")):
        p.ctl(*command)
    wait_until(lambda: p.alarms() == alarm_bits(), 15, "no alarm")
    wait_until(lambda: p.led() == GREEN, 5, "green")

    cases = [
        ("the source is gone (electrical)", [("video", "unlock")], (4, 6) + INPUT_LOST, RED, None),
        ("back", [("video", "lock", "4")], (), GREEN, None),
        ("network link down", [("link", "down")], (28,), GREEN, None),
        ("up", [("link", "up")], (), GREEN, None),
        ("optical selected", [], (), GREEN, None),
        ("optical: loss of signal", [("sfp", "set", "los", "1")], (5, 7) + INPUT_LOST, RED, 1),
        ("optical: signal back", [("sfp", "set", "los", "0")], (), GREEN, 0),
        ("SFP receiver power alarm", [("sfp", "set", "alarm", "0", "0x80")], (9,), RED, None),
        ("SFP temperature warning", [("sfp", "set", "alarm", "0", "0"), ("sfp", "set", "warning", "0x80", "0")],
         (12,), GREEN, None),
    ]
    for what, commands, active, colour, report in cases:
        if what == "optical selected":
            assert p.peer.command(4624, b"\x01\x00") == ("ACK", None)
        for command in commands:
            p.ctl(*command)
        wait_until(lambda: p.alarms() == alarm_bits(*active), 15, what + ": " + alarm_bits(*active).hex())
        wait_until(lambda: p.led() == colour, 5, what + ": LED " + str(colour))
        if report is not None:
            p.notified(7, bytes([report]))

    # The module pulled while the optical input is selected: the electrical
    # input takes over, and the optical rear without a module is reported.
    p.ctl("sfp", "set", "warning", "0", "0")
    p.ctl("sfp", "remove")
    p.notified(4623, b"\x00\x00")
    wait_until(lambda: p.alarms() == alarm_bits(3), 15, "no SFP")
    p.notified(7, b"\x01")
    # Severity 3 blinks red.
    p.ctl("gpio", "log", "clear")
    time.sleep(0.5)
    reds = [line.split()[2] for line in p.ctl("gpio", "log", "20").splitlines()]
    assert reds.count("1") >= 2 and reds.count("0") >= 2, reds

    # Devices that stop answering: the input counts as lost, and the log says why.
    p.ctl("stall", "on")
    try:
        wait_until(lambda: p.alarms()[0] & 0x40, 15, "electrical no lock while nothing answers")
        assert "alarms: the FPGA's video status has not been read for" in p.card.log()
    finally:
        p.ctl("stall", "off")
    wait_until(lambda: not p.alarms()[0] & 0x40, 15, "read again")
    assert "alarms: the FPGA's video status is read again" in p.card.log()


def read_pcodes(sock, until, seconds=20):
    """The pcodes the codec receives until one of them is `until` (or
    `seconds` pass): (sub id, value) of each set-device pcode, "Apply" for
    the apply pcode."""
    sock.settimeout(0.2)
    data = b""
    out = []
    deadline = time.monotonic() + seconds
    while until not in out and time.monotonic() < deadline:
        try:
            part = sock.recv(4096)
        except OSError:
            continue
        if not part:
            break
        data += part
        while len(data) >= 4 and len(data) >= 4 + struct.unpack(">H", data[2:4])[0]:
            length = struct.unpack(">H", data[2:4])[0]
            pcode, data = data[:4 + length], data[4 + length:]
            if pcode[:2] == b"\x0a\x03":
                out.append("Apply")
            elif pcode[:2] == b"\x0a\x01" and length == 12:
                out.append(struct.unpack(">HI", pcode[7:13]))
    return out


def test_format_audio_and_test_pattern_changes_reach_the_codec_as_jobs(card_root, network):
    fake = Fake(card_root)
    fake.script({"pid": 1000})
    fake.start()
    p = Platform(card_root)
    try:
        codec = Codec(bytearray(384))
        first = read_pcodes(codec.socket, (VIDEO_FORMAT, 4))  # the full configuration ends with it
        assert (VIDEO_FORMAT, 4) in first, first

        p.ctl("video", "lock", "17")  # 30 video probes (1 s) later: "VidFmt" and the profiles
        later = read_pcodes(codec.socket, (VIDEO_FORMAT, 17))
        assert (VIDEO_FORMAT, 17) in later, later
        p.ctl("audio", "type", "0", "0x1C04")  # the selected left channel: AC-3 family 28
        later = read_pcodes(codec.socket, (AUDIO_FORMAT, 2))
        assert (AUDIO_FORMAT, 2) in later, later

        # A test pattern SET reaches "InMode" and "TestEna".
        assert p.peer.command(4354, b"\x01") == ("ACK", None)
        pattern = read_pcodes(codec.socket, (TEST_ENABLE, 1))
        assert pattern.index((INPUT_MODE, 3)) < pattern.index((TEST_ENABLE, 1)), pattern
        assert p.value(4353) == b"\x01"
        assert p.ctl("reg", "get", "fpga", "0x1840") == "0038\n"
        codec.close()
    finally:
        p.stop()
        fake.stop()


def test_ethernet_follows_the_veth_and_the_card_command_sets_its_address(platform):
    p = platform
    wait_until(lambda: p.value(4138) == b"\x01", 10, "link up (10000 Mb/s full duplex)")
    p.ctl("link", "down")
    p.notified(4138, b"\x00")
    p.ctl("link", "up")
    p.notified(4138, b"\x01")

    assert p.peer.command(70, bytes([10, 1, 2, 3, 255, 255, 255, 0, 10, 1, 2, 1])) == ("ACK", None)
    p.notified(69)
    wait_until(lambda: "inet 10.1.2.3/24" in ip("-4", "addr", "show", "dev", "wan"), 10, "the address on wan")
    wait_until(lambda: "default via 10.1.2.1 dev wan" in ip("route", "show", "default"), 10, "the default route")
    assert "dev wan" in ip("route", "show", "224.0.0.0/4")
    env = boot_environment(p.card.root)
    assert (env["ipaddr"], env["netmask"], env["gatewayip"]) == ("10.1.2.3", "255.255.255.0", "10.1.2.1")


def test_simulated_card_shows_a_lost_input_in_alarms_led_and_console(card_root):
    def console(commands, check=True):
        out = subprocess.run([str(BIN / "frame-console"), "-q", "-w", "15", "-e", commands], capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0 or not check, out.stdout + out.stderr
        return out.stdout

    def ctl(*command):
        return subprocess.run([str(BIN / "hwmodel-ctl"), "-s", str(card_root / "var/run/hwmodel.sock"), *command],
                              capture_output=True, text=True, timeout=30).stdout

    def shown(parameter, text):
        match = re.search(r"^%d = ((?:[0-9a-f]{2} ?)+)" % parameter, text, re.M)
        assert match, text
        return bytes.fromhex(match.group(1))

    card = run_card(card_root)
    try:
        wait_until(lambda: "4135 = " in console("get 4135", check=False), 30, "the card answers")
        ctl("video", "unlock")
        wait_until(lambda: ctl("gpio", "get", "20") == "1\n" and ctl("gpio", "get", "21") == "0\n", 15, "red")
        out = console("get 4135; get 9")
        assert shown(4135, out)[0] & 0x50 == 0x50, out  # electrical no carrier (4), no lock (6)
        assert shown(9, out) == bytes([2 << 3 | 2]), out  # LED red, rear class 2
        ctl("video", "lock", "4")
        wait_until(lambda: ctl("gpio", "get", "21") == "1\n" and ctl("gpio", "get", "20") == "0\n", 15, "green")
        out = console("get 4135; get 9")
        assert shown(4135, out)[0] & 0x50 == 0, out
        assert shown(9, out) == bytes([2]), out
    finally:
        output = stop_card(card, timeout=30)
    assert "card: network namespace of its own; wan 192.168.10.62" in output
