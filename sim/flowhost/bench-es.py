#!/usr/bin/env python3
"""flowhost --mode es on the codec stand-in's two streams, beside live555ProxyServer, in one run.

- Start time: from the start of PUT /server/relays/hiProxy state=start to the
  first video byte an openRTSP client (RTP over TCP) receives from
  rtsp://127.0.0.1:6970/hiProxy; the PUT's own duration beside it.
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
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_spec = importlib.util.spec_from_file_location("bench_relays", os.path.join(os.path.dirname(__file__),
                                                                              "bench-relays.py"))
relays = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(relays)
_spec = importlib.util.spec_from_file_location("bench_es_vs_proxy", os.path.join(
    TOP, "streaming", "tests", "serving", "bench-es-vs-proxy.py"))
serving = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(serving)

RTSP_PORT = 6970
STREAMS = ("hiProxy", "loProxy")
CLIENTS = 4


def players(urls, work, seconds):
    return [subprocess.Popen(["openRTSP", "-t", "-B", "4000000", "-d", str(seconds), "-F", "c%d-%d-" % (u, i), url],
                             cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for u, url in enumerate(urls) for i in range(CLIENTS)]


def cpu_over(pid, urls, work, warmup, window):
    """The server's CPU (% of a core) over `window` s with CLIENTS clients per URL."""
    started = players(urls, work, int(warmup + window + 2))
    time.sleep(warmup)
    cpu, start = relays.cpu_seconds(pid), time.monotonic()
    time.sleep(window)
    used = (relays.cpu_seconds(pid) - cpu) / (time.monotonic() - start) * 100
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


def first_frame(url):
    """Seconds until openRTSP writes its first video byte (RTP over TCP), from now."""
    start = time.monotonic()
    client = subprocess.Popen(["openRTSP", "-t", "-v", "-d", "5", url], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        if not client.stdout.read(1):
            raise SystemExit("no frame from " + url)
        return time.monotonic() - start
    finally:
        client.kill()
        client.wait()


def main():
    if os.environ.get("QRD_IN_NETNS") != "1":
        os.execv(os.path.join(TOP, "tests", "netns-run"),
                 ["netns-run", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    relays.benchcpu.card_network()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=float, default=60.0, help="seconds of CPU measured (default 60)")
    parser.add_argument("--build", default="build-bench", help="build tree with flowhost and codec-rtsp-server")
    args = parser.parse_args()
    bin_dir = os.path.join(TOP, args.build, "bin")
    media = subprocess.run([os.path.join(TOP, "tests", "media", "make-fixtures.sh"),
                            os.path.join(TOP, "build", "media")], check=True, capture_output=True, text=True).stdout.strip()
    root = tempfile.mkdtemp(prefix="bench-es-")
    work = os.path.join(root, "clients")
    os.mkdir(work)
    codec = subprocess.Popen([os.path.join(bin_dir, "codec-rtsp-server"), "-m", media, "-a", "127.0.0.2",
                              "-A", "aac", "-L", "aac"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    serving.wait_line(codec, "codec-rtsp-server: serving", "the codec stand-in")
    try:
        log = open(os.path.join(root, "flowhost.log"), "w")
        host = subprocess.Popen([os.path.join(bin_dir, "flowhost"), "--mode", "es", "--http-port",
                                 str(relays.HTTP_PORT)], env=dict(os.environ, QRD_ROOT=root), stdout=log,
                                stderr=subprocess.STDOUT)
        relays.wait_until(lambda: "listening on" in open(log.name).read(), 15, "flowhost")
        assert relays.http("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % RTSP_PORT)[0] == 200
        assert relays.http("PUT", "/server", "state=start")[0] == 200
        urls = ["rtsp://127.0.0.1:%d/%s" % (RTSP_PORT, name) for name in STREAMS]
        for name in STREAMS:
            assert relays.http("POST", "/server/relays", "relayName=%s&rtspLink=rtsp://127.0.0.2/%s"
                               % (name, name))[0] == 200
        start = time.monotonic()
        assert relays.http("PUT", "/server/relays/hiProxy", "state=start")[0] == 200
        put = time.monotonic() - start
        to_frame = put + first_frame(urls[0])
        assert relays.http("PUT", "/server/relays/loProxy", "state=start")[0] == 200
        ours = cpu_over(host.pid, urls, work, 3.0, args.window)
        rss = relays.rss_kib(host.pid)
        relays.http("DELETE", "/server")
        host.terminate()
        host.wait(timeout=60)

        proxy = subprocess.Popen([shutil.which("live555ProxyServer"), "-p", "8556", "rtsp://127.0.0.2/hiProxy",
                                  "rtsp://127.0.0.2/loProxy"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        theirs = cpu_over(proxy.pid, ["rtsp://127.0.0.1:8556/proxyStream-1", "rtsp://127.0.0.1:8556/proxyStream-2"],
                          work, 3.0, args.window)
        proxy.terminate()
        proxy.wait(timeout=30)
    finally:
        codec.stdin.write("quit\n")
        codec.stdin.flush()
        codec.wait(timeout=30)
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
