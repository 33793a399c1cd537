"""The panel menu of qrd6294-firmware as the frame controller drives it over
the frame link: the lines it draws (command 33 to the address that opened
it), the link's answers to menu commands in every state, and, under the
simulated card with the frame console, a person walking the menu and
changing settings that then survive a restart."""
import os
import pty
import re
import select
import time

import pytest

from conftest import BIN, frame_console, run_card, stop_card, wait_listening, wait_until
from framepeer import NOTIFY, Card


def line(which, text):
    """The 18-byte line message: line, 16 characters padded with blanks, 0."""
    return bytes([which]) + text.encode().ljust(16) + b"\x00"


@pytest.fixture
def card(card_root):
    c = Card(card_root).start()
    yield c
    c.kill()


def test_menu_lines_and_answers_over_the_link(card):
    peer = card.connect()
    peer.next()
    # Link state 0 refuses the menu keys.
    assert peer.command(5) == ("NAK", 6)
    assert peer.command(38) == ("NAK", 6)
    assert peer.command(12, b"\x03") == ("ACK", None)
    # Keys while closed are acknowledged and draw nothing; 34 and 35 are not the card's.
    assert peer.command(38) == ("ACK", None)
    assert peer.command(34, b"\x40") == ("NAK", 11)
    assert peer.command(35) == ("NAK", 11)

    # A controller at address 33 opens the menu: the lines go to 33.
    peer.address = 33
    peer.send(5)
    assert peer.answer() == ("ACK", None)
    drawn = [peer.expect(33) for _ in range(4)]
    assert [(f.destination, bytes(f.payload)) for f in drawn] == [
        (33, line(0, "QRD-6294")), (33, line(64, "ROOT")), (33, line(0, "QRD-6294")), (33, line(64, "STATUS"))]
    assert peer.command(34) == ("NAK", 11)

    # STREAMING > MAIN STREAM > ACTIVATION: entering shows the value; 36
    # switches the main stream on, announced as 4913 to every listener.
    for command, payload, title, second in [(37, b"\x03", "QRD-6294", "STREAMING"),
                                            (38, b"", "STREAMING", "MAIN STREAM"),
                                            (38, b"", "MAIN STREAM", "ACTIVATION"),
                                            (38, b"", "ACTIVATION", "OFF")]:
        peer.send(command, payload)
        assert peer.answer() == ("ACK", None)
        assert bytes(peer.expect(33).payload) == line(0, title)
        assert bytes(peer.expect(33).payload) == line(64, second)
    peer.send(36, b"\x01")
    seen = []
    assert peer.answer() == ("ACK", None)
    assert bytes(peer.expect(33, seen=seen).payload) == line(0, "ACTIVATION")
    assert bytes(peer.expect(33, seen=seen).payload) == line(64, "ON")
    stream = peer.expect(4913, seen=seen)
    assert stream.destination == NOTIFY and stream.payload[12] & 0x06 == 0x04, stream

    # The editor's cursor: column 1 is shown as 64 (34), hidden by 35.
    for command, payload in [(38, b""), (37, b"\x01"), (38, b"")]:
        peer.send(command, payload)
        assert peer.answer() == ("ACK", None)
    cursor = peer.expect(34)
    assert (cursor.destination, bytes(cursor.payload)) == (33, b"\x40")
    peer.send(39)
    assert peer.answer() == ("ACK", None)
    assert peer.expect(35).destination == 33
    # 6 closes quietly (no 35, no 32); the link goes on.
    assert peer.command(6) == ("ACK", None)
    assert peer.expect_any((32, 33, 34, 35), 0.3) is None
    assert peer.command(16) == ("ACK", None)


class PanelView:
    """frame-console on a pseudo-terminal, as a person at a terminal runs it:
    "panel" draws the panel's two lines live and takes the keys."""

    UP, DOWN, ENTER, BACK = b"\x1b[A", b"\x1b[B", b"\r", b"\x7f"

    def __init__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(str(BIN / "frame-console"), ["frame-console"])
        self.output = b""

    def read(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    self.output += os.read(self.fd, 65536)
                except OSError:
                    return

    def wait_for(self, text, seconds=20):
        end = time.monotonic() + seconds
        while text not in self.output and time.monotonic() < end:
            self.read(0.1)
        assert text in self.output, self.output

    def type(self, keys, settle=0.4):
        os.write(self.fd, keys)
        self.read(settle)

    def screen(self):
        """The two lines of the last panel drawn."""
        last = self.output.decode(errors="replace").split("\x1b[H\x1b[2J")[-1]
        rows = re.findall(r"^    \|(.{16})\|\r?$", last, re.M)
        return tuple(rows[:2])

    def close(self):
        os.write(self.fd, b"q")
        os.write(self.fd, b"quit\n")
        self.read(0.5)
        os.close(self.fd)
        os.waitpid(self.pid, 0)


def test_a_person_walks_the_menu_in_the_console_and_the_change_persists(card_root):
    first = run_card(card_root)
    try:
        wait_listening(5100)
        view = PanelView()
        view.wait_for(b"console: type")
        view.type(b"state 3\n", 1.0)
        view.type(b"panel\n")
        walk = [(b"m", ("QRD-6294        ", "STATUS          ")),
                (view.DOWN * 3, ("QRD-6294        ", "STREAMING       ")),
                (view.ENTER, ("STREAMING       ", "MAIN STREAM     ")),
                (view.ENTER, ("MAIN STREAM     ", "ACTIVATION      ")),
                (view.ENTER, ("ACTIVATION      ", "OFF             ")),
                (view.UP, ("ACTIVATION      ", "ON              ")),
                (view.ENTER, ("MAIN STREAM     ", "ACTIVATION      ")),
                (b"2" + view.DOWN, ("MAIN STREAM     ", "PORT            ")),
                (b"1" + view.ENTER + view.ENTER, ("PORT            ", "           05004")),
                (view.UP, ("PORT            ", "           06004")),
                (view.ENTER * 4, ("MAIN STREAM     ", "PORT            ")),
                (b"m", ("MAIN STREAM     ", "PORT            "))]
        for keys, expected in walk:
            view.type(keys)
            assert view.screen() == expected, (keys, view.output[-600:])
        # NETWORK SETTINGS > IP ADDRESS: the editing cursor under its column.
        view.type(b"m5" + view.DOWN + view.ENTER + view.ENTER)
        assert view.screen() == ("IP ADDRESS      ", "192.168.010.062 ")
        assert "    |^               |" in view.output.decode(errors="replace").split("\x1b[H\x1b[2J")[-1]
        view.type(view.BACK)
        assert view.screen() == ("NETWORK SETTINGS", "IP ADDRESS      ")
        # Closed and opened again: VERSION, second page, the FPGA's version
        # word and build number as the hardware answers them (the model's
        # 1.2.3, build 23).
        view.type(b"m")
        view.type(b"m6" + view.DOWN + b"1" + view.ENTER + view.DOWN)
        assert view.screen() == ("VERSION         ", "FPGA: 1.2.3.23  "), view.output[-600:]
        view.close()
        # The block reaches the disk within its flush period (1 s at the card's time scale).
        wait_until(lambda: card_root.joinpath("usr/local/zq4/presets/current").read_bytes()[87] & 0x02 == 0, 15,
                   "the flush of the parameter block")
    finally:
        stop_card(first, timeout=30)

    second = run_card(card_root)
    try:
        wait_listening(5100, 60)
        out = frame_console("get 4913")
        assert "4913 = ef 0a 0a 01 17 74 ef 0a 0a 02 13 8e 04" in out.stdout, out.stdout
    finally:
        stop_card(second, timeout=30)
