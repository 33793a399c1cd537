"""`frame-console -e status` on the whole simulated card (./card run, in
real time) while it meets a fault and recovers by itself: its codec line
and its streaming service line say what the firmware knows, from the moment
the firmware logs it, and since when. Each reading is judged against the
firmware's log: what its lines had said before the reading started, and the
time of the line that said it (a part they changed while it ran is not
judged). A flowhost killed with SIGKILL is said not to answer from the
first reading after the firmware logs it down, and to answer again, its
server set up and the main stream relayed, once the firmware has found it
and set it up again; a codec that hangs, is held in reset or is killed has
the main stream said not relayed, in the firmware's words, from the moment
the firmware knows the codec has gone, and relayed again once its relay
runs; a hung codec, reset by the card, is said connected again with its
stream relayed while the card has not pinged it again, the ping it did not
answer said as stale with its age, and answering its ping once it has. The
main relay is said not to stream from the moment its datagrams, copied out
of the card, have stopped, and to stream while they flow, whatever the
streaming service's own reading; with the service down the card's mode is
the one it was started in. Through all of it the card's status byte
(parameter 4391) holds bits 0 and 1 only. The card's service manager is
held while the test needs a fault to last (SIGSTOP), so that the readings
it judges are taken, however loaded the machine."""
import bisect
import datetime
import os
import re
import signal
import threading
import time

import pytest

from conftest import BIN, stop_card, wait_until
from port_reader import ArrivalTimes
from test_card_faults import pids_of
from test_card_streams import MAIN_PORT, Card

pytestmark = pytest.mark.skipif(not (BIN / "flowhost").exists(), reason="flowhost is not built")

# The firmware's lines that change what `status` says: (text, part, value).
EVENTS = [
    ("codec watchdog: the codec does not answer its ping", "codec", "silent"),
    ("codec watchdog: the codec answers its ping again", "codec", "answers"),
    ("codec control: codec connected", "link", "up"),
    ("codec control: codec disconnected", "link", "down"),
    ("codec control: streaming service down", "service", "down"),
    ("codec control: streaming service found", "service", "up"),
    ("codec control: streaming not set up:", "relayed", False),
    ("codec control: streaming set up: server ready", "relayed", True),
]
# Before the first of them: the firmware starts without the service found
# and the codec not connected.
START = {"codec": "answers", "link": "down", "service": "down", "relayed": False}

CODEC = {"silent": "codec:             did not answer its last ping",
         "answers": "codec:             answers its ping"}
# A codec that connected again after the ping it did not answer (the card
# reset it): its connection, then that ping as stale, with its time and age
# (the parts of the line, the ages between them).
STALE_PING = ["codec:             connected since %s, ",
              " s ago, after the card reset it; its ping is not known since: the last, at %s, ",
              " s ago, was not answered (stale: the card pings it again 35 s after that one)"]
DOWN = "streaming service: does not answer"
UNRELAYED = "streaming service: answers; a stream that is on is not relayed"
RELAYED = "streaming service: answers, its server set up, every stream the codec sends relayed"

# The main relay as the copy of its stream out of the card saw it: datagrams
# flowing, or none for a while.
FLOWING = "; relay hiProxy: streaming (its last datagram "
STOPPED = "nothing sent since "

STAMPED = re.compile(r"(\d\d):(\d\d):(\d\d\.\d+) (.*)")
STATUS_BYTE = re.compile(r"^4391 = ([0-9a-f]{2})\b", re.M)


def log(card):
    """(time, text) of the card's time-stamped output lines (the time of day
    run-card.sh put before each, taken as today's)."""
    now = time.time()
    midnight = datetime.datetime.combine(datetime.date.today(), datetime.time()).timestamp()
    lines = []
    for line in card.output().splitlines():
        match = STAMPED.fullmatch(line)
        if match:
            at = midnight + int(match[1]) * 3600 + int(match[2]) * 60 + float(match[3])
            lines.append((at - 86400 if at > now + 3600 else at, match[4]))
    return lines


def logged(card, text, since):
    """The time of the first line holding `text` logged at or after `since`, or None."""
    return next((at for at, line in log(card) if at >= since and text in line), None)


def events_of(card):
    """(time, part, value, line) of the firmware's lines in EVENTS, in their order."""
    return [(at, part, value, line) for at, line in log(card) for text, part, value in EVENTS if text in line]


def state_at(events, moment):
    state = dict(START)
    for at, part, value, _ in events:
        if at <= moment:
            state[part] = value
    return state


def service_line(state):
    if state["service"] == "down":
        return DOWN
    return RELAYED if state["relayed"] else UNRELAYED


def hms(at):
    """The time of day of a log line, as its stamp gives it."""
    return time.strftime("%H:%M:%S", time.localtime(at))


def said_at(events, moment):
    """What a reading started at `moment` must hold, from the firmware's
    lines before it: the codec line's and the service line's parts, each
    with the time of the line that said it (the firmware's own words for a
    stream not relayed). A codec connected since the ping it did not answer
    (the card reset it) is said so, and that ping as stale, with its age."""
    state, last = dict(START), {}
    for event in events:
        if event[0] <= moment:
            state[event[1]] = event[2]
            last[event[1]] = event
    if state["codec"] == "silent" and state["link"] == "up" and "codec" in last and \
            int(last["link"][0]) > int(last["codec"][0]):
        codec = [STALE_PING[0] % hms(last["link"][0]), STALE_PING[1] % hms(last["codec"][0]), STALE_PING[2]]
    else:
        codec = [CODEC[state["codec"]]]
        if state["codec"] == "silent":
            codec.append("did not answer its last ping (%s, " % hms(last["codec"][0]))
        if "link" not in last:
            codec.append("; not connected yet")
        else:
            codec.append("; %s since %s, " % ("connected" if state["link"] == "up" else "not connected",
                                              hms(last["link"][0])))
    service = [service_line(state)]
    if state["service"] == "down":
        service.append("does not answer (the card asks it again every second), since %s, " % hms(last["service"][0])
                       if "service" in last else "does not answer (the card has not found it yet)")
    elif state["relayed"]:
        service.append("relayed, since %s, " % hms(last["relayed"][0]))
    elif "relayed" in last:
        at, _, _, line = last["relayed"]
        service.append("not relayed since %s, " % hms(at))
        service.append("(then: %s" % line.partition("not relayed: ")[2])
    return {"codec": codec, "service": service}


class Readings:
    """`status` read again and again, one reading after the other, in a thread
    of its own: (start, end, output) of each, times as time.time()."""

    def __init__(self, card):
        self.card, self.taken = card, []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            start = time.time()
            output = self.card.console("status; get 4391", check=False)
            self.taken.append((start, time.time(), output))

    def between(self, start, end=None):
        """The readings that started at or after `start` and ended by `end`."""
        return [r for r in list(self.taken) if r[0] >= start and (end is None or r[1] <= end)]

    def wait(self, start, count=2):
        """Waits until `count` readings that started at or after `start` have ended."""
        wait_until(lambda: len(self.between(start)) >= count, 60, "%d readings after %.3f" % (count, start))

    def stop(self):
        self.stopping.set()
        self.thread.join()


def misread(card, readings):
    """The readings whose codec or streaming service line is not what the
    firmware's log had said before they started, and since when, with what
    it had said."""
    events = events_of(card)
    wrong = []
    for start, end, output in readings:
        before, after = said_at(events, start), said_at(events, end)
        for line in ("codec", "service"):
            if before[line] == after[line] and not all(part in output for part in before[line]):
                wrong.append((start, before[line], output))
    return wrong


class Datagrams(ArrivalTimes):
    """The arrival times (time.time()) of the main stream's datagrams where
    the card copies it out, as a viewer takes them."""

    def __init__(self):
        super().__init__(MAIN_PORT)

    def arrived(self, datagram, at):
        super().arrived(datagram, at - self.offset)

    def all(self):
        with self.lock:
            return list(self.times)


def main_line(output):
    return next((line for line in output.splitlines() if line.startswith("main stream:")), "")


def relay_misread(readings, times):
    """(what the datagrams did, start, main stream line) of the readings
    whose main relay line says otherwise than the datagrams did meanwhile: a
    reading started 1.5 s or more after the last datagram, with none during
    it, says that nothing is sent (and not that it streams); one during
    which they came no more than 0.5 s apart, from 1 s before it to its
    end, says that it streams. (The status takes 1 s without a datagram
    for a stream that stopped.) Also the count of readings judged stopped."""
    wrong, stopped = [], 0
    for start, end, output in readings:
        line = main_line(output)
        first = bisect.bisect_right(times, start)
        during = times[first:bisect.bisect_right(times, end)]
        if first > 0 and start - times[first - 1] >= 1.5 and not during:
            stopped += 1
            if "; relay hiProxy: " not in line or STOPPED not in line.partition("; relay hiProxy: ")[2] or \
                    "STREAMING" in line or "streaming (" in line:
                wrong.append(("none for %.1f s" % (start - times[first - 1]), start, line))
            continue
        span = times[bisect.bisect_left(times, start - 1.0):bisect.bisect_right(times, end)]
        if span and span[0] <= start - 0.5 and span[-1] >= end - 0.5 and \
                all(b - a <= 0.5 for a, b in zip(span, span[1:])) and FLOWING not in line:
            wrong.append(("flowing", start, line))
    return wrong, stopped


def high_status_bits(readings):
    """The readings that got no parameter 4391, or one with a bit above 1 set."""
    return [(start, output) for start, _, output in readings
            if not STATUS_BYTE.search(output) or int(STATUS_BYTE.search(output)[1], 16) & 0xFC]


def steady(card, readings):
    """Waits until the codec is connected and the main stream streams (as
    flowhost says), the firmware's log says the codec answers and the stream
    is relayed, and a reading taken since says so."""
    def settled():
        lines = log(card)
        joined = [at for at, line in lines if "codec control: codec connected" in line]
        left = [at for at, line in lines if "codec control: codec disconnected" in line]
        if not joined or (left and left[-1] > joined[-1]) or card.relay_state("hiProxy") != "RELAY_STATE_STREAMING":
            return False
        events = events_of(card)
        if state_at(events, time.time()) != {"codec": "answers", "link": "up", "service": "up", "relayed": True}:
            return False
        last = max([at for at, _, _, _ in events] + [joined[-1]])
        return any(CODEC["answers"] in out and RELAYED in out for _, _, out in readings.between(last))
    wait_until(settled, 120, "the card to settle: codec connected and answering, main stream relayed")


def the_one(pids):
    assert len(pids) == 1, pids
    return pids[0]


def parent(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def codec_board(card):
    """The codec processor's board (its firmware is a child of the same name,
    which a board coming out of reset may be ending or starting)."""
    def board():
        pids = pids_of(card, "codec-processor")
        try:
            boards = [pid for pid in pids if parent(pid) not in pids]
        except OSError:  # one ended while it was read
            return None
        return boards[0] if len(boards) == 1 else None
    return wait_until(board, 30, "one codec board")


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    """The module's card in real time with its main stream on and relayed,
    and `status` read over and over."""
    root = tmp_path_factory.mktemp("card") / "root"
    root.mkdir()
    datagrams = Datagrams()
    card = Card(root, scale=None)
    readings = None
    try:
        wait_until(lambda: "4913 = " in card.console("get 4913", check=False), 90, "the card to answer")
        card.console("stream main on udp")
        readings = Readings(card)
        yield card, readings, datagrams
    finally:
        datagrams.close()
        if readings is not None:
            readings.stop()
        # Shown when a test fails, without the console's own comings and goings.
        print("\n".join(line for line in card.output().splitlines() if "frame link: controller" not in line)[-20000:])
        stop_card(card.process, timeout=120)


def show(taken, moment, what):
    """Prints each reading's codec, service and main stream lines, timed from the fault."""
    for start, end, output in taken:
        print("%+.3f..%+.3f s from %s: %s" % (start - moment, end - moment, what, " | ".join(
            line for line in output.splitlines() if line.startswith(("codec:", "streaming service:", "main stream:")))))


def test_a_killed_flowhost_is_said_not_to_answer_once_the_firmware_knows_and_back_once_it_is(card):
    card, readings, datagrams = card
    steady(card, readings)
    moment = time.time()
    flowhost = the_one(pids_of(card, "flowhost"))
    manager = parent(flowhost)
    os.kill(manager, signal.SIGSTOP)  # no flowhost started again meanwhile
    try:
        os.kill(flowhost, signal.SIGKILL)
        down = wait_until(lambda: logged(card, "codec control: streaming service down (no answer)", moment), 60,
                          "the firmware to find the service down")
        readings.wait(down, 3)
    finally:
        resumed = time.time()
        os.kill(manager, signal.SIGCONT)
    found = wait_until(lambda: logged(card, "codec control: streaming service found", down), 90, "the service again")
    ready = wait_until(lambda: logged(card, "codec control: streaming set up: server ready", found), 90,
                       "the main stream relayed again")
    readings.wait(ready)
    taken = readings.between(moment)
    show(taken, moment, "the kill")
    print("logged down at %+.3f s, found at %+.3f s, relayed at %+.3f s" % (down - moment, found - moment,
                                                                             ready - moment))
    # From the first reading that started after the firmware logged it.
    outage = readings.between(down, found)
    assert len(outage) >= 3 and all(DOWN in output for _, _, output in outage), outage
    # The card's status byte says nothing of it.
    assert high_status_bits(outage) == []
    # The mode is the one the card was started in, whether the service
    # answers or not: TS, the stream to its destination and where it plays
    # here; its relay unknown, and nothing sent.
    assert all("main stream:       on, UDP/TS to 239.10.10.1:5004, plays here at udp://127.0.0.1:5004; relay "
               "hiProxy: unknown: " in output and "does not say its mode" not in output
               for _, _, output in readings.between(down, resumed)), outage
    assert not [r for r in readings.between(found) if DOWN in r[2]]
    assert RELAYED in readings.between(ready)[-1][2]
    assert misread(card, taken) == []
    assert relay_misread(taken, datagrams.all())[0] == []


def hang(card):
    os.kill(codec_board(card), signal.SIGUSR1)  # it answers nothing, not even ping, until the firmware resets it
    return lambda: None


def hold_in_reset(card):
    assert card.ctl("gpio", "set", "45", "0").returncode == 0
    return lambda: card.ctl("gpio", "set", "45", "1")


def kill(card):
    board = codec_board(card)
    manager = parent(board)
    os.kill(manager, signal.SIGSTOP)  # no codec started again meanwhile
    os.kill(board, signal.SIGKILL)
    return lambda: os.kill(manager, signal.SIGCONT)


# The fault, the firmware's line that says it knows the codec has gone, and
# its words for the codec then.
FAULTS = {
    "reset": (hold_in_reset, "codec control: codec disconnected", "the codec is not connected"),
    "kill": (kill, "codec control: codec disconnected", "the codec is not connected"),
    "hang": (hang, "codec watchdog: the codec does not answer its ping", "the codec does not answer its ping"),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_the_main_stream_is_said_not_relayed_while_the_codec_is_away(card, fault):
    card, readings, datagrams = card
    steady(card, readings)
    moment = time.time()
    start, known, words = FAULTS[fault]
    end = start(card)
    try:
        gone = wait_until(lambda: logged(card, known, moment), 90, "the firmware to know the codec has gone")
        unrelayed = wait_until(lambda: logged(card, "codec control: streaming not set up:", moment), 30,
                               "the main stream said not relayed")
        assert unrelayed - gone < 1.0, (gone, unrelayed)  # said together
        readings.wait(unrelayed)
    finally:
        end()
    ready = wait_until(lambda: logged(card, "codec control: streaming set up: server ready", unrelayed), 120,
                       "the main stream relayed again")
    readings.wait(ready)
    taken = readings.between(moment)
    show(taken, moment, "the fault")
    away = readings.between(unrelayed, ready)
    said = "%s since %s, " % (UNRELAYED, hms(unrelayed))
    assert away and all(said in output and "(then: main stream (relay hiProxy), %s" % words in output
                        for _, _, output in away), away
    # A stream not relayed is no status bit.
    assert high_status_bits(away) == []
    assert RELAYED in readings.between(ready)[-1][2]
    # The main relay: not streaming from the moment the datagrams have
    # stopped (the streaming service says so seconds late), streaming once
    # they flow (the service says so only with its next statistics).
    wrong, stopped = relay_misread(taken, datagrams.all())
    assert stopped > 0 and wrong == [], wrong
    assert misread(card, taken) == []
    if fault == "hang":
        # The answer to a ping is news only at the next ping: 35 s after the
        # one that failed. Until the codec is back the codec line says it
        # did not answer.
        back = logged(card, "codec control: codec connected", gone)
        assert back is not None and back < ready, (gone, back, ready)
        silent = readings.between(gone, back)
        assert silent and all(CODEC["silent"] in output for _, _, output in silent), silent
        # The codec the card reset is back with its stream relayed before
        # that ping: said connected, since when, and the ping it did not
        # answer as stale, with its time and age; once it answers, said too.
        answered = wait_until(lambda: logged(card, "codec watchdog: the codec answers its ping again", gone), 90,
                              "the codec to answer its ping again")
        readings.wait(answered)
        show(readings.between(ready), moment, "the fault")
        waiting = readings.between(ready, answered)
        stale = [STALE_PING[0] % hms(back), STALE_PING[1] % hms(gone), STALE_PING[2]]
        assert waiting and all(all(part in output for part in stale) and RELAYED in output
                               for _, _, output in waiting), waiting
        link = "; connected since %s, " % hms(back)
        last = readings.between(answered)[-1][2]
        assert CODEC["answers"] + link in last and RELAYED in last, last
        assert misread(card, readings.between(moment)) == []
