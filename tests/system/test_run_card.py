"""The simulated card as ./card run starts it (sim/run-card.sh), stopped and
ended the ways a person ends it: Ctrl-C stops the firmware before the
hardware model, SIGTERM leaves no process and no port behind, a second card
on the same file system is refused, a card whose port another program holds
is refused (or stopped, when the port is taken while it starts) naming the
port, and a firmware that dies says how."""
import os
import pathlib
import signal
import socket
import subprocess

import pytest

from conftest import BIN, descendants, end_card, patience, program, run_card, wait_until

CARD_PORTS = (5100, 5113, 8989, 9009)


def listening_ports():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines()}


# What runs besides the card's programs: the network namespace's bridges (a
# bridge waits for its listener with ss and sleep; a stream's copy out ends
# in sim/stream-out.py)
BRIDGES = {"bash", "socat", "ss", "sleep", "python3"}
CARD_PROGRAMS = {"hwmodel", "codec-processor", "qrd6294-firmware"} | (
    {"flowhost"} if (BIN / "flowhost").exists() else set())


def started(card):
    """The card's programs by name, once all its ports listen (they run in
    the card's network namespace, below the script's bridges)."""
    wait_until(lambda: set(CARD_PORTS) <= listening_ports(), 30, "the card's ports")
    programs = {program(pid): pid for pid in descendants(card.pid) if program(pid)}
    assert set(programs) - BRIDGES == CARD_PROGRAMS, programs
    return {name: pid for name, pid in programs.items() if name not in BRIDGES}


def gone(pids):
    return not any(pathlib.Path("/proc/%d" % pid).exists() for pid in pids)


def test_ctrl_c_stops_the_firmware_first_and_a_second_card_is_refused(card_root):
    card = run_card(card_root, session=True)
    try:
        programs = started(card)
        assert set(programs) == CARD_PROGRAMS, programs
        second = run_card(card_root)
        output, _ = second.communicate(timeout=30)
        assert second.returncode == 1, output
        assert "card: a simulated card already runs on %s" % card_root in output
        os.killpg(card.pid, signal.SIGINT)  # the terminal's Ctrl-C: the whole foreground group
        output, _ = card.communicate(timeout=60)
    finally:
        end_card(card)
    assert card.returncode == 0, output
    assert output.index("firmware: stopped") < output.index("hwmodel: stopped") < output.index("card: stopped")
    assert "SPI_IOC_MESSAGE" not in output  # no transfer found the model gone
    wait_until(lambda: gone(programs.values()), 10, "the card's programs to end")


def test_a_dead_firmware_is_reported_and_sigterm_leaves_nothing_behind(card_root):
    card = run_card(card_root)
    try:
        programs = started(card)
        subprocess.run(["kill", "-SEGV", str(programs["qrd6294-firmware"])], check=True)
        output, _ = card.communicate(timeout=60)
    finally:
        end_card(card)
    assert "card: qrd6294-firmware ended by itself (killed by signal SEGV)" in output
    assert card.returncode == 128 + signal.SIGSEGV, output
    assert "hwmodel: stopped" in output
    wait_until(lambda: gone(programs.values()), 10, "the card's programs to end")
    # A new card starts on the same file system once the first has gone.
    again = run_card(card_root)
    try:
        programs = started(again)
        again.send_signal(signal.SIGTERM)
        output, _ = again.communicate(timeout=60)
    finally:
        end_card(again)
    assert again.returncode == 0, output
    assert output.index("firmware: stopped") < output.index("hwmodel: stopped")
    wait_until(lambda: gone(programs.values()), 10, "the card's programs to end")
    assert not set(CARD_PORTS) & listening_ports()


def test_a_service_that_fails_at_every_start_is_started_again_after_growing_pauses(card_root):
    from test_card_streams import Card
    card = Card(card_root, extra_env={"QRD_FLOWHOST_MODE": "broken"})  # flowhost refuses the mode at once
    try:
        wait_until(lambda: "starting it again in 4 s" in card.output(), 60, "the third pause")
        out = card.output()
        assert "card: flowhost ended by itself (exit status 2); starting it again in 1 s" in out
        assert ("card: flowhost ended by itself (exit status 2, 2 times in a row within 30 s of its start); "
                "starting it again in 2 s") in out
        assert out.count("card: flowhost started again") == 2
        assert card.process.poll() is None  # the card goes on without its streaming service
        second = run_card(card_root)
        output, _ = second.communicate(timeout=30)
        assert second.returncode == 1, output
        assert "card: a simulated card already runs on %s" % card_root in output
    finally:
        card.process.send_signal(signal.SIGINT)
        card.process.wait(timeout=60)
    assert card.process.returncode == 0, card.output()


def processes_of(root):
    """The pids of the processes running on the card file system `root` (its
    QRD_ROOT in their environment): the card's programs, bridges and script."""
    mark = b"QRD_ROOT=%s\0" % str(root).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if mark in pathlib.Path("/proc/%s/environ" % pid).read_bytes():
                found.append(int(pid))
        except OSError:
            pass
    return found


def hold(port):
    """A listener of this test's own on 127.0.0.1:`port` (the test's network
    namespace: no real card's port)."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    holder.listen()
    return holder


def card_end(card):
    """The output of a card that must end by itself (the test fails if it goes on)."""
    try:
        output, _ = card.communicate(timeout=patience(30))
    except subprocess.TimeoutExpired:
        end_card(card)
        raise AssertionError("the card went on")
    return output


OWN_PROGRAM = pathlib.Path("/proc/self/comm").read_text().strip()


# The ports the tools outside reach the card on, where the card's bridge
# listens on each, and what each is.
@pytest.mark.parametrize("port, address, what, mode", [
    (5100, "127.0.0.1", "frame link", "ts"),
    (5113, "0.0.0.0", "pcode link", "ts"),
    (8888, "127.0.0.1", "flowhost's HTTP", "ts"),
    (8989, "127.0.0.1", "register debug", "ts"),
    (9009, "0.0.0.0", "codec status", "ts"),
    (6970, "0.0.0.0", "RTSP", "es"),  # flowhost's RTSP server in ES mode
], ids=lambda value: str(value))
def test_a_card_whose_port_another_program_holds_does_not_start(card_root, port, address, what, mode):
    holder = hold(port)
    try:
        card = run_card(card_root, extra_env={"QRD_FLOWHOST_MODE": mode})
        output = card_end(card)
    finally:
        holder.close()
    assert card.returncode == 1, output
    assert ("card: port %d (%s) on %s is taken by another program: %s (pid %d) listens on 127.0.0.1:%d\n"
            % (port, what, address, OWN_PROGRAM, os.getpid(), port)) in output, output
    assert "hwmodel" not in output, output  # nothing of the card started
    assert not processes_of(card_root)


def test_a_port_taken_while_the_card_starts_stops_the_card(card_root):
    card = run_card(card_root)
    holder = None
    try:
        # The check of the ports is over; the firmware's frame link (5100),
        # and so its bridge outside, comes seconds later.
        for line in card.stdout:
            if line.startswith("card: hardware model on"):
                break
        holder = hold(5100)
        output = card_end(card)
    finally:
        if holder:
            holder.close()
        end_card(card)
    assert card.returncode == 1, output
    assert "card: port 5100 (frame link) on 127.0.0.1 is taken by another program; stopping the card\n" in output
    assert output.index("firmware: stopped") < output.index("hwmodel: stopped") < output.index("card: stopped")
    assert output.rstrip().endswith("card: port 5100 (frame link) on 127.0.0.1 is taken by another program"), output
    wait_until(lambda: not processes_of(card_root), 10, "the card's processes to end")
