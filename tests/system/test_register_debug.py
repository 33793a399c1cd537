"""The register debug server on TCP 8989, black box: qrd6294-firmware with the
hardware model process as its devices, spoken to over raw sockets. CRCs come
from Python's binascii.crc_hqx (CRC-16/CCITT-FALSE from 0xFFFF), an oracle of
its own."""
import binascii
import random
import signal
import socket
import struct
import subprocess
import time
import uuid

import pytest

from conftest import (BIN, FirmwareProcess, HardwareModel, closed_by_firmware, configuration,
                      install_configuration, recv_exact)

DEBUG_PORT = 8989
FPGA_VERSION = bytes([0x43, 0x04, 0x17, 0x00, 0x01, 0x00])  # the model's 0x0443 0x0017 0x0001, low byte first


def request(cmd, device, address, size, data=b"", start=0x7F, crc=None):
    head = bytes([start, cmd, device]) + struct.pack(">I", address) + bytes([size])
    return head + struct.pack(">H", binascii.crc_hqx(head, 0xFFFF) if crc is None else crc) + data


class Card:
    """The hardware model and the firmware on it, in one card root."""

    def __init__(self, root):
        self.root = root
        self.model = HardwareModel("@qrd-debug-test-" + uuid.uuid4().hex, root / "hwmodel.state")
        install_configuration(root, configuration())
        (root / "usr/local/zq4/presets").mkdir(parents=True)
        self.firmware = FirmwareProcess(root, env={"QRD_HWMODEL": self.model.socket})
        self.wait_log = self.firmware.wait_log
        self.log = self.firmware.log
        self.wait_log("debuger: listening on TCP port 8989")

    def ctl(self, command):
        return self.model.ctl(*command.split())

    def stop(self):
        try:
            self.firmware.stop()
        finally:
            self.model.stop(timeout=20)


@pytest.fixture
def card(card_root):
    started = Card(card_root)
    yield started
    started.stop()
    assert started.firmware.process.returncode == 0, started.log()


def connect(timeout=10):
    s = socket.create_connection(("127.0.0.1", DEBUG_PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ask(s, message, reply_length):
    s.sendall(message)
    return recv_exact(s, reply_length)


def test_the_crc_oracle_is_ccitt_false():
    assert binascii.crc_hqx(b"123456789", 0xFFFF) == 0x29B1


def test_requests_and_their_exact_replies(card):
    parameters = (card.root / "usr/local/zq4/presets/current").read_bytes()
    assert card.ctl("video level b").returncode == 0  # GS2960 register 0x22: 0x8000
    cases = [
        ("FwVersion, 3 words", request(1, 3, 0, 3), b"\x00\x03\x01" + bytes(4)),
        ("FwVersion, no word", request(1, 3, 0, 0), b"\x00"),
        ("shared memory", request(1, 0, 0, 2), b"\x00" + bytes(4)),
        ("shared memory, write word 1", request(2, 0, 1, 1, b"\x34\x12"), b"\x00"),
        ("shared memory, read back", request(1, 0, 0, 2), b"\x00\x00\x00\x34\x12"),
        ("shared memory, past its 2 words", request(1, 0, 1, 2), b"\xff"),
        ("parameters 72-75", request(1, 9, 72, 4), b"\x00" + parameters[72:76] + bytes(4)),
        ("parameters, the last byte", request(1, 9, 104, 1), b"\x00" + parameters[104:105] + b"\x00"),
        ("parameters, past the end", request(1, 9, 104, 2), b"\xff"),
        ("parameters, at 105", request(1, 9, 105, 1), b"\xff"),
        ("parameters, byte write", request(3, 9, 100, 2, b"\x12\x34"), b"\x00"),
        ("parameters, read back", request(1, 9, 100, 2), b"\x00\x12\x34\x00\x00"),
        ("parameters, write past the end", request(3, 9, 104, 2, b"\x01\x02"), b"\xff"),
        ("bad CRC", request(1, 3, 0, 1, crc=0x1234), b"\xff"),
        ("bad start byte", request(1, 3, 0, 1, start=0x7E), b"\xff"),
        ("exit opcode 4", request(4, 3, 0, 1), b"\xff"),
        ("unknown opcode", request(9, 3, 0, 1), b"\xff"),
        ("device 11", request(1, 11, 0, 1), b"\xff"),
        ("device 255, write", request(2, 255, 0, 1, b"\x00\x00"), b"\xff"),
        ("FwVersion is read-only", request(2, 3, 0, 1, b"\x00\x00"), b"\xff"),
        ("Pcode cannot be read", request(1, 4, 0, 2), b"\xff"),
        ("PcodeServer cannot be read", request(1, 5, 0, 2), b"\xff"),
        ("FPGA version", request(1, 1, 0, 3), b"\x00" + FPGA_VERSION),
        ("FPGA write", request(2, 1, 0x3013, 1, b"\x01\x00"), b"\x00"),
        ("FPGA read back", request(1, 1, 0x3013, 1), b"\x00\x01\x00"),
        ("GS2960 status register", request(1, 7, 0x22, 1), b"\x00\x00\x80"),
        ("GS2986 write", request(2, 10, 5, 1, b"\x34\x12"), b"\x00"),
        ("GS2986 read back", request(1, 10, 5, 1), b"\x00\x34\x12"),
        ("power sequencer, 1 byte", request(1, 2, 0, 1), b"\x00\x5a\x00"),
        ("power sequencer, write from the second byte", request(2, 2, 0x10, 2, b"\xee\x77\x88\x99"), b"\x00"),
        ("SFP identifier", request(1, 6, 0x5000, 1), b"\x00\x80\x00"),
        ("SFP temperature alarm threshold", request(1, 6, 0x5100, 2), b"\x00\x55\x00\x00\x00"),
    ]
    with connect() as s:
        for name, message, reply in cases:
            assert ask(s, message, len(reply)) == reply, name
    assert card.ctl("reg get fpga 0x3013").stdout == "0001\n"
    assert card.ctl("reg get gs2986 5").stdout == "1234\n"
    assert card.ctl("reg get powseq 0x10 2").stdout == "77 88\n"


def test_raw_bytes_through_device_5_reach_the_pcode_link_client(card):
    client = subprocess.Popen([str(BIN / "codec-link-client"), "-n", "1", "-t", "30"], stdout=subprocess.PIPE,
                              text=True)
    try:
        card.wait_log("pcode link: client 127.0.0.2 connected")
        with connect() as s:
            assert ask(s, request(3, 5, 0, 4, b"\x0a\x03\x00\x00"), 1) == b"\x00"
        line = ""
        while not line.startswith("pcode:"):
            line = client.stdout.readline()
            assert line, "the client ended without a pcode"
        assert line.strip() == "pcode: 0a 03 00 00"
    finally:
        client.kill()
        client.wait()


def test_random_bytes_and_split_requests(card):
    generator = random.Random(6294)
    noise = bytearray(generator.randrange(256) for _ in range(500))
    noise[0::10] = bytes(generator.randrange(0x7F) for _ in range(50))  # no group may start like a request
    with connect() as s:
        assert ask(s, bytes(noise), 50) == b"\xff" * 50
        assert ask(s, request(1, 3, 0, 1), 3) == b"\x00\x03\x01"
        # A request and its data arriving byte by byte.
        for byte in request(2, 1, 0x3020, 2, b"\x11\x22\x33\x44"):
            s.sendall(bytes([byte]))
            time.sleep(0.01)
        assert recv_exact(s, 1) == b"\x00"
    assert card.ctl("reg get fpga 0x3020 2").stdout == "2211 4433\n"


def test_clients_that_vanish_or_stall_mid_request_are_dropped_and_the_next_is_served(card):
    # The header and part of a write's data, then gone: nothing is written.
    with connect() as s:
        s.sendall(request(2, 1, 0x3030, 4, b"\xaa\xbb\xcc"))
    # Half a header, then gone.
    with connect() as s:
        s.sendall(request(1, 3, 0, 1)[:5])
    # One client at a time: the second waits until the first is done.
    first, second = connect(), connect()
    second.sendall(request(1, 3, 0, 1))
    assert ask(first, request(1, 1, 0, 3), 7) == b"\x00" + FPGA_VERSION
    second.settimeout(0.5)
    with pytest.raises(socket.timeout):
        second.recv(1)
    # A write whose data stop coming: dropped after 5 s, not carried out.
    first.sendall(request(2, 1, 0x3030, 4, b"\xaa\xbb\xcc"))
    assert closed_by_firmware(first, timeout=15)
    first.close()
    # (the first vanished client left the same line)
    card.wait_log("debuger: write of 8 data bytes to device 1 arrived short; client dropped", count=2)
    second.settimeout(10)
    assert recv_exact(second, 3) == b"\x00\x03\x01"
    second.close()
    assert card.ctl("reg get fpga 0x3030 4").stdout == "0000 0000 0000 0000\n"


def test_a_model_that_stops_answering_gets_refusals_until_it_answers_again(card):
    # The GS2986: no service of the firmware reads it, so the debug request
    # is the only one waiting on the silent bus.
    with connect(timeout=20) as s:
        assert ask(s, request(2, 10, 7, 1, b"\x21\x43"), 1) == b"\x00"
        assert card.ctl("stall on").returncode == 0
        assert ask(s, request(1, 10, 7, 1), 1) == b"\xff"
        assert ask(s, request(1, 3, 0, 1), 3) == b"\x00\x03\x01"  # host data does not need the model
        assert card.ctl("stall off").returncode == 0
        assert ask(s, request(1, 10, 7, 1), 3) == b"\x00\x21\x43"
        assert ask(s, request(1, 1, 0, 3), 7) == b"\x00" + FPGA_VERSION
    with connect() as s:
        assert ask(s, request(1, 6, 0x5000, 1), 3) == b"\x00\x80\x00"


def test_a_change_is_kept_when_the_card_is_stopped_before_its_flush(card):
    current = card.root / "usr/local/zq4/presets/current"
    before = current.read_bytes()
    with connect() as s:
        assert ask(s, request(3, 9, 100, 2, b"\x12\x34"), 1) == b"\x00"
    # The flush waits 10 s (1 s here) after the last change; stop at once.
    assert current.read_bytes() == before
    assert card.firmware.stop(signal.SIGTERM, timeout=30) == 0, card.log()
    after = current.read_bytes()
    assert len(after) == 105
    assert after[100:102] == b"\x12\x34"
    assert after[:100] == before[:100] and after[102:] == before[102:]
