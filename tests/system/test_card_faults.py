"""The simulated card (./card run) through real-life faults: its service
manager starts a killed flowhost again and the main stream returns; a codec
held in reset or hung is reported in the status bits, a pulled network link
in the alarms (named by the console) and on the copied-out stream, while the
LED stays as the alarm table has it; a healthy card raises no alarm; the
proxy stream is copied out too; and no thread of any program the card starts
runs at SCHED_FIFO."""
import os
import pathlib
import re
import signal
import socket
import time

import pytest

from conftest import BIN, descendants, program, wait_until
from test_card_streams import answering_card, is_udp_ts, probe

pytestmark = pytest.mark.skipif(not (BIN / "flowhost").exists(), reason="flowhost is not built")

SCHED_FIFO = 1


def pids_of(card, name):
    return [pid for pid in descendants(card.process.pid) if program(pid) == name]


def policies(pid):
    """{thread id: scheduling policy} of a process (field 41 of each task's stat)."""
    out = {}
    for task in pathlib.Path("/proc/%d/task" % pid).iterdir():
        try:
            stat = (task / "stat").read_text()
        except FileNotFoundError:
            continue
        out[int(task.name)] = int(stat.rsplit(")", 1)[1].split()[38])
    return out


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    for card, receiver in answering_card(tmp_path_factory):
        card.console("stream main on udp")
        receiver.take(50, timeout=90, wanted=is_udp_ts)
        yield card, receiver


def quiet_for(receiver, seconds):
    """True when no datagram arrives for `seconds`."""
    receiver.drain()
    time.sleep(seconds)
    return receiver.datagrams.empty()


def test_no_thread_of_the_cards_programs_runs_at_sched_fifo(card):
    card, _ = card
    programs = {pid: program(pid) for pid in descendants(card.process.pid)}
    names = set(programs.values())
    assert {"hwmodel", "codec-processor", "flowhost", "qrd6294-firmware"} <= names, names
    fifo = {(name, tid) for pid, name in programs.items() if pathlib.Path("/proc/%d" % pid).exists()
            for tid, policy in policies(pid).items() if policy == SCHED_FIFO}
    assert not fifo
    # The firmware runs its service and device threads, flowhost its streaming thread.
    assert len(policies(pids_of(card, "qrd6294-firmware")[0])) > 15


def test_a_healthy_card_raises_no_alarm_and_a_pulled_link_is_named_and_stops_the_stream(card):
    card, receiver = card
    assert "4135 = " in card.console("get 4135")
    wait_until(lambda: "no alarm on" in card.console("get 4135"), 20, "no alarm on a healthy card")
    assert "codec and streaming service fine" in card.console("get 4391")
    # The card in one look.
    status = card.console("status")
    for line in ["alarms:            none on",
                 "video input:       input ELECTRICAL; electrical locked",
                 "codec:             answers its ping",
                 "streaming service: answers, its server set up, every stream the codec sends relayed",
                 "main stream:       on, UDP/TS to 239.10.10.1:5004, plays here at udp://127.0.0.1:5004; relay "
                 "hiProxy: streaming (its last datagram ",
                 "proxy stream:      off, UDP/TS to 239.10.10.2:5006, plays here at udp://127.0.0.1:5006; relay "
                 "loProxy: RELAY_STATE_INVALID; nothing sent yet",
                 "stream protocol:   UDP/TS, one setting for both streams"]:
        assert line in status, status
    led = (card.ctl("gpio", "get", "20").stdout, card.ctl("gpio", "get", "21").stdout)
    assert led == ("0\n", "1\n")  # colour 0
    assert card.ctl("link", "down").returncode == 0
    try:
        wait_until(lambda: "alarms on: 28 Ethernet link down" in card.console("get 4135"), 20, "alarm 28")
        assert "alarms:            28 Ethernet link down (" in card.console("status")
        assert wait_until(lambda: quiet_for(receiver, 2), 20, "the copied-out stream to stop")
        # Alarm 28 only sets its status bit: the LED keeps its colour.
        assert (card.ctl("gpio", "get", "20").stdout, card.ctl("gpio", "get", "21").stdout) == led
    finally:
        assert card.ctl("link", "up").returncode == 0
    receiver.drain()
    receiver.take(50, timeout=30, wanted=is_udp_ts)
    wait_until(lambda: "no alarm on" in card.console("get 4135"), 20, "the alarm gone")


def test_a_stalled_bus_has_the_video_input_said_stale_beside_the_alarm(card):
    card, receiver = card
    assert card.ctl("stall", "on").returncode == 0
    try:
        wait_until(lambda: "alarms: the FPGA's video status has not been read for" in card.output(), 30,
                   "the firmware to count the input as lost")
        status = card.console("status")
        # The alarms count the input as lost: the video line says that what
        # the card last read of it is stale, and since when.
        assert re.search(r"^alarms:  .* 6 electrical input: no lock \(", status, re.M), status
        assert re.search(r"^video input:       stale: the card has not read the FPGA's video status since "
                         r"\d\d:\d\d:\d\d, \d+ s ago, and counts the input as lost \(as last read: input ELECTRICAL; "
                         r"electrical locked", status, re.M), status
    finally:
        assert card.ctl("stall", "off").returncode == 0
    wait_until(lambda: "alarms: the FPGA's video status is read again" in card.output(), 30, "the status read again")
    wait_until(lambda: "no alarm on" in card.console("get 4135"), 20, "the alarm gone")
    assert "video input:       input ELECTRICAL; electrical locked" in card.console("status")


def test_the_proxy_stream_is_copied_out_like_the_main_one(card, tmp_path):
    card, _ = card
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as proxy:
        proxy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        proxy.bind(("127.0.0.1", 5006))  # streamlqport of the factory environment
        proxy.settimeout(60)
        card.console("stream proxy on")
        try:
            datagrams = [d for d in (proxy.recv(65536) for _ in range(400)) if is_udp_ts(d)]
        finally:
            card.console("stream proxy off")
    assert probe(b"".join(datagrams), tmp_path / "proxy.ts") == ["aac", "h264"]


@pytest.mark.parametrize("fault", ["reset", "hang"])
def test_a_codec_held_in_reset_or_hung_is_reported_and_the_stream_returns(card, fault):
    card, receiver = card
    if fault == "reset":
        assert card.ctl("gpio", "set", "45", "0").returncode == 0
        wait_until(lambda: "codec: held in reset (GPIO 45 low)" in card.output(), 10, "the reset")
    else:
        assert card.ctl("codec", "hang").returncode == 0  # the README's way: this card's codec alone
        wait_until(lambda: "codec: hung:" in card.output(), 10, "the hang")
    # Neither answers its ping: the status bits say so (the firmware's
    # watchdog then resets the codec, and the bit clears again).
    wait_until(lambda: "codec not answering its ping" in card.console("get 4391"), 30, "status bit 0")
    receiver.drain()
    receiver.take(100, timeout=90, wanted=is_udp_ts)
    wait_until(lambda: "codec and streaming service fine" in card.console("get 4391"), 30, "status bit 0 clear")


def test_a_killed_flowhost_is_started_again_and_the_main_stream_returns(card):
    card, receiver = card
    killed = pids_of(card, "flowhost")
    assert len(killed) == 1
    os.kill(killed[0], signal.SIGKILL)
    wait_until(lambda: "card: flowhost ended by itself (killed by signal KILL); starting it again in 1 s"
               in card.output(), 10, "the report")
    wait_until(lambda: "card: flowhost started again" in card.output(), 10, "the restart")
    again = wait_until(lambda: pids_of(card, "flowhost"), 10, "a new flowhost")
    assert again != killed
    # The firmware finds the new process id and sets the server and relays up again.
    wait_until(lambda: "streaming service found (process" in card.output().split("started again")[-1], 60,
               "the firmware to see the new flowhost")
    receiver.drain()
    receiver.take(100, timeout=120, wanted=is_udp_ts)
    assert card.process.poll() is None
