#!/usr/bin/env python3
"""The CPU of ES serving side by side with live555ProxyServer, in one run:
one relay of the codec stand-in (H.264 + AAC) pulled once and served to
1, 4 and 16 openRTSP clients over UDP.

- ours: es-serve-host (the reception side and the emission thread of the
  library, tests/serving), pulling the relay over UDP;
- theirs: live555ProxyServer (the card root's livemedia-utils) proxying the
  same stream to the same clients.

For each server and client count the server process's CPU time (user +
system, from /proc) is taken over a steady window once every client plays,
as a share of one core and per client. The clients and the codec stand-in
run beside them on the same machine and are not counted.

Run inside the card root after `./card bench` (or `QRD_BENCH=ON ./card build`),
in a network namespace of its own (the stand-in serves on 127.0.0.2:554):
    ./card exec tests/netns-run python3 streaming/tests/serving/bench-es-vs-proxy.py [--build build-bench]
Prints a markdown table.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU seconds of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_line(process, prefix, what):
    line = process.stdout.readline()
    if not line.startswith(prefix):
        process.kill()
        raise SystemExit("%s did not start: %s" % (what, line.strip()))


def measure(server_pid, url, clients, work, warmup, window):
    """Starts `clients` openRTSP clients on `url`, lets them settle, and
    returns the server's CPU seconds per second over the window."""
    players = [subprocess.Popen(["openRTSP", "-B", "4000000", "-d", str(warmup + window + 2), "-F", "c%d-" % i, url],
                                cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for i in range(clients)]
    time.sleep(warmup)
    start_cpu, start = cpu_seconds(server_pid), time.monotonic()
    time.sleep(window)
    used = (cpu_seconds(server_pid) - start_cpu) / (time.monotonic() - start)
    for player in players:
        player.wait(timeout=60)
    received = sum(os.path.getsize(os.path.join(work, f)) for f in os.listdir(work))
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    if received < clients * 50000:
        raise SystemExit("the clients of %s received %d bytes only" % (url, received))
    return used


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--clients", default="1,4,16")
    parser.add_argument("--window", type=float, default=10.0, help="seconds measured per point")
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
    try:
        ours = subprocess.Popen([os.path.join(build, "tests/es-serve-host"), "-p", "8554", "-l", config,
                                 "relay=rtsp://127.0.0.2/hiProxy"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        wait_line(ours, "es-serve-host: serving", "es-serve-host")
        for n in counts:
            results[("ours", n)] = measure(ours.pid, "rtsp://127.0.0.1:8554/relay", n, work, warmup, args.window)
        ours.stdin.write("quit\n")
        ours.stdin.flush()
        ours.wait(timeout=30)

        theirs = subprocess.Popen([proxy_program, "-p", "8556", "rtsp://127.0.0.2/hiProxy"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        for n in counts:
            results[("proxy", n)] = measure(theirs.pid, "rtsp://127.0.0.1:8556/proxyStream", n, work, warmup,
                                            args.window)
        theirs.terminate()
        theirs.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(logs, ignore_errors=True)
        codec.stdin.write("quit\n")
        codec.stdin.flush()
        codec.wait(timeout=30)

    print("machine: %d cores; stream: codec stand-in H.264 320x240 25 fps + AAC 128 kbit/s; clients: openRTSP over UDP"
          % os.cpu_count())
    print()
    print("| clients | ES serving CPU % | live555ProxyServer CPU % | ES per client | proxy per client | ratio |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        ours, theirs = results[("ours", n)] * 100, results[("proxy", n)] * 100
        print("| %d | %.2f | %.2f | %.3f | %.3f | %.2f |" % (n, ours, theirs, ours / n, theirs / n,
                                                             ours / theirs if theirs else float("inf")))


if __name__ == "__main__":
    sys.exit(main())
