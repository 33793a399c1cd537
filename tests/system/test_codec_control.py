"""qrd6294-firmware's codec control as a whole: the HTTP calls it makes to the
scripted fake streaming service (sim/fakeflowhost on 127.0.0.1:8888) and the
codec reset by its ping watchdog. Each test runs its own firmware in its own
card root (with the simulated card's data); the file runs in a network
namespace of its own, where "codec" is 127.0.0.2 on the loopback."""
import json
import os
import pathlib
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import (SOURCE_DIR, FirmwareProcess, HardwareModel, configuration, connect, install_configuration,
                      wait_until)

FAKE = SOURCE_DIR / "sim/fakeflowhost/fakeflowhost.py"
SETUP = SOURCE_DIR / "sim/carddata/setup-card-data.sh"
ICMP_IGNORE = "/proc/sys/net/ipv4/icmp_echo_ignore_all"
PV = "GET /server/protocolVersion"


class Fake:
    def __init__(self, root):
        self.log = root / "requests.log"
        self.script_path = root / "script.json"
        self.script({})
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["python3", str(FAKE), "--log", str(self.log), "--script",
                                         str(self.script_path)], stdout=subprocess.PIPE, text=True)
        assert "listening" in self.process.stdout.readline()
        return time.time()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()

    def script(self, values):
        temporary = self.script_path.with_suffix(".new")
        temporary.write_text(json.dumps(values))
        temporary.rename(self.script_path)

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def lines(self, start=0):
        return [(r["method"] + " " + r["path"] + (" " + r["body"] if r["body"] else ""))
                for r in self.requests()[start:]]

    def calls(self, start=0):
        return [line for line in self.lines(start) if line != PV]

    def wait_line(self, line, start=0, timeout=30):
        return wait_until(lambda: line in self.lines(start), timeout, line)


def gpio_writes(model, line):
    """[(seconds of the day, value)] of the firmware's writes to one GPIO line
    of the hardware model (its log stamps each with its time of day)."""
    out = model.ctl("gpio", "log", str(line))
    assert out.returncode == 0, out.stderr
    writes = []
    for entry in out.stdout.splitlines():
        stamp, name, value = entry.split()[:3]
        if name == "gpio%d" % line and value in ("0", "1"):
            hours, minutes, seconds = stamp.split(":")
            writes.append((int(hours) * 3600 + int(minutes) * 60 + float(seconds), int(value)))
    return writes


class Card(FirmwareProcess):
    def __init__(self, root, config, scale, hwmodel=None, env=None):
        subprocess.run([str(SETUP), str(root)], check=True, capture_output=True)
        install_configuration(root, config)
        env = dict(env or {})
        if hwmodel:
            env["QRD_HWMODEL"] = hwmodel
        super().__init__(root, scale, env=env)

    def cpu_seconds(self):
        """User and system CPU time the firmware has used."""
        fields = pathlib.Path("/proc/%d/stat" % self.process.pid).read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def card(card_root):
    made = []
    fake = Fake(card_root)

    def start(config=configuration(), scale="10", hwmodel=None, env=None):
        made.append(Card(card_root, config, scale, hwmodel, env))
        return made[-1]

    start.fake = fake
    yield start
    for c in made:
        assert c.stop() == 0, c.log()
    fake.stop()


SETUP_CALLS = ["DELETE /server", "POST /server rtspPort=554&rxProt=2&txProt=1&hiLatency=1", "PUT /server state=start",
               "GET /server/relays/hiProxy", "GET /server/relays/loProxy",
               "GET /server/relays/hiProxy", "GET /server/relays/loProxy"]


def test_start_up_sets_the_server_up_checks_when_idle_and_again_for_a_new_process(card):
    fake = card.fake
    fake.script({"pid": 1000})
    fake.start()
    card(configuration(disabled=("MonitoringWatchDogMG1", "MonitoringWatchDogSM")))
    wait_until(lambda: len(fake.calls()) >= len(SETUP_CALLS), what="the set-up calls")
    time.sleep(2.5)  # five idle periods (5 s each, scaled by 10)
    lines = fake.lines()
    # Start hook: a read and a check; each stream job: a check first.
    assert lines[:11] == [PV, PV, PV] + SETUP_CALLS[:3] + [PV] + SETUP_CALLS[3:]
    idle = [r["t"] for r in fake.requests()[11:]]
    assert all(line == PV for line in lines[11:])
    assert 3 <= len(idle) <= 7
    assert all(later - earlier >= 0.4 for earlier, later in zip(idle, idle[1:]))

    start = len(fake.requests())
    fake.script({"pid": 2000})
    wait_until(lambda: len(fake.calls(start)) >= len(SETUP_CALLS), what="the set-up calls")
    time.sleep(0.3)
    assert fake.calls(start) == SETUP_CALLS


def test_a_service_that_refuses_is_polled_every_second_and_set_up_once_it_answers(card):
    fake = card.fake
    # Time scale 2: a service that does not answer is polled every 0.5 s,
    # one that answers is checked when the job queue has been idle for 2.5 s.
    firmware = card(configuration(disabled=("MonitoringWatchDogMG1", "MonitoringWatchDogSM")), scale="2")
    wait_until(lambda: "service platformCodec: enabled" in firmware.log(), what="platformCodec enabled")
    time.sleep(2)
    listening = fake.start()
    wait_until(lambda: len(fake.calls()) >= len(SETUP_CALLS), what="the set-up calls")
    first = fake.requests()[0]
    assert first["method"] + " " + first["path"] == PV
    assert first["t"] - listening < 1.5
    assert fake.calls() == SETUP_CALLS

    # Gone again, then back: found again, set up again.
    fake.stop()
    wait_until(lambda: "codec control: streaming service down" in firmware.log(), what="service down")
    time.sleep(2)
    start = len(fake.requests())
    listening = fake.start()
    wait_until(lambda: len(fake.calls(start)) >= len(SETUP_CALLS), what="the set-up calls")
    assert fake.requests()[start]["t"] - listening < 1.5
    assert fake.calls(start) == SETUP_CALLS


class Codec:
    """The codec processor's end of the pcode link: connects from 127.0.0.2,
    announces 384 bytes and publishes its whole memory."""

    def __init__(self, memory):
        self.socket = connect(5113, "127.0.0.2", timeout=20)
        self.socket.sendall(struct.pack(">I", 384) + struct.pack(">II", 384, 0) + bytes(memory)
                            + struct.pack(">II", 0, 0))
        self.received = b""
        self.reader = None

    def publish(self, offset, data):
        """One chunk of its memory and the burst's end."""
        self.socket.sendall(struct.pack(">II", len(data), offset) + bytes(data) + struct.pack(">II", 0, 0))

    def read_pcodes(self):
        """Collects what the firmware sends it, in a thread, from now on."""
        def read():
            while True:
                try:
                    data = self.socket.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                self.received += data
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def got_set_device(self, sub_id, value):
        """The set-device pcode (16 bytes) for sub_id with value has arrived."""
        pcode = bytes([10, 1, 0, 12, 0, 0x00, 0xEE]) + struct.pack(">HI", sub_id, value) + bytes(3)
        return pcode in self.received

    def wait_dropped(self, timeout):
        """The time at which the firmware closed the link."""
        self.socket.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.socket.recv(4096) == b"":
                    return time.time()
            except socket.timeout:
                pass
            except ConnectionResetError:
                return time.time()
        raise AssertionError("the firmware kept the codec's link")

    def close(self):
        self.socket.close()


class EchoRequests:
    """The times of the echo requests sent to the codec (127.0.0.2), as a raw
    ICMP socket of this namespace sees them (also while the namespace
    ignores them)."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.socket.settimeout(0.2)
        self.times = []
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                packet = self.socket.recv(2048)
            except socket.timeout:
                continue
            header = (packet[0] & 0x0F) * 4
            if packet[16:20] == socket.inet_aton("127.0.0.2") and packet[header] == 8:
                self.times.append(time.time())

    def pings_since(self, since):
        """The pings started after `since`: the first request of each run of
        ping (one run sends a request a second, for at most 2 s)."""
        starts = []
        for t in (t for t in self.times if t > since):
            if not starts or t - last > 1.5:
                starts.append(t)
            last = t
        return starts

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def test_a_codec_that_stops_answering_its_ping_is_reset_and_dropped(card, card_root):
    try:
        with open(ICMP_IGNORE, "w") as f:
            f.write("0\n")
    except OSError:
        pytest.skip("cannot change the namespace's echo replies")
    model = HardwareModel(card_root / "hwmodel.sock", card_root / "hwmodel.state")
    fake = card.fake
    fake.start()
    firmware = card(configuration(disabled=("MonitoringWatchDogSM",)), hwmodel=model.socket)
    memory = bytearray(384)
    memory[67] = 1  # main stream on
    codec = Codec(memory)
    fake.wait_line("PUT /server/relays/hiProxy state=start")
    time.sleep(2)  # the first ping (15 s, scaled by 10) has found the codec
    assert "codec watchdog" not in firmware.log()
    echoes = EchoRequests()
    try:
        start = len(fake.requests())
        with open(ICMP_IGNORE, "w") as f:
            f.write("1\n")
        silent = time.time()
        first = codec.wait_dropped(30)
        assert "codec watchdog: the codec does not answer its ping" in firmware.log()
        calls = fake.calls(start)
        assert calls.index("PUT /server/relays/hiProxy state=stop") < calls.index("DELETE /server/relays/hiProxy")
        # The reset line, as the card's hardware saw it: low 1 s, high 2 s,
        # low 1 s, then high (scaled by 10), and nothing else on GPIO 45.
        pulses = gpio_writes(model, 45)
        assert [v for _, v in pulses] == [0, 1, 0, 1], pulses
        gaps = [b[0] - a[0] for a, b in zip(pulses, pulses[1:])]
        for gap, expected in zip(gaps, [0.1, 0.2, 0.1]):
            assert expected * 0.9 <= gap <= expected + 1.0, gaps
        codec.close()

        # Still silent: the next ping comes 35 s after the failed one ended
        # (3.5 s here, after its 2 s), not 3 s (0.3 s) as while it answered.
        codec = Codec(memory)
        second = codec.wait_dropped(30)
        assert second > first
        pings = echoes.pings_since(silent)
        assert len(pings) >= 2, pings
        assert 2 + 3.5 - 0.1 <= pings[1] - pings[0] <= 15, pings
    finally:
        with open(ICMP_IGNORE, "w") as f:
            f.write("0\n")
        echoes.close()
        codec.close()
        model.stop()


WRITES = ["DELETE /server", "POST /server", "PUT /server", "POST /server/relays"] + [
    call % name for name in ("hiProxy", "loProxy")
    for call in ("PUT /server/relays/%s/muxMode", "POST /server/relays/%s/destinationIPs", "PUT /server/relays/%s",
                 "DELETE /server/relays/%s")]


def test_write_answers_without_end_neither_stall_codec_control_nor_burn_the_cpu(card):
    from framepeer import Peer
    fake = card.fake
    # Status 200, then a body that never ends, to every write.
    fake.script({"endless": WRITES})
    fake.start()
    firmware = card(configuration(disabled=("MonitoringWatchDogMG1", "MonitoringWatchDogSM")),
                    env={"USE_NETWORK": "1"})
    codec = Codec(bytearray(384))
    codec.read_pcodes()
    try:
        fake.wait_line("DELETE /server")
        firmware.wait_log("frame link: listening on TCP port 5100")
        firmware.wait_log("codec control: codec connected")  # before, the encoder control is not queued
        began, cpu_began = time.monotonic(), firmware.cpu_seconds()
        peer = Peer(connect(5100))
        assert peer.expect(19) is not None
        # The encoder control (a 3, b 5) reaches the codec as set-device 300 = 0x0305.
        assert peer.command(62242, bytes([3, 5])) == ("ACK", None)
        # Each write takes its whole 60 s limit unless its answer is cut.
        deadline = time.monotonic() + 30
        while not codec.got_set_device(300, 0x0305):
            assert time.monotonic() < deadline, "the encoder control did not reach the codec:\n" + firmware.log()
            time.sleep(0.05)
        time.sleep(3)  # the set-up goes on failing meanwhile, tried again further apart
        used, took = firmware.cpu_seconds() - cpu_began, time.monotonic() - began
        # Reading an endless answer takes a core; cutting it takes nothing to speak of.
        assert used < 0.25 * took, (used, took)
        assert "streaming service: DELETE /server answered HTTP 200 with more than 4096 bytes, cut and taken as " \
               "failed" in firmware.log()
        assert fake.lines().count("DELETE /server") >= 2  # tried again, and cut again
        peer.io.close()
    finally:
        codec.close()


def test_a_codec_whose_report_flaps_cannot_flood_the_streaming_service(card):
    fake = card.fake
    fake.start()
    # Unscaled: a system check follows the one before at least 1 s after it ended.
    card(configuration(disabled=("MonitoringWatchDogMG1", "MonitoringWatchDogSM")), scale="1")
    codec = Codec(bytearray(384))
    try:
        wait_until(lambda: len(fake.calls()) >= len(SETUP_CALLS), what="the set-up calls")
        time.sleep(1)
        start = len(fake.requests())
        # The main stream's status byte flips a thousand times a second for 5 s.
        began = time.monotonic()
        flips = 0
        while time.monotonic() - began < 5:
            codec.publish(66, bytes([0, flips % 2]))
            flips += 1
            time.sleep(0.001)
        codec.publish(66, bytes([0, 1]))  # and stays on
        flapped = time.monotonic() - began
        during = len(fake.requests()) - start
        assert flips > 1000
        # A check (a service check, two state reads, both relays brought to
        # the report and read back, the echo, again) is some 30 requests.
        assert during <= 50 * (flapped + 1), (during, flapped)
        # The report it stays at is followed: the main stream's relay runs.
        def relayed():
            calls = [line for line in fake.calls(start) if line.startswith(("PUT /server/relays/hiProxy state=",
                                                                            "DELETE /server/relays/hiProxy"))]
            return calls and calls[-1] == "PUT /server/relays/hiProxy state=start"
        wait_until(relayed, what="the main stream's relay started")
        time.sleep(2)
        assert relayed()
    finally:
        codec.close()
