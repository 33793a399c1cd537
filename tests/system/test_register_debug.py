"""The card's debug ports, black box: qrd6294-firmware with the hardware model
process as its devices, the register debug server on TCP 8989 spoken to over
raw sockets and the frame link on TCP 5100 by an independent frame
controller. CRCs come from Python's binascii.crc_hqx (CRC-16/CCITT-FALSE from
0xFFFF), an oracle of its own; a request the firmware computes the same way
is answered, one that differs refused."""
import binascii
import pathlib
import random
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import BIN, CardOnModel, closed_by_firmware, recv_exact, wait_until
from framepeer import Peer

DEBUG_PORT = 8989
FPGA_VERSION = bytes([0x43, 0x04, 0x17, 0x00, 0x01, 0x00])  # the model's 0x0443 0x0017 0x0001, low byte first


def request(cmd, device, address, size, data=b"", start=0x7F, crc=None):
    head = bytes([start, cmd, device]) + struct.pack(">I", address) + bytes([size])
    return head + struct.pack(">H", binascii.crc_hqx(head, 0xFFFF) if crc is None else crc) + data


class Card(CardOnModel):
    """The hardware model and the firmware on it, in one card root; the frame
    link over TCP 5100 (USE_NETWORK)."""

    def __init__(self, root, env=None, scale="10"):
        super().__init__(root, "debug-test", dict({"USE_NETWORK": "1"}, **(env or {})), scale)
        self.wait_log("frame link: listening on TCP port 5100")

    def ctl(self, command):
        return super().ctl(*command.split())

    def controller(self):
        """The frame controller on TCP 5100, past the card's identity."""
        s = socket.create_connection(("127.0.0.1", 5100), timeout=5)
        peer = Peer(s)
        assert peer.expect(19) is not None
        return peer

    def get(self, peer, parameter, payload=b""):
        assert peer.command(parameter - 1, payload) == ("ACK", None)
        return peer.message(parameter)


@pytest.fixture
def card(card_root):
    started = Card(card_root)
    yield started
    started.stop()
    assert started.firmware.process.returncode == 0, started.log()


@pytest.fixture
def sfp_card(card_root):
    """A card whose SFP poller runs 40 times faster (8 s between polls: 0.2 s)."""
    started = Card(card_root, scale="40")
    yield started
    started.stop()


def connect(timeout=10):
    s = socket.create_connection(("127.0.0.1", DEBUG_PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ask(s, message, reply_length):
    s.sendall(message)
    return recv_exact(s, reply_length)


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
        # Size 0: nothing to copy on any path, so an empty acknowledgement.
        ("size-0 FPGA read, as first reported", bytes.fromhex("7f01010000301000 63e7"), b"\x00"),
        ("size-0 FPGA word write", request(2, 1, 0x3010, 0), b"\x00"),
        ("size-0 shared memory write", request(2, 0, 0, 0), b"\x00"),
        ("size-0 power sequencer read", request(1, 2, 0, 0), b"\x00"),
        ("size-0 power sequencer write", request(3, 2, 0, 0), b"\x00"),
        ("size-0 GS2960 read", request(1, 7, 0x22, 0), b"\x00"),
        ("size-0 module write", request(3, 8, 0, 0), b"\x00"),
        ("size-0 parameter write", request(3, 9, 10, 0), b"\x00"),
        # Parameter bytes keep their rules: a magazine digit of 10, a layout stamp of 5.
        ("parameters, magazine digit 10", request(3, 9, 100, 1, b"\x0a"), b"\xff"),
        ("parameters, layout stamp broken", request(3, 9, 0, 3, b"\x01\x03\x05"), b"\xff"),
        ("parameters, unchanged by refusals", request(1, 9, 0, 3), b"\x00\x01\x03\x00" + bytes(3)),
        ("parameters, magazine unchanged", request(1, 9, 100, 1), b"\x00\x12\x00"),
        # The GS2986 has registers 0-31: 0x2C would alias onto the control word 0x0C.
        ("GS2986 register 0x2C write", request(2, 10, 0x2C, 1, b"\x00\x00"), b"\xff"),
        ("GS2986 register 0x2C read", request(1, 10, 0x2C, 1), b"\xff"),
        ("GS2986 second bank register 5", request(2, 10, 0x8005, 1, b"\x78\x56"), b"\x00"),
    ]
    with connect() as s:
        for name, message, reply in cases:
            assert ask(s, message, len(reply)) == reply, name
    assert card.ctl("reg get fpga 0x3013").stdout == "0001\n"
    assert card.ctl("reg get gs2986 5").stdout == "1234\n"
    assert card.ctl("reg get gs2986 0x8005").stdout == "5678\n"
    assert card.ctl("reg get powseq 0x10 2").stdout == "77 88\n"
    assert "breaks its rule" in card.log()
    # The device workers and the presets' flush thread carry their names.
    tasks = pathlib.Path("/proc/%d/task" % card.firmware.process.pid)
    names = {(task / "comm").read_text().strip() for task in tasks.iterdir()}
    assert {"FPGA_PRB_CH_1", "GS2960", "GS2986", "I2C-SFP", "I2C-POWSEQ", "MODULE-SIMM72", "presetsFlush"} <= names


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
    # A client that sends nothing for 10 s (1 s here) is dropped, so each
    # step asks on a connection of its own: the model's control may take
    # longer than that on a busy machine.
    with connect(timeout=20) as s:
        assert ask(s, request(2, 10, 7, 1, b"\x21\x43"), 1) == b"\x00"
    assert card.ctl("stall on").returncode == 0
    with connect(timeout=20) as s:
        assert ask(s, request(1, 10, 7, 1), 1) == b"\xff"
        assert ask(s, request(1, 3, 0, 1), 3) == b"\x00\x03\x01"  # host data does not need the model
    assert card.ctl("stall off").returncode == 0
    with connect(timeout=20) as s:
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


def test_gs2986_registers_above_31_are_refused_on_the_frame_link(card):
    card.ctl("reg set gs2986 0x0c 0x1e23")
    peer = card.controller()
    assert peer.command(65514, bytes([0x2C, 0x00, 0x08])) == ("NAK", 2)
    assert peer.command(65512, bytes([0x2C])) == ("NAK", 2)
    assert peer.command(65514, bytes([0x0D, 0x12, 0x34])) == ("ACK", None)
    assert card.get(peer, 65513, bytes([0x0D])) == bytes([0x0D, 0x12, 0x34])
    assert card.ctl("reg get gs2986 0x0c").stdout == "1e23\n"
    card.wait_log("frame link: NAK 2 to 21 for command 65514: out of range")


def listening(port):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    return sorted(line.split()[3] for line in out.splitlines() if line.split()[3].endswith(":%d" % port))


def reachable(address, port):
    try:
        socket.create_connection((address, port), timeout=2).close()
        return True
    except ConnectionRefusedError:
        return False


@pytest.mark.parametrize("listen", [None, "0.0.0.0"], ids=["loopback-by-default", "QRD_DEBUG_LISTEN-everywhere"])
def test_debug_ports_listen_on_loopback_unless_told_otherwise(card_root, listen):
    card = Card(card_root, env={"QRD_DEBUG_LISTEN": listen} if listen else {})
    try:
        for port in (5100, 8989):
            assert listening(port) == ["%s:%d" % (listen or "127.0.0.1", port)]
            # 127.0.0.2 is this host too, but not the loopback address itself.
            assert reachable("127.0.0.2", port) == (listen is not None)
    finally:
        card.stop()


def closed_after(s, seconds):
    """True when the peer closes within `seconds`, whatever it sent before (the card's identity)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not closed_by_firmware(s, timeout=max(deadline - time.monotonic(), 0.01)):
            continue
        return True
    return False


IDLE_DROPPED = {8989: "debuger: client sent nothing for 1000 ms; dropped",
                5100: "frame link: controller sent nothing for 1000 ms; connection closed"}


@pytest.mark.parametrize("port, first, answer", [
    (8989, b"", b""),
    (8989, request(1, 3, 0, 1), b"\x00\x03\x01"),
    (5100, b"", b""),
    (5100, b"\x02", b""),  # the first byte of a frame
], ids=["8989-silent", "8989-after-a-request", "5100-silent", "5100-after-one-byte"])
def test_an_idle_client_cannot_keep_the_next_one_out(card, port, first, answer):
    # 10 s without a byte (1 s here), new or after what it sent, and the client is dropped.
    ask_next = {8989: lambda s: ask(s, request(1, 3, 0, 1), 3) == b"\x00\x03\x01",
                5100: lambda s: Peer(s).expect(19) is not None}[port]
    idle = socket.create_connection(("127.0.0.1", port), timeout=5)
    idle.sendall(first)
    assert recv_exact(idle, len(answer)) == answer
    time.sleep(0.2)
    waiting = socket.create_connection(("127.0.0.1", port), timeout=5)
    assert closed_after(idle, 5), port
    assert ask_next(waiting), port
    idle.close()
    waiting.close()
    card.wait_log(IDLE_DROPPED[port])


def test_a_client_that_takes_no_reply_cannot_hold_the_server(card):
    hog = socket.socket()
    hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    hog.connect(("127.0.0.1", DEBUG_PORT))
    hog.setblocking(False)
    # Reads of 255 words (511-byte replies), sent until the server takes no
    # more: it is then stuck on replies that no one reads.
    requests = request(1, 3, 0, 255) * 10000
    stalled = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            hog.send(requests)
            stalled = None
        except BlockingIOError:
            stalled = stalled or time.monotonic()
            if time.monotonic() - stalled > 1:
                break
            time.sleep(0.01)
        except OSError:
            break  # dropped already
    waiting = connect(timeout=60)
    assert ask(waiting, request(1, 3, 0, 1), 3) == b"\x00\x03\x01"
    waiting.close()
    hog.close()
    card.wait_log("debuger: client did not take a reply in 5000 ms; dropped")


# SFP A2h bytes 0-39 (thresholds) as the model is given them, and the
# diagnostics: temperature, supply, bias, transmitted and received power,
# alarm flags 112-113.
THRESHOLDS = bytes(range(1, 41))
DIAGNOSTICS = "temp 0x1E00,vcc 0x8098,bias 0x1770,txpower 0x1F40,rxpower 0x1388,alarm 0xA5 0xC0"
# Received-power flags byte: 112 AND 0xF0 | (113 AND 0xC0) >> 4; transmitted: 112 AND 0xF0 | (112 AND 3) << 2.
RX_FLAGS, TX_FLAGS = 0xAC, 0xA4


def sfp_status(identifier, state, power=b"\0\0", rx=b"\0\0", flags=0, tx_flags=0, bias=b"\0\0"):
    """SFP status (4632): id, state, byte 2 (rear 0 is unsupported), temperature, 0, supply, 0, power
    (11-12), the second direction's power (13-14), flags (15), second flags (16), bias (17-18), 0."""
    return (bytes([identifier, state, 0x01]) + b"\x1e\x00" + bytes(2) + b"\x80\x98" + bytes(2) + power + rx +
            bytes([flags, tx_flags]) + bias + bytes(2))


T = THRESHOLDS
# identifier, loss of signal, transmitter fault; then 4632, 4641, 4644, 4647, 4653 and the optical
# bytes of 4621 (optical input selected, video unlocked), worked out from the parameter table.
# The last value is the input states (4621) with the optical input asked for:
# a module without a receiver leaves the electrical input selected (no
# carrier: the source is gone).
SFP_CASES = [
    pytest.param(0x82, 0, 1, sfp_status(0x82, 0x21, power=b"\x13\x88", flags=RX_FLAGS),
                 T[0:8] + bytes(8), T[8:16] + bytes(8), T[32:40] + bytes(8), bytes(8), (0, 0, 1, 0),
                 id="0x82-receiver-only"),
    pytest.param(0x80, 0, 1, sfp_status(0x80, 0x31, power=b"\x13\x88", flags=RX_FLAGS),
                 T[0:8], T[8:16], T[32:40] + T[24:32], T[16:24], (0, 0, 1, 0),
                 id="0x80-transmitter-fault"),
    pytest.param(0x81, 1, 0, sfp_status(0x81, 0x22, power=b"\x1f\x40", flags=TX_FLAGS, bias=b"\x17\x70"),
                 T[0:8] + bytes(8), T[8:16] + bytes(8), T[24:32] + bytes(8), T[16:24] + bytes(8), (2, 0, 0xFF, 0),
                 id="0x81-transmitter-only"),
    pytest.param(0x80, 1, 0, sfp_status(0x80, 0x32, rx=b"\x1f\x40", tx_flags=TX_FLAGS, bias=b"\x17\x70"),
                 T[0:8], T[8:16], T[32:40] + T[24:32], T[16:24], (0, 0, 2, 0),
                 id="0x80-loss-of-signal"),
]


def test_sfp_parameters_of_fitted_modules(sfp_card):
    card = sfp_card
    card.ctl("video unlock")
    card.ctl("rear 1")  # a rear this card does not support, with the optical input
    for case in SFP_CASES:
        identifier, los, fault, status, temperature, supply, power, bias, optical = case.values
        card.ctl("reg set sfpa2 0 " + " ".join(str(b) for b in THRESHOLDS))
        for field in DIAGNOSTICS.split(","):
            card.ctl("sfp set " + field)
        card.ctl("sfp set los %d" % los)
        card.ctl("sfp set txfault %d" % fault)
        # A new identifier makes the card read the module afresh (a few seconds, scaled).
        card.ctl("sfp set id 0x%02x" % identifier)
        # A controller of its own per module: the card drops one that stays
        # silent for 10 s (250 ms at this time scale) while the model is set.
        peer = card.controller()
        wait_until(lambda: card.get(peer, 4632) == status, 20, "SFP status of " + case.id)
        assert card.get(peer, 4641) == temperature, case.id
        assert card.get(peer, 4644) == supply, case.id
        assert card.get(peer, 4647) == power, case.id
        assert card.get(peer, 4653) == bias, case.id
        assert peer.command(4624, b"\x01") == ("ACK", None)  # the optical input, where the module allows it
        assert card.get(peer, 4621) == bytes(optical), case.id
        peer.io.close()


def test_sfp_removal_clears_the_module_and_insertion_is_read_afresh(sfp_card):
    card = sfp_card
    peer = card.controller()
    wait_until(lambda: card.get(peer, 4632)[:1] == b"\x80" and card.get(peer, 4632)[3:5] != b"\0\0", 20,
               "module 0x80 and its diagnostics read")
    card.ctl("sfp remove")

    def cleared():
        status = card.get(peer, 4632)
        return status[:2] == b"\0\0" and status[3:] == bytes(18)
    wait_until(cleared, 20, "module 0x80 removed and its diagnostics cleared")
    assert card.get(peer, 4639) == bytes(57)
    card.ctl("sfp insert 0x82")
    wait_until(lambda: card.get(peer, 4632)[:2] == b"\x82\x21", 20, "module 0x82 identified")
    # The poller tells its listeners of insertions and removals, not the log.
    assert "sfp: module" not in card.log()
