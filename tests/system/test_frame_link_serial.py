"""The frame link of qrd6294-firmware on its serial port: /dev/ttyS0 of the
card root is a pseudo-terminal whose master end the test holds as the frame
controller. On the serial line the card waits for the controller's ACK of
each frame: retransmission, the NAK 1 pause, the baud-rate switch and the
busy answer during a snapshot transfer."""
import os
import random
import select
import termios
import time

import pytest

from conftest import wait_until
from framepeer import CONTROLLER, IDENTITY, Card, Peer


@pytest.fixture
def serial_card(card_root):
    """(card, peer) with the card's serial port on a pseudo-terminal."""
    started = []
    fds = []

    def start(scale="10", env=None):
        master, slave = os.openpty()
        fds.extend([master, slave])
        c = Card(card_root, scale=scale, env=env, network=False)
        os.symlink(os.ttyname(slave), c.root / "dev/ttyS0")
        c.start()
        started.append(c)
        return c, Peer(master)

    yield start
    for c in started:
        c.kill()
    for fd in fds:
        os.close(fd)


def speed(peer):
    """The line speed the card set on its end of the pseudo-terminal."""
    return termios.tcgetattr(peer.io)[5]


def waiting(peer):
    """True when nothing of the card's is waiting to be read: the next frame's
    read time is then its arrival (a frame read from the buffer came while
    the test was busy elsewhere, at a time the test cannot tell)."""
    return not peer.buffer and not select.select([peer.fileno()], [], [], 0)[0]


def test_an_unacknowledged_frame_is_sent_three_times_one_second_apart(serial_card):
    card, peer = serial_card(scale="1")
    seen = []  # (read time, whether the test was waiting when it came)
    # Judged at the read that brings the identity frame: frames the card
    # sends before it are read first, and the identity may come in their
    # wake, already waiting.
    deadline = time.monotonic() + 20
    while True:
        waited = waiting(peer)
        first = peer.next(max(0.0, deadline - time.monotonic()))
        assert first is not None, card.log()
        if first.command == IDENTITY:
            break
    seen.append((time.monotonic(), waited))
    while True:
        waited = waiting(peer)
        again = peer.next(2.5)
        if again is None:
            break
        assert again.raw == first.raw
        seen.append((time.monotonic(), waited))
    assert len(seen) == 3
    # A gap is judged where both of its ends were read as they came.
    gaps = [b - a for (a, on_time), (b, then) in zip(seen, seen[1:]) if on_time and then]
    assert gaps, seen
    assert all(0.9 <= gap < 2.0 for gap in gaps), gaps


def test_nak_1_pauses_before_the_next_attempt_other_naks_do_not(serial_card):
    card, peer = serial_card(scale="1")
    first = peer.expect(IDENTITY, timeout=20)
    assert first is not None, card.log()
    peer.nak(first, 2)
    t0 = time.monotonic()
    second = peer.next(3)
    quick = time.monotonic() - t0
    peer.nak(second, 1)
    t1 = time.monotonic()
    third = peer.next(3)
    paused = time.monotonic() - t1
    assert second.raw == first.raw and third.raw == first.raw
    assert quick < 0.5
    assert 0.9 <= paused < 2.0
    peer.ack(third)
    assert peer.quiet(1.5)


def test_baud_switch_after_the_acknowledged_answer(serial_card):
    card, peer = serial_card()
    peer.ack(peer.expect(IDENTITY, timeout=20))
    assert speed(peer) == termios.B115200
    peer.send(292, b"\x05\x00")
    assert peer.answer() == ("ACK", None)
    answer = peer.expect(293)
    assert (answer.destination, answer.payload) == (CONTROLLER, b"\x04")
    assert speed(peer) == termios.B115200
    peer.ack(answer)
    wait_until(lambda: speed(peer) == termios.B460800, 5, "the switch to 460800 baud")
    # Still the same link at the new speed; in link state 3 no more switches.
    peer.send(12, b"\x03")
    assert peer.answer() == ("ACK", None)
    peer.send(292, b"\x01\x00")
    assert peer.answer() == ("NAK", 6)


def test_a_running_snapshot_answers_busy_and_still_takes_acks(serial_card):
    card, peer = serial_card()
    peer.ack(peer.expect(IDENTITY, timeout=20))
    peer.send(57353)
    assert peer.answer(timeout=30) == ("ACK", None)  # after the snapshot script has run
    first = peer.expect(57354)
    assert first.payload[0] == 0
    peer.send(57353)
    assert peer.answer() == ("NAK", 1)
    peer.send(16)
    assert peer.answer() == ("NAK", 1)
    peer.ack(first)
    second = peer.expect(57354)
    assert second is not None and second.payload[0] == 0 and second.payload[1:] != first.payload[1:]
    # The controller stops answering: after three tries the transfer ends.
    assert peer.next(0.3).raw == second.raw
    assert peer.next(0.3).raw == second.raw
    time.sleep(0.5)
    peer.send(16)
    assert peer.answer() == ("ACK", None)


def test_random_bytes_on_the_line_leave_the_card_answering(serial_card):
    card, peer = serial_card()
    peer.ack(peer.expect(IDENTITY, timeout=20))
    rng = random.Random(22)
    for _ in range(10):
        peer.write(bytes(rng.randrange(256) for _ in range(300)))
        time.sleep(0.02)
    time.sleep(0.7)
    while (f := peer.next(0.3)) is not None:
        if f.command not in (0, 1):
            peer.ack(f)
    peer.send(16)
    assert peer.answer() == ("ACK", None)
    assert peer.expect(17).payload == b"\xff\x55\xaa"
    assert card.process.poll() is None
