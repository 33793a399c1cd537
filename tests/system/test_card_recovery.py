"""How long the main stream stops, seen where the card's datagrams leave it
(the copied-out port, as a viewer sees them), when the simulated card meets
a fault it recovers from by itself, in real time (no time scale): a flowhost
killed with SIGKILL is started again by the card's service manager and the
firmware has its server, then its relay, set up again, the stream back
within 5 s of the kill (less the time a loaded machine kept the threads
that bring it back waiting for a CPU), each of two times; and a codec reset
through GPIO 45 cuts the stream once (the codec is sent its formats before
its streams come on, so it does not restart them for the formats once they
run; a later pause counts less the time the machine withheld from the
stream's path meanwhile)."""
import os
import pathlib
import re
import time

import pytest

from conftest import BIN, CpuWaits, descendants, program, stop_card, wait_until
from port_reader import ArrivalTimes
from test_card_faults import pids_of
from test_card_streams import Card, MAIN_PORT, is_udp_ts

pytestmark = pytest.mark.skipif(not (BIN / "flowhost").exists(), reason="flowhost is not built")

# Seconds from the last datagram before a kill to the first after it, less
# the time the machine withheld from the recovery's threads meanwhile (see
# recovery_path): about 3 s on an idle machine, more than 5 s on a busy one
# that starves the new flowhost's start.
OUTAGE_LIMIT = 5.0
STABLE = 31  # seconds a restarted flowhost runs before the card's service manager counts it stable


class Watcher(ArrivalTimes):
    """Arrival times of the main stream's TS datagrams on the copied-out port."""

    def __init__(self):
        super().__init__(MAIN_PORT, is_udp_ts)

    def flowing_since(self, seconds):
        """True when datagrams have come without a pause of 0.5 s for `seconds`."""
        now = time.monotonic()
        times = self.between(now - seconds) + [now]
        return len(times) > 10 and times[0] - (now - seconds) < 0.5 and all(
            b - a < 0.5 for a, b in zip(times, times[1:]))

    def outage_around(self, moment, after):
        """(last datagram before `moment`, first after it), once one came
        within `after` seconds."""
        wait_until(lambda: self.between(moment + 0.05), after, "a datagram after the fault")
        before = self.between(moment - 10, moment)
        return before[-1] if before else moment, self.between(moment + 0.05)[0]

    def pauses(self, start, end, longer_than):
        times = self.between(start, end)
        return [(a - start, b - a) for a, b in zip(times, times[1:]) if b - a > longer_than]


def recovery_path(card):
    """The threads that bring the stream back after flowhost ends, as (pid,
    tid): the card's service manager (the shell that starts flowhost again),
    every flowhost, the firmware's codec control thread (it asks for the
    service and sets up its server and relays), the codec processor (whose
    stream the relay takes) and the main stream's copy out of the card (its
    socat inside, its sim/stream-out.py outside)."""
    threads = []
    for pid in descendants(card.process.pid):
        try:
            name = program(pid)
            tids = [int(tid) for tid in os.listdir("/proc/%d/task" % pid)]
            if name == "qrd6294-firmware":
                threads += [(pid, tid) for tid in tids if comm(pid, tid) == "platformCodec"]
                with open("/proc/%d/stat" % pid) as stat:
                    manager = int(stat.read().rsplit(")", 1)[1].split()[1])
                threads.append((manager, manager))
            elif name in ("flowhost", "codec-processor") or (
                    name in ("socat", "python3") and
                    b"main-stream" in pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()):
                threads += [(pid, tid) for tid in tids]
        except OSError:
            continue
    return threads


def comm(pid, tid):
    with open("/proc/%d/task/%d/comm" % (pid, tid)) as name:
        return name.read().strip()


def age(pid):
    """Seconds since the process started."""
    with open("/proc/%d/stat" % pid) as stat:
        start = int(stat.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as uptime:
        return float(uptime.read().split()[0]) - start


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    root = tmp_path_factory.mktemp("card") / "root"
    root.mkdir()
    card = Card(root, scale=None)
    watcher = Watcher()
    try:
        wait_until(lambda: "4913 = " in card.console("get 4913", check=False), 90, "the card to answer")
        card.console("stream main on udp")
        wait_until(lambda: watcher.flowing_since(5), 120, "the main stream to flow")
        yield card, watcher
    finally:
        watcher.close()
        print(card.output()[-12000:])  # shown when a test fails
        stop_card(card.process, timeout=120)


def test_a_flowhost_killed_twice_is_back_within_5_s_each_time(card):
    card, watcher = card
    outages, processes = [], []
    waits = CpuWaits(lambda: recovery_path(card)).start()
    try:
        for attempt in range(2):
            killed = pids_of(card, "flowhost")
            assert len(killed) == 1, "the card's flowhosts: %s; its output:\n%s" % (killed, card.output()[-12000:])
            processes += killed
            # As the card's service manager counts it: a flowhost that has run
            # 30 s ended by itself, started again after 1 s.
            time.sleep(max(0.0, STABLE - age(killed[0])))
            wait_until(lambda: watcher.flowing_since(3), 30, "the stream to flow before the kill")
            moment = time.monotonic()
            os.kill(killed[0], 9)
            last, first = watcher.outage_around(moment, 60)
            # The outage on the wall clock, for the waits' samples.
            wall = time.time() - time.monotonic()
            wait_until(lambda: waits.samples and waits.samples[-1][0] > first + wall, 10,
                       "a sample of the waits after the outage")
            withheld = waits.withheld(None, last + wall, first + wall)
            outages.append((first - last, withheld))
            wait_until(lambda: watcher.flowing_since(3), 30, "the stream to flow again")
            assert card.process.poll() is None
    finally:
        waits.stop()
    processes += pids_of(card, "flowhost")
    print("outages after kill -9 of flowhost (the machine withheld): %s" % ", ".join(
        "%.2f s (%.2f s)" % o for o in outages))
    late = [o for o in outages if o[0] - o[1] > OUTAGE_LIMIT]
    if late:
        print("---- the card's output ----\n" + card.output()[-30000:])
    assert not late, outages
    said = card.output()
    # The firmware saw each process go and found the next one, whichever of
    # its checks (the CPU watchdog or the service poll) noticed the kill first.
    found = {int(pid) for pid in re.findall(r"streaming service found \(process (\d+)\)", said)}
    assert set(processes) <= found, (processes, found)
    assert "streaming set up: server ready, every stream the codec sends is relayed" in said
    wait_until(lambda: "codec and streaming service fine" in card.console("get 4391"), 30, "the status bits clear")


def test_a_codec_reset_cuts_the_main_stream_once(card):
    card, watcher = card
    wait_until(lambda: watcher.flowing_since(3), 30, "the stream to flow before the reset")
    waits = CpuWaits(lambda: recovery_path(card)).start()
    try:
        moment = time.monotonic()
        assert card.ctl("gpio", "set", "45", "0").returncode == 0
        time.sleep(0.5)
        assert card.ctl("gpio", "set", "45", "1").returncode == 0
        # The stream stops for the boot and comes back ...
        wait_until(lambda: watcher.pauses(moment, None, 1.0) and watcher.flowing_since(2), 90,
                   "the stream to stop for the reset and come back")
        back = watcher.between(moment)[-1]
        # ... and runs on without a second cut while the codec gets its settings
        # (the formats came 8-10 s after the boot when they followed the apply).
        time.sleep(20)
    finally:
        waits.stop()
    # Each pause with the time the machine withheld from the stream's path
    # meanwhile: a busy machine stops the stream too, for as long.
    wall = time.time() - time.monotonic()
    pauses = [(start, length, waits.withheld(None, moment + start + wall, moment + start + length + wall))
              for start, length in watcher.pauses(moment, None, 1.0)]
    print("pauses after the reset (start, length, the machine withheld): %s" % pauses)
    # One of them is the reset's cut (on a loaded machine not always the
    # first: a stall of the machine's may come before it).
    assert pauses and len([p for p in pauses if p[1] - p[2] > 1.0]) <= 1, pauses
    later = [(start, length, waits.withheld(None, back + start + wall, back + start + length + wall))
             for start, length in watcher.pauses(back, None, 0.5)]
    assert [p for p in later if p[1] - p[2] > 0.5] == [], later
