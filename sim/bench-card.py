#!/usr/bin/env python3
"""The simulated card's own cost: CPU of an idle card, then its memory over a
run with both streams on.

1. Idle: sim/run-card.sh as ./card run starts it (real time, a card file
   system of its own), both streams off. After the start has settled, every
   process of the card (firmware, hardware model, codec processor and its
   firmware, flowhost, the network bridges) is measured over the window: CPU
   (per cent of one core, from each thread's schedstat), wake-ups (voluntary
   context switches) per second, RSS and PSS; their sum against the goal of
   2 % of a core, and the busiest threads.
   With --before BUILD a second card, of another build tree (e.g. of main),
   runs beside it, started and measured at the same time, and a table per
   program sets the two side by side (CPU, wake-ups, the firmware's PSS).
2. Memory: both streams on (frame-console "stream main on udp", "stream
   proxy on udp"), flowhost's RSS and the firmware's PSS sampled every
   --sample seconds (default 30) for --minutes (default 10), beside the
   card's CPU over each interval: neither may grow. flowhost's RSS per
   relay is its growth from the idle card over its two relays.

Inside the card root, after `./card bench` (or `QRD_BENCH=ON ./card build`):
    ./card exec python3 sim/bench-card.py [--window 60] [--minutes 10] [--sample 30] [--busy N] [--before BUILD]
--busy N runs N busy loops beside it (a run beside load). Prints markdown tables.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import benchcpu  # noqa: E402

GOAL_PERCENT = 2.0


def children():
    """{pid: [child pids]} of every process."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        tree.setdefault(parent, []).append(int(entry))
    return tree


def descendants(pid):
    tree, found, todo = children(), [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo += tree.get(current, [])
    return found


def program(pid):
    """The program's name: its executable's base name (bash scripts by their own name)."""
    try:
        argv = open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")
    except OSError:
        return None
    words = [w.decode(errors="replace") for w in argv if w]
    if not words:
        return None
    name = os.path.basename(words[0])
    if name in ("bash", "sh") and len(words) > 1 and not words[1].startswith("-"):
        name += " " + os.path.basename(words[1])
    elif name in ("bash", "sh"):
        name += " -c"
    return name


def card_processes(card):
    """{"name (pid)": pid} of the card's processes (the script's own bash included)."""
    result = {}
    for pid in descendants(card.pid):
        name = program(pid)
        if name:
            result["%s (%d)" % (name, pid)] = pid
    return result


def find(processes, word):
    for name, pid in processes.items():
        if name.startswith(word):
            return pid
    return None


class Card:
    """One simulated card of a build tree, in a card file system of its own."""

    def __init__(self, build, own_network=False):
        """own_network: started in a network namespace of its own, so that
        its bridges to the outside (TCP 5100 ...) leave those of the card
        measured free."""
        self.build = build
        self.root = tempfile.mkdtemp(prefix="bench-card-")
        self.env = dict(benchcpu.build_env(os.path.join(TOP, build)), QRD_ROOT=self.root,
                        QRD_BINARY_DIR=os.path.join(TOP, build))
        self.env.pop("QRD_TIME_SCALE", None)
        self.output = []
        command = ["bash", os.path.join(TOP, "sim", "run-card.sh")]
        if own_network:
            command = ["unshare", "--net", "--", "bash", "-c", 'ip link set lo up && exec "$@"', "bash"] + command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        env=self.env)
        threading.Thread(target=lambda: self.output.extend(self.process.stdout), daemon=True).start()

    def wait_started(self, seconds=300):  # the first start of a build tree makes its media
        """Until the card's firmware and flowhost run as themselves: the
        script's line comes before the new processes have become them."""
        programs = ["qrd6294-firmware"] + (["flowhost"] if os.path.exists(
            os.path.join(TOP, self.build, "bin", "flowhost")) else [])
        deadline = time.monotonic() + seconds
        while not (any("starting qrd6294-firmware" in line for line in self.output)
                   and all(find(self.processes(), name) for name in programs)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the card of %s did not start:\n%s" % (self.build, "".join(self.output)))
            time.sleep(0.2)

    def processes(self):
        return card_processes(self.process)

    def end(self):
        benchcpu.end(self.process, signal.SIGTERM, 90)
        shutil.rmtree(self.root, ignore_errors=True)


def by_program(window, processes):
    """{program: (CPU %, wake-ups/s)} summed over its processes."""
    result = {}
    for name in processes:
        cpu = window.cpu_percent(name)
        if cpu != cpu:  # ended meanwhile
            continue
        program_name = name.rsplit(" (", 1)[0]
        before = result.get(program_name, (0.0, 0.0))
        result[program_name] = (before[0] + cpu, before[1] + window.wakeups(name))
    return result


def side_by_side(after, before, pss_after, pss_before, names):
    """The per-program table of two cards measured over the same window."""
    print("| program | before: CPU (% of a core) | before: wake-ups/s | after: CPU (% of a core) | after: wake-ups/s |")
    print("|---|---:|---:|---:|---:|")
    programs = sorted(set(after) | set(before), key=lambda name: -max(after.get(name, (0, 0))[0],
                                                                         before.get(name, (0, 0))[0]))
    for name in programs:
        b, a = before.get(name, (0.0, 0.0)), after.get(name, (0.0, 0.0))
        print("| %s | %.3f | %.1f | %.3f | %.1f |" % (name, b[0], b[1], a[0], a[1]))
    total_before = sum(v[0] for v in before.values())
    total_after = sum(v[0] for v in after.values())
    print("| **all** | **%.3f** | %.1f | **%.3f** (goal <= %.1f: %s) | %.1f |"
          % (total_before, sum(v[1] for v in before.values()), total_after, GOAL_PERCENT,
             "met" if total_after <= GOAL_PERCENT else "**not met**", sum(v[1] for v in after.values())))
    print("\nfirmware PSS: before %d KiB (%s), after %d KiB (%s)" % (pss_before, names[1], pss_after, names[0]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=float, default=60.0, help="seconds of idle CPU measured (default 60)")
    parser.add_argument("--settle", type=float, default=40.0,
                        help="seconds after the start (default 40), and at most 20 after the streams are on")
    parser.add_argument("--minutes", type=float, default=10.0, help="minutes of the memory run (default 10; 0: none)")
    parser.add_argument("--sample", type=float, default=30.0, help="seconds between its samples (default 30)")
    parser.add_argument("--build", default="build-bench", help="build tree of the card's programs")
    parser.add_argument("--before", help="build tree of a card run beside it for comparison (e.g. of main)")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the run (default 0)")
    args = parser.parse_args()
    card = Card(args.build)
    other = Card(args.before, own_network=True) if args.before else None
    busy = benchcpu.Busy(args.busy)
    samples = []
    try:
        for each in (card, other):
            if each:
                each.wait_started()
        time.sleep(args.settle)
        processes = card.processes()
        other_processes = other.processes() if other else {}
        window = benchcpu.Window(processes)
        other_window = benchcpu.Window(other_processes)
        window.start()
        other_window.start()
        time.sleep(args.window)
        window.stop()
        other_window.stop()
        memory = {name: (benchcpu.rss_kib(pid), benchcpu.pss_kib(pid)) for name, pid in processes.items()}
        flowhost, firmware = find(processes, "flowhost"), find(processes, "qrd6294-firmware")
        flowhost_idle = benchcpu.rss_kib(flowhost) if flowhost else 0
        other_firmware = find(other_processes, "qrd6294-firmware")
        other_pss = benchcpu.pss_kib(other_firmware) if other_firmware else 0
        pss = benchcpu.pss_kib(firmware) if firmware else 0
        if other:
            other.end()

        if args.minutes > 0:
            for command in ("stream main on udp", "stream proxy on udp"):
                said = subprocess.run([os.path.join(TOP, args.build, "bin", "frame-console"), "-q", "-w", "30", "-e",
                                       command], env=card.env, capture_output=True, text=True, timeout=120)
                if said.returncode != 0:  # memory figures of a card without its streams would mislead
                    raise SystemExit("frame-console -e \"%s\" failed (status %d): %s"
                                     % (command, said.returncode, (said.stdout + said.stderr).strip()))
            time.sleep(min(20, args.settle))  # both relays connect and stream
            start = time.monotonic()
            while True:
                current = card.processes()
                interval = benchcpu.Window(current).start()
                time.sleep(args.sample)
                interval.stop()
                total = sum(interval.cpu_percent(name) for name in current)
                samples.append((time.monotonic() - start, benchcpu.rss_kib(flowhost), benchcpu.pss_kib(firmware),
                                total))
                if time.monotonic() - start >= args.minutes * 60:
                    break
    finally:
        busy.stop()
        card.end()
        if other:
            other.end()

    print("The idle card (both streams off), %g s window %g s after the start; %s, %d busy loops beside, %s%s\n"
          % (args.window, args.settle, benchcpu.load_text(), args.busy, args.build,
             ", beside a card of %s" % args.before if other else ""))
    if other:
        side_by_side(by_program(window, processes), by_program(other_window, other_processes), pss, other_pss,
                     (args.build, args.before))
        print()
    print("| process | CPU (% of a core) | wake-ups/s | RSS (KiB) | PSS (KiB) |")
    print("|---|---:|---:|---:|---:|")
    total = wakeups = 0.0
    rows = sorted(processes, key=lambda name: -window.cpu_percent(name))
    for name in rows:
        cpu = window.cpu_percent(name)
        if cpu != cpu:  # ended meanwhile
            continue
        total += cpu
        wakeups += window.wakeups(name)
        print("| %s | %.3f | %.1f | %d | %d |" % (name, cpu, window.wakeups(name), *memory[name]))
    print("| **all** | **%.3f** (goal <= %.1f: %s) | %.1f | | |"
          % (total, GOAL_PERCENT, "met" if total <= GOAL_PERCENT else "**not met**", wakeups))
    for name in rows[:4]:
        print()
        print(window.thread_table(name, 8))
    if other:
        for name in sorted(other_processes, key=lambda name: -other_window.cpu_percent(name))[:2]:
            print("\nBefore (%s):\n" % args.before)
            print(other_window.thread_table(name, 8))
    if samples:
        print("\nBoth streams on, %g min, sampled every %g s:\n" % (args.minutes, args.sample))
        print("| minute | flowhost RSS (KiB) | firmware PSS (KiB) | card CPU over the interval (% of a core) |")
        print("|---:|---:|---:|---:|")
        for at, rss, pss, cpu in samples:
            print("| %.1f | %d | %d | %.2f |" % (at / 60, rss, pss, cpu))
        first, last = samples[0], samples[-1]
        print("\nflowhost RSS: idle %d KiB, %d KiB per relay (two relays); from the first sample to the last "
              "%+d KiB (max %d); firmware PSS %+d KiB (max %d)"
              % (flowhost_idle, (first[1] - flowhost_idle) / 2, last[1] - first[1], max(s[1] for s in samples),
                 last[2] - first[2], max(s[2] for s in samples)))


if __name__ == "__main__":
    main()
