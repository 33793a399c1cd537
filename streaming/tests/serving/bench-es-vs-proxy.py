#!/usr/bin/env python3
"""The CPU of ES serving side by side with live555ProxyServer, in one run:
one relay of the codec stand-in (H.264 + AAC) pulled once by each and served
to 1, 4 and 16 openRTSP clients over UDP.

- ours: es-serve-host (the reception side and the emission thread of the
  library, tests/serving), pulling the relay over UDP;
- theirs: live555ProxyServer (the card root's livemedia-utils) proxying the
  same stream to the same number of clients.

Both servers run at the same time, and at each client count both get their
clients at once; each server process's CPU time (user + system, from each
thread's schedstat) is taken over the same steady window once every client
plays, as a share of one core and per client, together with its wake-ups
(voluntary context switches) per second. The point at 0 clients is the
relay alone. The clients and the codec stand-in run beside them on the same
machine and are not counted. The goal: ours no more per client than the
proxy's at every count.

Run inside the card root after `./card bench` (or `QRD_BENCH=ON ./card build`),
in a network namespace of its own (the stand-in serves on 127.0.0.2:554):
    ./card exec tests/netns-run python3 streaming/tests/serving/bench-es-vs-proxy.py [--build build-bench] [--busy N] [--policy P]
--busy N runs N busy loops beside it (a run beside load). --policy sets the
scheduling of both servers: card (the default: ours as on a card, its
reception and emission threads under SCHED_FIFO at the highest priority, the
proxy at the normal policy), fifo (the proxy under SCHED_FIFO at the highest
priority too) or normal (both at the normal policy, ours with
QRD_NO_SCHED_FIFO=1 as on the simulated card). On a virtual machine a
real-time thread's wake-up costs more than a normal one's, so only fifo and
normal compare the two servers' work under one policy. Prints a markdown table.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import benchcpu  # noqa: E402

SERVERS = ("ours", "proxy")


def wait_line(process, prefix, what):
    line = process.stdout.readline()
    if not line.startswith(prefix):
        process.kill()
        raise SystemExit("%s did not start: %s" % (what, line.strip()))


def measure(pids, urls, clients, work, warmup, window):
    """Starts `clients` openRTSP clients on each server's URL at once, lets
    them settle, and returns the window over which both servers were measured."""
    players = []
    for name in SERVERS:
        os.makedirs(os.path.join(work, name), exist_ok=True)
        players += [subprocess.Popen(["openRTSP", "-B", "4000000", "-d", str(warmup + window + 2), "-F",
                                      "c%d-" % i, urls[name]], cwd=os.path.join(work, name),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for i in range(clients)]
    time.sleep(warmup)
    measured = benchcpu.Window(pids).start()
    time.sleep(window)
    measured.stop()
    for player in players:
        try:
            player.wait(timeout=60)
        except subprocess.TimeoutExpired:
            player.kill()
            player.wait()
    for name in SERVERS:
        folder = os.path.join(work, name)
        received = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
        for f in os.listdir(folder):
            os.unlink(os.path.join(folder, f))
        if received < clients * 50000:
            raise SystemExit("the clients of %s received %d bytes only" % (urls[name], received))
    return measured


def main():
    benchcpu.card_network()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--clients", default="0,1,4,16")
    parser.add_argument("--window", type=float, default=10.0, help="seconds measured per point")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the run (default 0)")
    parser.add_argument("--policy", choices=("card", "fifo", "normal"), default="card",
                        help="scheduling of the two servers (default card)")
    args = parser.parse_args()
    build = os.path.join(TOP, args.build)
    media = subprocess.run([os.path.join(TOP, "tests/media/make-fixtures.sh"), os.path.join(build, "media")],
                           check=True, capture_output=True, text=True).stdout.strip()
    proxy_program = shutil.which("live555ProxyServer")
    if proxy_program is None:
        raise SystemExit("live555ProxyServer is not installed (livemedia-utils)")
    counts = [int(n) for n in args.clients.split(",")]
    warmup = 3.0

    codec = subprocess.Popen([os.path.join(build, "bin/codec-rtsp-server"), "-m", media, "-A", "aac"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wait_line(codec, "codec-rtsp-server: serving", "the codec stand-in")
    results = {}
    work = tempfile.mkdtemp(prefix="bench-es-")
    # Logging as on a card: info and above, to a file (unconfigured, log4cxx
    # would build every debug message and drop it).
    logs = tempfile.mkdtemp(prefix="bench-es-log-")
    config = os.path.join(logs, "log4cxx.properties")
    with open(config, "w") as out:
        out.write("log4j.rootLogger=INFO, file\n"
                  "log4j.appender.file=org.apache.log4j.FileAppender\n"
                  "log4j.appender.file.File=%s\n"
                  "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
                  "log4j.appender.file.layout.ConversionPattern=%%d %%-5p %%c %%m%%n\n"
                  % os.path.join(logs, "es-serve-host.log"))
    servers = []
    busy = benchcpu.Busy(args.busy)
    try:
        ours_env = dict(os.environ)
        ours_env.pop("QRD_NO_SCHED_FIFO", None)
        if args.policy == "normal":
            ours_env["QRD_NO_SCHED_FIFO"] = "1"
        ours = subprocess.Popen([os.path.join(build, "tests/es-serve-host"), "-p", "8554", "-l", config,
                                 "relay=rtsp://127.0.0.2/hiProxy"], env=ours_env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        servers.append(ours)
        wait_line(ours, "es-serve-host: serving", "es-serve-host")
        realtime = ["chrt", "-f", str(os.sched_get_priority_max(os.SCHED_FIFO))] if args.policy == "fifo" else []
        theirs = subprocess.Popen(realtime + [proxy_program, "-p", "8556", "rtsp://127.0.0.2/hiProxy"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        servers.append(theirs)
        time.sleep(1)
        pids = {"ours": ours.pid, "proxy": theirs.pid}
        urls = {"ours": "rtsp://127.0.0.1:8554/relay", "proxy": "rtsp://127.0.0.1:8556/proxyStream"}
        for n in counts:
            results[n] = measure(pids, urls, n, work, warmup, args.window)
        threads = {name: results[counts[-1]].thread_table(name, 6) for name in SERVERS}
        ours.stdin.write("quit\n")
        ours.stdin.flush()
        ours.wait(timeout=30)
        theirs.terminate()
        theirs.wait(timeout=30)
    finally:
        busy.stop()
        for server in servers:
            if server.poll() is None:
                server.kill()
                server.wait()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(logs, ignore_errors=True)
        codec.stdin.write("quit\n")
        codec.stdin.flush()
        codec.wait(timeout=30)

    policies = {"card": "ours SCHED_FIFO (as on a card), proxy normal", "fifo": "both SCHED_FIFO",
                "normal": "both normal (ours with QRD_NO_SCHED_FIFO=1)"}
    print("ES serving beside live555ProxyServer, both at once; %s, %d busy loops beside; scheduling: %s; stream: "
          "codec stand-in H.264 320x240 25 fps + AAC 128 kbit/s; clients: openRTSP over UDP; %g s per point"
          % (benchcpu.load_text(), args.busy, policies[args.policy], args.window))
    print()
    print("| clients | ES serving CPU % | live555ProxyServer CPU % | ES per client | proxy per client | ratio "
          "| ES wake-ups/s | proxy wake-ups/s |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        window = results[n]
        mine, proxy = window.cpu_percent("ours"), window.cpu_percent("proxy")
        per = (lambda value: "%.3f" % (value / n)) if n else (lambda value: "-")
        print("| %d | %.2f | %.2f | %s | %s | %.2f | %.0f | %.0f |"
              % (n, mine, proxy, per(mine), per(proxy), mine / proxy if proxy else float("inf"),
                 window.wakeups("ours"), window.wakeups("proxy")))
    for name in SERVERS:
        print()
        print(threads[name])


if __name__ == "__main__":
    sys.exit(main())
