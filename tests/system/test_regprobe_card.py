"""regprobe and the codec's pcode-link client against the firmware built
here: qrd6294-firmware on the hardware model process, its register debug
server on TCP 8989, its pcode link on TCP 5113 and its frame link on TCP
5100. The server and the tool carry 16-bit words low byte first, so a word
reads as the model holds it and a word the tool writes is the word the frame
controller reads back."""
import socket
import struct
import subprocess

import pytest

from conftest import BIN, CardOnModel
from framepeer import Peer

REGPROBE = str(BIN / "regprobe")


class Card(CardOnModel):
    """The hardware model and the firmware on it, in one card root."""

    def __init__(self, root):
        super().__init__(root, "regprobe-test", {"USE_NETWORK": "1"})
        self.wait_log("frame link: listening on TCP port 5100")

    def word(self, register):
        return int(self.model.ctl("reg", "get", "fpga", hex(register)).stdout, 16)

    def fpga_word(self, register):
        """An FPGA register as the frame controller reads it (65520, reply 65521)."""
        with socket.create_connection(("127.0.0.1", 5100), timeout=5) as s:
            peer = Peer(s)
            assert peer.expect(19) is not None  # the card's identity
            assert peer.command(65520, struct.pack(">H", register)) == ("ACK", None)
            address, value = struct.unpack(">HH", peer.message(65521))
            assert address == register
            return value


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    started = Card(tmp_path_factory.mktemp("card"))
    yield started
    assert started.stop() == 0, started.log()


def regprobe(*args):
    return subprocess.run([REGPROBE, *args], capture_output=True, text=True, timeout=60)


def test_reads_writes_bursts_and_ranges_through_the_firmware(card, tmp_path):
    version = [card.word(r) for r in range(3)]
    script = tmp_path / "script.txt"
    script.write_text("write { 0x3020 [ 0x1111 0x2222 ] }\nread { [ 0x3020 0x3022 ] 0x3021 }\n")
    data = tmp_path / "data.txt"
    data.write_text("12 34")
    # (arguments, standard output); each runs against the card in turn.
    cases = [
        (["-i", "1", "-w", "3013", "-v", "1234"], "writing 0x1234 to 0x3013\n"),
        (["-i", "1", "-r", "3013"], "0x3013 : 0x1234 [4660]\n"),
        (["-i", "1", "-r", "0", "-n", "3"],
         "0x0000 : " + "".join("0x%04x[%d] " % (w, w) for w in version) + "\n"),
        (["-i", "3", "-r", "0", "-c", "2"], "0x0000 : 0x0103 [259]\n" * 2),
        (["-i", "9", "-w", "64", "-v", "389", "-b", "-n", "2"], " devid=9, offset=100, size=2, count=1, Burst.\n"),
        (["-i", "9", "-r", "64", "-b", "-n", "2"], " devid=9, offset=100, size=2, count=1, Burst.\n0x0389\n"),
        # Parameter bytes keep their rules: teletext magazine digit 0xBE is refused.
        (["-i", "9", "-w", "64", "-v", "beef", "-b", "-n", "2"],
         " devid=9, offset=100, size=2, count=1, Burst.\nfailed write to address 0x00000064\n"),
        (["-i", "9", "-r", "64", "-b", "-n", "2"], " devid=9, offset=100, size=2, count=1, Burst.\n0x0389\n"),
        (["-i", "4", "-r", "0"], "failed read 0x0\n0x0000 : 0xFFFFFFFF [-1]\n"),
        (["-i", "3", "-w", "0", "-v", "1"], "writing 0x1 to 0x0\nfailed write 0x0\n"),
        (["-w", "0", "-p", "-i", "4", "0a", "03", "00", "00"], "pcode: 0xa 0x3 0x0 0x0 \n"),
        (["-i", "1", "-s", str(script)],
         "writing 0x1111 to 0x3020\nwriting 0x2222 to 0x3021\n0x3020 : 0x1111[4369] 0x2222[8738] \n"
         "0x3021 : 0x2222 [8738]\n"),
        (["-i", "1", "-w", "3030", "-f", str(data)],
         'Opened file "%s".\nSize of data to write is 2 bytes\nThe data to be written is \n12 34 \n'
         " devid=1, offset=12336, size=1 \nwriting 0x1200 to 0x3030\nwriting 0x3400 to 0x3031\n" % data),
    ]
    for args, out in cases:
        r = regprobe(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, out, ""), args
    # What landed in the model's image, and what the frame controller reads.
    assert card.model.ctl("reg", "get", "fpga", "0x3013").stdout == "1234\n"
    assert card.model.ctl("reg", "get", "fpga", "0x3020", "2").stdout == "1111 2222\n"
    assert card.model.ctl("reg", "get", "fpga", "0x3030", "2").stdout == "1200 3400\n"
    assert [card.fpga_word(r) for r in (0x3013, 0x3020, 0x3030)] == [0x1234, 0x1111, 0x1200]


def test_without_the_firmware_the_tool_says_so(card):
    card.firmware.stop()
    try:
        r = regprobe("-i", "1", "-r", "0")
        assert (r.returncode, r.stdout) == (1, "ryn-firmware is probably not running. Exiting\n")
    finally:
        card.start(append=True)


def test_regprobe_beside_an_idle_debug_client_gets_its_answer(card):
    """The debug server serves one client at a time and drops one that sends
    nothing for 10 s (real time here): regprobe, queued behind an idle
    client, waits for its turn rather than taking it for a server that does
    not answer (its reply limit is 5 s)."""
    def restart(scale):
        listening = "debuger: listening on TCP port 8989"
        started = card.log().count(listening)
        card.firmware.stop()
        card.scale = scale
        card.start(append=True)
        card.wait_log(listening, count=started + 1)

    restart("1")
    try:
        with socket.create_connection(("127.0.0.1", 8989), timeout=5):
            r = regprobe("-i", "3", "-r", "0")
        assert (r.returncode, r.stdout, r.stderr) == (0, "0x0000 : 0x0103 [259]\n", "")
        card.wait_log("debuger: client sent nothing for 10000 ms; dropped")
    finally:
        restart("10")


def test_codec_client_reconnects_after_the_firmware_restarts(card):
    """codec-link-client is the codec's own pcode-link client: it connects,
    publishes, prints the pcodes the host sends, and connects again when the
    firmware comes back (its 5 s retry runs at the time scale of 10)."""
    client = subprocess.Popen([str(BIN / "codec-link-client"), "-n", "1", "-t", "60"], stdout=subprocess.PIPE,
                              text=True, env={"QRD_TIME_SCALE": "10"})

    def expect_line(prefix):
        line = ""
        while not line.startswith(prefix):
            line = client.stdout.readline()
            assert line, "the client ended before " + prefix
        return line.strip()

    try:
        expect_line("codec-link-client: connected to 127.0.0.1")
        card.firmware.wait_log("pcode link: client 127.0.0.2 connected")
        assert regprobe("-i", "5", "-w", "0", "-v", "a030000", "-b", "-n", "4").returncode == 0
        assert expect_line("pcode:") == "pcode: 0a 03 00 00"
        card.firmware.stop()
        card.start(append=True)
        expect_line("codec-link-client: connected to 127.0.0.1")
        card.firmware.wait_log("pcode link: client 127.0.0.2 connected", count=2)
        assert regprobe("-i", "5", "-w", "0", "-v", "a010000", "-b", "-n", "4").returncode == 0
        assert expect_line("pcode:") == "pcode: 0a 01 00 00"
    finally:
        client.kill()
        client.wait()
