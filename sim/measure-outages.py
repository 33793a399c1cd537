#!/usr/bin/env python3
"""How long the main stream stops when the simulated card meets a fault, seen
as a viewer sees it: a datagram watcher on the port that ./card run copies
the main stream out to (127.0.0.1:5004).

Run next to the card's programs (./card exec python3 sim/measure-outages.py)
while no other card runs here (it takes the card's ports and 5004: a player
left open there is named and the run ends with status 1 before it starts
anything); it starts its own card (sim/run-card.sh) on a fresh card file
system in real time, from the build tree that ./card run makes (build-run/,
else build/; --binary-dir names another), turns the main stream on (as the
fault "start", measured, or else before the first fault) and waits until it
is steady, then meets each fault in turn and prints, per fault, every gap of
more than GAP seconds between two datagrams in the WINDOW seconds after the
fault (when it began, relative to the fault, and how long it lasted) and
when the stream was steady again. A stream that never becomes steady ends
the run with status 1: nothing is measured on a stream that is off. The
card is stopped as ./card stops it, with a TERM. Its card file system and
output (in a directory outages-* of the temporary directory) are removed at
the end, failed runs included (the end of the card's output is printed
then); --keep keeps them, --output-dir DIR puts them in DIR and keeps them.
It says at its start how long it will take: about 18 minutes with every
fault (each watched for WINDOW seconds, 75 by default).

  measure-outages.py [--faults a,b,...] [--window S] [--gap S] [--steady S]
                     [--binary-dir DIR] [--output-dir DIR | --keep]

Faults: start (the first stream on after the card has started; measured
first), unlock, lock, format, audio, rtp, udp, codec-kill (the codec
processor killed with SIGKILL, started again by the card), codec-reset,
codec-hang (hwmodel-ctl codec hang), flowhost-kill, flowhost-crash, boot
(the card stopped and started again with the main stream stored on: from its
start), stop (last: the time from the TERM until the card has ended).
"""
import argparse
import errno
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "system"))
sys.path.insert(0, str(TOP / "sim"))
from port_reader import ArrivalTimes  # noqa: E402
from proc_sockets import holders, socket_rows  # noqa: E402
# The tree ./card run builds, else the test build.
BINARY_DIR = next((TOP / tree for tree in ("build-run", "build") if (TOP / tree / "bin/qrd6294-firmware").exists()),
                  TOP / "build-run")
MAIN_PORT = 5004
FAULTS = ["start", "unlock", "lock", "format", "audio", "rtp", "udp", "codec-kill", "codec-reset", "codec-hang",
          "flowhost-kill", "flowhost-crash", "boot", "stop"]


# The seconds a card takes to start and answer (its media made on the first
# run takes about a minute more), to stop, and those the fault "start" and
# "boot" are watched beyond the window: the estimate of a run's length.
CARD_START_S = 15
MEDIA_S = 60
CARD_STOP_S = 10
LONGER_WINDOW_S = 30
STEADY_WAIT_S = 120  # at most, for a stream turned on to be steady


def udp_holders(port):
    """'name (pid N)' of each process here with a UDP socket on `port`."""
    return holders({fields[9] for _, fields in socket_rows(("/proc/net/udp", "/proc/net/udp6"))
                    if int(fields[1].split(":")[1], 16) == port})


class Watcher(ArrivalTimes):
    """Arrival times of the datagrams on 127.0.0.1:MAIN_PORT."""

    def __init__(self):
        super().__init__(MAIN_PORT)

    def last(self):
        with self.lock:
            return self.times[-1] if self.times else None


class Card:
    def __init__(self, root, binary_dir, log, extra_env):
        env = dict(os.environ, QRD_ROOT=str(root), QRD_BINARY_DIR=str(binary_dir))
        env.pop("QRD_TIME_SCALE", None)
        env.update(extra_env)
        self.root = root
        self.bin = pathlib.Path(binary_dir) / "bin"
        self.process = subprocess.Popen(["bash", str(TOP / "sim/run-card.sh")], stdout=log,
                                        stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def stop(self):
        """As ./card stops a card: a TERM to its script, which stops the
        firmware first, then the stand-ins (at most 30 s each)."""
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=300)

    def console(self, commands):
        try:
            return subprocess.run([str(self.bin / "frame-console"), "-q", "-w", "15", "-e", commands],
                                  capture_output=True, text=True, timeout=90).stdout
        except subprocess.TimeoutExpired:
            return ""

    def ctl(self, *command):
        """A command to the card's hardware model; a note when it was refused."""
        try:
            out = subprocess.run([str(self.bin / "hwmodel-ctl"), "-s", str(self.root / "var/run/hwmodel.sock"),
                                  *command], capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            return "(hwmodel-ctl %s: no answer)" % " ".join(command)
        return "(%s)" % (out.stdout + out.stderr).strip() if out.returncode != 0 else None

    def kill(self, name, number):
        """Sends signal `number` to the card's oldest `name`; a note when none runs."""
        try:
            os.kill(self.pids(name)[0], number)
        except (IndexError, ProcessLookupError):
            return "(no %s of the card runs)" % name
        return None

    def pids(self, name):
        """The card's processes running program `name` (oldest first)."""
        out = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                program = (entry / "cmdline").read_bytes().split(b"\0")[0].decode()
                environ = (entry / "environ").read_bytes()
            except OSError:
                continue
            if pathlib.Path(program).name == name and b"QRD_ROOT=%s\0" % str(self.root).encode() in environ:
                out.append(int(entry.name))
        return sorted(out)


def gaps(times, start, gap):
    """(begin relative to start, length) of each pause longer than `gap` from
    `start` on; a stream that has not begun yet counts as a pause from start."""
    out = []
    previous = start
    for t in times:
        if t - previous > gap:
            out.append((previous - start, t - previous))
        previous = t
    return out


def steady_at(times, start, gap, steady):
    """When (relative to start) the stream began to flow without a pause
    longer than `gap` for `steady` seconds, or None."""
    begin = None
    previous = None
    for t in times:
        if previous is None or t - previous > gap:
            begin = t
        previous = t
        if t - begin >= steady:
            return begin - start
    return None


def estimate(faults, args, binary_dir):
    """The seconds a run of `faults` takes, about."""
    seconds = CARD_START_S + CARD_STOP_S
    if not (pathlib.Path(binary_dir) / "media").is_dir():
        seconds += MEDIA_S
    if "start" not in faults:
        seconds += args.steady + 5
    for fault in faults:
        if fault in ("start", "boot"):
            seconds += args.window + LONGER_WINDOW_S + (CARD_STOP_S + CARD_START_S if fault == "boot" else 0)
        elif fault != "stop":
            seconds += args.window
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--faults", default=",".join(FAULTS))
    parser.add_argument("--window", type=float, default=75, help="seconds watched after each fault")
    parser.add_argument("--gap", type=float, default=0.5, help="the shortest pause counted as an outage")
    parser.add_argument("--steady", type=float, default=15, help="seconds without a pause that make it steady")
    parser.add_argument("--binary-dir", default=str(BINARY_DIR))
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--output-dir", default=None, help="the card's file system and output go here, kept")
    where.add_argument("--keep", action="store_true", help="keep the card's file system and output")
    args = parser.parse_args()
    faults = args.faults.split(",")
    unknown = set(faults) - set(FAULTS)
    if unknown:
        parser.error("unknown faults: %s" % ", ".join(sorted(unknown)))
    # The first stream on is measured first, the card's stop last.
    faults = [f for f in faults if f == "start"] + [f for f in faults if f not in ("start", "stop")] + \
        [f for f in faults if f == "stop"]

    def say(text):
        print(text, flush=True)

    # The main stream's port first: with it taken there is nothing to watch.
    try:
        watcher = Watcher()
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            raise
        holders = udp_holders(MAIN_PORT)
        say("measure-outages: port %d (UDP on 127.0.0.1, where the card copies the main stream out) is taken by %s; "
            "free it (close the player) and run again" % (MAIN_PORT, ", ".join(holders) or "another program"))
        return 1
    say("measure-outages: %s; about %d min in all (each fault watched for %.0f s)" % (
        ", ".join(faults), round(estimate(faults, args, args.binary_dir) / 60), args.window))

    # A TERM or HUP (./card passes them on) ends the run as Ctrl-C does:
    # the card stopped, what was made removed.
    def interrupted(number, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    keep = args.keep or args.output_dir is not None
    work = pathlib.Path(args.output_dir or tempfile.mkdtemp(prefix="outages-"))
    root = work / "root"
    root.mkdir(parents=True, exist_ok=True)
    log = open(work / "card.log", "w")
    card = None
    failed = True

    def watch(name, action, window=None):
        start = time.monotonic()
        note = action() or ""
        window = window or args.window
        while time.monotonic() - start < window:
            time.sleep(0.5)
            if card.process.poll() is not None:
                note += " (the card ended: %s)" % card.process.returncode
                break
        times = watcher.between(start)
        found = gaps(times + [time.monotonic()], start, args.gap)
        # A stream that never came back ends in an open pause.
        steady = steady_at(times, start, args.gap, args.steady)
        total = sum(length for _, length in found)
        text = ", ".join("%.1f s at +%.1f s" % (length, begin) for begin, length in found) or "none"
        say("%-15s outage %5.1f s  [%s]  steady at %s %s" % (
            name, total, text, "+%.1f s" % steady if steady is not None else "never", note))

    def answering():
        """Waits until the card answers on its frame link; False when it ended first."""
        while card.process.poll() is None:
            if "4913 = " in card.console("get 4913"):
                return True
            time.sleep(1)
        return False

    def stream_on():
        """Turns the main stream on and waits until it is steady; the seconds that took, or None."""
        start = time.monotonic()
        card.console("stream main on udp")
        while time.monotonic() - start < STEADY_WAIT_S + args.steady and card.process.poll() is None:
            time.sleep(0.5)
            if steady_at(watcher.between(start), start, args.gap, args.steady) is not None:
                return time.monotonic() - start
        return None

    try:
        card = Card(root, args.binary_dir, log, {})
        if not answering():
            say("measure-outages: the card ended before it answered (%s); nothing measured" %
                card.process.returncode)
            return 1
        say("card up; main stream destination 127.0.0.1:%d" % MAIN_PORT)
        if "start" not in faults:
            took = stream_on()
            if took is None:
                say("measure-outages: the main stream was not steady within %d s of turning it on; nothing measured"
                    % (STEADY_WAIT_S + args.steady))
                return 1
            say("main stream on (not measured: no fault \"start\"), steady after %.1f s" % took)
        for fault in faults:
            if fault == "start":
                watch("start", lambda: card.console("stream main on udp") and None,
                      window=args.window + LONGER_WINDOW_S)
            elif fault == "unlock":
                watch("video unlock", lambda: card.ctl("video", "unlock"))
            elif fault == "lock":
                watch("video lock 4", lambda: card.ctl("video", "lock", "4"))
            elif fault == "format":
                watch("format 4->7", lambda: card.ctl("video", "lock", "7"))
            elif fault == "audio":
                watch("audio type", lambda: card.ctl("audio", "type", "0", "0x1C04"))
            elif fault == "rtp":
                watch("UDP->RTP", lambda: card.console("stream main on rtp") and None)
            elif fault == "udp":
                watch("RTP->UDP", lambda: card.console("stream main on udp") and None)
            elif fault == "codec-kill":
                watch("codec -9", lambda: card.kill("codec-processor", signal.SIGKILL))
            elif fault == "codec-reset":
                def reset():
                    note = card.ctl("gpio", "set", "45", "0")
                    time.sleep(11)
                    return card.ctl("gpio", "set", "45", "1") or note
                watch("codec reset 11s", reset)
            elif fault == "codec-hang":
                watch("codec hang", lambda: card.ctl("codec", "hang"))
            elif fault == "flowhost-kill":
                watch("flowhost -9", lambda: card.kill("flowhost", signal.SIGKILL))
            elif fault == "flowhost-crash":
                watch("flowhost SEGV", lambda: card.kill("flowhost", signal.SIGSEGV))
            elif fault == "boot":
                card.stop()

                def boot():
                    nonlocal card
                    card = Card(root, args.binary_dir, log, {})
                watch("card start", boot, window=args.window + LONGER_WINDOW_S)
            elif fault == "stop":
                start = time.monotonic()
                card.stop()
                last = watcher.last()
                say("%-15s card ended %.1f s after its TERM (last datagram %.1f s after it)" % (
                    "card stop", time.monotonic() - start, last - start if last else float("nan")))
            if card.process.poll() is not None and fault != "stop":
                say("the card ended (%s)" % card.process.returncode)
                return 1
        failed = False
        return 0
    except KeyboardInterrupt:
        say("measure-outages: interrupted")
        return 130
    finally:
        if card is not None and card.process.poll() is None:
            try:
                card.stop()
            except subprocess.TimeoutExpired:
                os.killpg(card.process.pid, signal.SIGKILL)
        log.close()
        watcher.close()
        if failed:
            lines = (work / "card.log").read_text(errors="replace").splitlines()
            say("---- the end of the card's output ----\n" + "\n".join(lines[-40:]))
        if keep:
            say("card output: %s" % (work / "card.log"))
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
