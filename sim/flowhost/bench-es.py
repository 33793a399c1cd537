#!/usr/bin/env python3
"""flowhost --mode es on the codec stand-in's two streams, beside live555ProxyServer, in one run.

- Start time: from the start of PUT /server/relays/hiProxy state=start to the
  first video byte an openRTSP client (RTP over TCP) receives from
  rtsp://127.0.0.1:6970/hiProxy (started again while the server refuses it:
  the server listens once it has a relay to serve); the PUT's own duration
  beside it.
- CPU: flowhost with both relays (hiProxy, loProxy) and 4 openRTSP clients on
  each over the measured window (default 60 s), per cent of one core; then
  live555ProxyServer proxying the same two streams to the same 8 clients.

Runs in a network namespace of its own (it re-runs itself under
tests/netns-run): the codec stand-in takes 127.0.0.2:554 there. Inside the
card root, after `./card bench` (or `QRD_BENCH=ON ./card build`):
    ./card exec python3 sim/flowhost/bench-es.py [--window 60] [--build build-bench]
Prints a markdown table.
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

HTTP_PORT = 8890
RTSP_PORT = 6970
STREAMS = ("hiProxy", "loProxy")
CLIENTS = 4


def http(method, path, body=None):
    return benchcpu.http(HTTP_PORT, method, path, body)


def players(urls, work, seconds):
    return [subprocess.Popen(["openRTSP", "-t", "-B", "4000000", "-d", str(seconds), "-F", "c%d-%d-" % (u, i), url],
                             cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for u, url in enumerate(urls) for i in range(CLIENTS)]


def cpu_over(pid, urls, work, warmup, window):
    """The server's CPU (% of a core) over `window` s with CLIENTS clients per URL."""
    started = players(urls, work, int(warmup + window + 2))
    time.sleep(warmup)
    measured = benchcpu.Window({"server": pid}).start()
    time.sleep(window)
    used = measured.stop().cpu_percent("server")
    for player in started:  # a client whose play began late has not ended yet
        try:
            player.wait(timeout=5)
        except subprocess.TimeoutExpired:
            player.terminate()
            player.wait(timeout=30)
    received = sum(os.path.getsize(os.path.join(work, f)) for f in os.listdir(work))
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    if received < len(started) * 50000:
        raise SystemExit("the clients received %d bytes only" % received)
    return used


def first_frame(url, since, seconds=60):
    """Seconds from `since` (monotonic) until an openRTSP client (RTP over
    TCP) writes its first video byte. The server listens once it has a
    relay to serve, a little after the relay's start: a client refused
    before asks again."""
    while True:
        client = subprocess.Popen(["openRTSP", "-t", "-v", "-d", "5", url], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            if client.stdout.read(1):
                return time.monotonic() - since
        finally:
            client.kill()
            client.wait()
        if time.monotonic() - since > seconds:
            raise SystemExit("no frame from %s within %d s" % (url, seconds))
        time.sleep(0.02)


def main():
    benchcpu.own_namespace(__file__, sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=float, default=60.0, help="seconds of CPU measured (default 60)")
    parser.add_argument("--build", default="build-bench", help="build tree with flowhost and codec-rtsp-server")
    args = parser.parse_args()
    tree = os.path.join(TOP, args.build)
    root = tempfile.mkdtemp(prefix="bench-es-")
    work = os.path.join(root, "clients")
    os.mkdir(work)
    try:
        with benchcpu.codec_stand_in(tree, benchcpu.media_fixtures(), video=None):
            log = os.path.join(root, "flowhost.log")
            host = subprocess.Popen([os.path.join(tree, "bin", "flowhost"), "--mode", "es", "--http-port",
                                     str(HTTP_PORT)], env=dict(benchcpu.build_env(tree), QRD_ROOT=root),
                                    stdout=open(log, "w"), stderr=subprocess.STDOUT)
            try:
                benchcpu.wait_until(lambda: "listening on" in open(log).read(), 15, "flowhost")
                assert http("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % RTSP_PORT)[0] == 200
                assert http("PUT", "/server", "state=start")[0] == 200
                urls = ["rtsp://127.0.0.1:%d/%s" % (RTSP_PORT, name) for name in STREAMS]
                for name in STREAMS:
                    assert http("POST", "/server/relays", "relayName=%s&rtspLink=rtsp://127.0.0.2/%s"
                                % (name, name))[0] == 200
                start = time.monotonic()
                assert http("PUT", "/server/relays/hiProxy", "state=start")[0] == 200
                put = time.monotonic() - start
                to_frame = first_frame(urls[0], start)
                assert http("PUT", "/server/relays/loProxy", "state=start")[0] == 200
                ours = cpu_over(host.pid, urls, work, 3.0, args.window)
                rss = benchcpu.rss_kib(host.pid)
                http("DELETE", "/server")
            finally:
                benchcpu.end(host, signal.SIGTERM, 60)

            proxy = subprocess.Popen([shutil.which("live555ProxyServer"), "-p", "8556", "rtsp://127.0.0.2/hiProxy",
                                      "rtsp://127.0.0.2/loProxy"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            try:
                time.sleep(1)
                theirs = cpu_over(proxy.pid, ["rtsp://127.0.0.1:8556/proxyStream-1",
                                              "rtsp://127.0.0.1:8556/proxyStream-2"], work, 3.0, args.window)
            finally:
                benchcpu.end(proxy, signal.SIGTERM, 30)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("machine: %d cores, load %.1f; build %s; window %.0f s; clients: openRTSP, RTP over TCP"
          % (os.cpu_count(), os.getloadavg()[0], args.build, args.window))
    print()
    print("| measure | flowhost --mode es | live555ProxyServer | ratio |")
    print("|---|---|---|---|")
    print("| CPU, 2 relays x %d clients (%% of a core) | %.1f | %.1f | %.2f |"
          % (CLIENTS, ours, theirs, ours / theirs if theirs else float("nan")))
    print("| PUT state=start to first frame at a client (s) | %.3f | | |" % to_frame)
    print("| of which the PUT itself (s) | %.3f | | |" % put)
    print("| flowhost RSS with 2 relays and 8 clients (KiB) | %d | | |" % rss)


if __name__ == "__main__":
    main()
