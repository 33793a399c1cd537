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
2. Memory: both streams on (frame-console "stream main on udp", "stream
   proxy on udp"), flowhost's RSS and the firmware's PSS sampled every 30 s
   for --minutes (default 10), beside the card's CPU over each interval:
   neither may grow. flowhost's RSS per relay is its growth from the idle
   card over its two relays.

Inside the card root, after `./card bench` (or `QRD_BENCH=ON ./card build`):
    ./card exec python3 sim/bench-card.py [--window 60] [--minutes 10] [--busy N]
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
SAMPLE_SECONDS = 30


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=float, default=60.0, help="seconds of idle CPU measured (default 60)")
    parser.add_argument("--settle", type=float, default=40.0, help="seconds after the start (default 40)")
    parser.add_argument("--minutes", type=float, default=10.0, help="minutes of the memory run (default 10; 0: none)")
    parser.add_argument("--build", default="build-bench", help="build tree of the card's programs")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the run (default 0)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="bench-card-")
    env = dict(os.environ, QRD_ROOT=root, QRD_BINARY_DIR=os.path.join(TOP, args.build))
    env.pop("QRD_TIME_SCALE", None)
    output = []
    card = subprocess.Popen(["bash", os.path.join(TOP, "sim", "run-card.sh")], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env)
    reader = threading.Thread(target=lambda: output.extend(card.stdout), daemon=True)
    reader.start()
    busy = benchcpu.Busy(args.busy)
    samples = []
    try:
        deadline = time.monotonic() + 120
        while not any("starting qrd6294-firmware" in line for line in output):
            if card.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the card did not start:\n" + "".join(output))
            time.sleep(0.2)
        time.sleep(args.settle)
        processes = card_processes(card)
        window = benchcpu.Window(processes).start()
        time.sleep(args.window)
        window.stop()
        memory = {name: (benchcpu.rss_kib(pid), benchcpu.pss_kib(pid)) for name, pid in processes.items()}
        flowhost, firmware = find(processes, "flowhost"), find(processes, "qrd6294-firmware")
        flowhost_idle = benchcpu.rss_kib(flowhost) if flowhost else 0

        if args.minutes > 0:
            for command in ("stream main on udp", "stream proxy on udp"):
                subprocess.run([os.path.join(TOP, args.build, "bin", "frame-console"), "-q", "-w", "30", "-e", command], env=env, check=False,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            time.sleep(20)  # both relays connect and stream
            start = time.monotonic()
            while True:
                current = card_processes(card)
                interval = benchcpu.Window(current).start()
                time.sleep(SAMPLE_SECONDS)
                interval.stop()
                total = sum(interval.cpu_percent(name) for name in current)
                samples.append((time.monotonic() - start, benchcpu.rss_kib(flowhost), benchcpu.pss_kib(firmware),
                                total))
                if time.monotonic() - start >= args.minutes * 60:
                    break
    finally:
        busy.stop()
        benchcpu.end(card, signal.SIGTERM, 90)
        shutil.rmtree(root, ignore_errors=True)

    print("The idle card (both streams off), %g s window %g s after the start; %s, %d busy loops beside, %s\n"
          % (args.window, args.settle, benchcpu.load_text(), args.busy, args.build))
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
    if samples:
        print("\nBoth streams on, %g min, sampled every %d s:\n" % (args.minutes, SAMPLE_SECONDS))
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
