#!/usr/bin/env python3
"""flowhost with nothing to send, in both modes, side by side in one run.

Three flowhost processes run at once for the same window, each with its
server made (POST /server) and started (PUT /server state=start):
- TS mode, no relay;
- ES mode, no relay;
- ES mode with the codec stand-in's two relays (hiProxy, loProxy) streaming
  and no viewer.
For each: CPU over the window (per cent of one core, from each thread's
schedstat), wake-ups (voluntary context switches) per second, RSS, and the
goal it is held to (0.2 % of a core without relays, 0.5 % with relays and
no viewer); then the busiest threads of each.

Runs in a network namespace of its own (it re-runs itself under
tests/netns-run): the codec stand-in takes 127.0.0.2:554 there. Inside the
card root, after `./card bench` (or `QRD_BENCH=ON ./card build`):
    ./card exec python3 sim/flowhost/bench-idle.py [--window 60] [--busy N]
--busy N runs N busy loops beside it (a run beside load). With --before BUILD
the three hosts of another build tree (e.g. of main, built optimised into a
directory of the worktree) run beside them in the same window, and a
before/after table follows. Prints markdown tables.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import benchcpu  # noqa: E402

# name: (mode, HTTP port, RTSP port, relays, goal in % of a core)
HOSTS = {
    "TS, no relay": ("ts", 8891, 8554, (), 0.2),
    "ES, no relay": ("es", 8892, 8555, (), 0.2),
    "ES, 2 relays, no viewer": ("es", 8893, 8556, ("hiProxy", "loProxy"), 0.5),
}


http = benchcpu.http
wait_until = benchcpu.wait_until


def quit(process):
    process.stdin.write("quit\n")
    process.stdin.flush()


def main():
    benchcpu.own_namespace(__file__, sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=float, default=60.0, help="seconds measured (default 60)")
    parser.add_argument("--settle", type=float, default=10.0, help="seconds before the window (default 10)")
    parser.add_argument("--build", default="build-bench", help="build tree with flowhost and codec-rtsp-server")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the run (default 0)")
    parser.add_argument("--before", help="build tree whose flowhosts run beside for comparison (e.g. of main)")
    args = parser.parse_args()
    bin_dir = os.path.join(TOP, args.build, "bin")
    # (label, flowhost, port offset): the build measured, then the one it is compared with.
    builds = [("after", os.path.join(TOP, args.build), 0)]
    if args.before:
        builds.append(("before", os.path.join(TOP, args.before), 100))
    media = benchcpu.media_fixtures()
    root = tempfile.mkdtemp(prefix="bench-idle-")
    processes = []
    busy = benchcpu.Busy(args.busy)
    try:
        codec = subprocess.Popen([os.path.join(bin_dir, "codec-rtsp-server"), "-m", media, "-a", "127.0.0.2",
                                  "-A", "aac", "-L", "aac"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(codec)
        if not codec.stdout.readline().startswith("codec-rtsp-server: serving"):
            raise RuntimeError("the codec stand-in did not start")
        pids = {}
        for (label, tree, offset), (name, (mode, port, rtsp, relays, _)) in (
                (build, host) for build in builds for host in HOSTS.items()):
            port, rtsp = port + offset, rtsp + offset
            if offset:
                name = "%s [%s]" % (name, label)
            home = os.path.join(root, str(port))
            os.mkdir(home)
            log = os.path.join(home, "flowhost.log")
            host = subprocess.Popen([os.path.join(tree, "bin", "flowhost"), "--mode", mode,
                                     "--http-port", str(port)],
                                    env=dict(benchcpu.build_env(tree), QRD_ROOT=home), stdout=open(log, "w"),
                                    stderr=subprocess.STDOUT)
            processes.append(host)
            pids[name] = host.pid
            wait_until(lambda: "listening on" in open(log).read(), 15, "flowhost " + name)
            assert http(port, "POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % rtsp)[0] == 200
            assert http(port, "PUT", "/server", "state=start")[0] == 200
            for relay in relays:
                assert http(port, "POST", "/server/relays",
                            "relayName=%s&rtspLink=rtsp://127.0.0.2/%s" % (relay, relay))[0] == 200
                assert http(port, "PUT", "/server/relays/" + relay, "state=start")[0] == 200
            for relay in relays:
                wait_until(lambda: http(port, "GET", "/server/relays/" + relay)[1]
                           in ("RELAY_STATE_STARTED", "RELAY_STATE_STREAMING"), 30, relay + " started")
        time.sleep(args.settle)
        window = benchcpu.Window(pids).start()
        time.sleep(args.window)
        window.stop()
        rss = {name: benchcpu.rss_kib(pid) for name, pid in pids.items()}
    finally:
        busy.stop()
        for process in reversed(processes):
            # The codec stand-in goes on "quit", flowhost on SIGINT.
            benchcpu.end(process, quit if process is processes[0] else signal.SIGINT, 60)
        shutil.rmtree(root, ignore_errors=True)

    print("flowhost with nothing to send, side by side; %g s window after %g s; %s, %d busy loops beside, %s\n"
          % (args.window, args.settle, benchcpu.load_text(), args.busy, args.build))
    print("| flowhost | CPU (% of a core) | goal | met | wake-ups/s | RSS (KiB) |")
    print("|---|---:|---:|---|---:|---:|")
    for name, (_, _, _, _, goal) in HOSTS.items():
        cpu = window.cpu_percent(name)
        print("| %s | %.3f | <= %.1f | %s | %.1f | %d |"
              % (name, cpu, goal, "yes" if cpu <= goal else "**no**", window.wakeups(name), rss[name]))
    if args.before:
        print("\nBefore (%s) beside after (%s), same window:\n" % (args.before, args.build))
        print("| flowhost | goal | before: CPU | before: wake-ups/s | after: CPU | after: wake-ups/s | met after |")
        print("|---|---:|---:|---:|---:|---:|---|")
        for name, (_, _, _, _, goal) in HOSTS.items():
            before, after = window.cpu_percent(name + " [before]"), window.cpu_percent(name)
            print("| %s | <= %.1f | %.3f | %.1f | %.3f | %.1f | %s |"
                  % (name, goal, before, window.wakeups(name + " [before]"), after, window.wakeups(name),
                     "yes" if after <= goal else "**no**"))
    for name in pids:
        print()
        print(window.thread_table(name, 8))


if __name__ == "__main__":
    main()
