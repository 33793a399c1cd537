#!/usr/bin/env python3
"""How long the main stream stops when the simulated card meets a fault, seen
as a viewer sees it: a datagram watcher on the port that ./card run copies
the main stream out to (127.0.0.1:5004).

Run next to the card's programs (./card exec python3 sim/measure-outages.py)
while no other card runs (it takes the card's ports); it starts its own card
(sim/run-card.sh) on a fresh card file system in real time, from the build
tree that ./card run makes (build-run/, else build/; --binary-dir names
another), turns the main stream on, waits until it is steady, then meets each
fault in turn and prints, per fault, every gap of more than GAP seconds
between two datagrams in the WINDOW seconds after the fault (when it began,
relative to the fault, and how long it lasted) and when the stream was steady
again. The card's own output goes to OUTPUT_DIR/card.log. The card is
stopped as ./card stops it, with a TERM.

  measure-outages.py [--faults a,b,...] [--window S] [--binary-dir DIR] [--output-dir DIR]

Faults: start (the first stream on after the card has started), unlock,
lock, format, audio, rtp, udp, codec-kill (the codec processor killed with
SIGKILL, started again by the card), codec-reset, codec-hang, flowhost-kill,
flowhost-crash, boot (the card stopped and started again with the main stream
stored on: from its start), stop (last: the time from the TERM until the
card has ended).
"""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "system"))
from port_reader import ArrivalTimes  # noqa: E402
# The tree ./card run builds, else the test build.
BINARY_DIR = next((TOP / tree for tree in ("build-run", "build") if (TOP / tree / "bin/qrd6294-firmware").exists()),
                  TOP / "build-run")
MAIN_PORT = 5004
FAULTS = ["start", "unlock", "lock", "format", "audio", "rtp", "udp", "codec-kill", "codec-reset", "codec-hang",
          "flowhost-kill", "flowhost-crash", "boot", "stop"]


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
        return subprocess.run([str(self.bin / "frame-console"), "-q", "-w", "15", "-e", commands],
                              capture_output=True, text=True, timeout=90).stdout

    def ctl(self, *command):
        subprocess.run([str(self.bin / "hwmodel-ctl"), "-s", str(self.root / "var/run/hwmodel.sock"), *command],
                       capture_output=True, text=True, timeout=30, check=True)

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--faults", default=",".join(FAULTS))
    parser.add_argument("--window", type=float, default=75, help="seconds watched after each fault")
    parser.add_argument("--gap", type=float, default=0.5, help="the shortest pause counted as an outage")
    parser.add_argument("--steady", type=float, default=15, help="seconds without a pause that make it steady")
    parser.add_argument("--binary-dir", default=str(BINARY_DIR))
    parser.add_argument("--output-dir", default=None)
    args = parser.parse_args()
    faults = args.faults.split(",")
    unknown = set(faults) - set(FAULTS)
    if unknown:
        parser.error("unknown faults: %s" % ", ".join(sorted(unknown)))
    work = pathlib.Path(args.output_dir or tempfile.mkdtemp(prefix="outages-"))
    root = work / "root"
    root.mkdir(parents=True, exist_ok=True)
    log = open(work / "card.log", "w")
    watcher = Watcher()
    card = Card(root, args.binary_dir, log, {})

    def say(text):
        print(text, flush=True)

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

    try:
        for _ in range(600):
            if "4913 = " in card.console("get 4913"):
                break
            time.sleep(1)
        say("card up; main stream destination 127.0.0.1:%d" % MAIN_PORT)
        for fault in faults:
            if fault == "start":
                watch("start", lambda: card.console("stream main on udp") and None, window=args.window + 30)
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
                watch("codec -9", lambda: os.kill(card.pids("codec-processor")[0], signal.SIGKILL))
            elif fault == "codec-reset":
                def reset():
                    card.ctl("gpio", "set", "45", "0")
                    time.sleep(11)
                    card.ctl("gpio", "set", "45", "1")
                watch("codec reset 11s", reset)
            elif fault == "codec-hang":
                watch("codec hang", lambda: os.kill(card.pids("codec-processor")[0], signal.SIGUSR1))
            elif fault == "flowhost-kill":
                watch("flowhost -9", lambda: os.kill(card.pids("flowhost")[0], signal.SIGKILL))
            elif fault == "flowhost-crash":
                watch("flowhost SEGV", lambda: os.kill(card.pids("flowhost")[0], signal.SIGSEGV))
            elif fault == "boot":
                card.stop()

                def boot():
                    nonlocal card
                    card = Card(root, args.binary_dir, log, {})
                watch("card start", boot, window=args.window + 30)
            elif fault == "stop":
                start = time.monotonic()
                card.stop()
                last = watcher.last()
                say("%-15s card ended %.1f s after its TERM (last datagram %.1f s after it)" % (
                    "card stop", time.monotonic() - start, last - start if last else float("nan")))
            if card.process.poll() is not None and fault != "stop":
                say("the card ended (%s); see %s" % (card.process.returncode, work / "card.log"))
                break
    finally:
        if card.process.poll() is None:
            try:
                card.stop()
            except subprocess.TimeoutExpired:
                os.killpg(card.process.pid, signal.SIGKILL)
        log.close()
        say("card output: %s" % (work / "card.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
