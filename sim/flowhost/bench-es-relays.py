#!/usr/bin/env python3
"""flowhost with many relays: resident memory per relay and the time a
SIGTERM takes, ES mode (each relay with one client that plays it over TCP)
beside TS mode (each relay sending its transport stream), in one run.

For each mode: flowhost's RSS before any relay, then N relays of the codec
stand-in's main stream (640x360 H.264 with B-frames, and AAC), started and
streaming, and in ES mode one openRTSP client each (RTP over TCP); after
--settle seconds (the relays' rings take their full size only once they
have gone round: the H.264 data queue's 6 MiB at the stand-in's 1 Mbit/s
takes some 50 s) the RSS again, then SIGTERM and the time to its exit.
The per-relay figure is the difference over N. With --before BUILD, the
flowhost of another build tree (e.g. of main, kept with cp -a build-bench
build-before) runs the same after it.

Runs in a network namespace of its own (it re-runs itself under
tests/netns-run). Inside the card root, after `./card bench` (or
`QRD_BENCH=ON ./card build`):
    ./card exec python3 sim/flowhost/bench-es-relays.py [--relays 50] [--settle 60]
Prints a markdown table.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import benchcpu  # noqa: E402

HTTP_PORT = 8893


def run(tree, label, mode, args, rtsp_port):
    home = tempfile.mkdtemp(prefix="bench-es-relays-")
    log_path = os.path.join(home, "flowhost.log")
    host = subprocess.Popen([os.path.join(tree, "bin", "flowhost"), "--mode", mode, "--http-port", str(HTTP_PORT),
                             "--max-relays", str(max(64, args.relays))],
                            env=dict(benchcpu.build_env(tree), QRD_ROOT=home), stdout=open(log_path, "w"),
                            stderr=subprocess.STDOUT)
    clients = []
    try:
        benchcpu.wait_until(lambda: "listening on" in open(log_path).read(), 15, "flowhost")
        http = lambda method, path, body=None: benchcpu.http(HTTP_PORT, method, path, body)  # noqa: E731
        # ES: RTP over UDP in, RTP over TCP out; TS: RTP inside RTSP in, UDP/TS out.
        server = "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" if mode == "es" else \
            "rtspPort=%d&rxProt=3&txProt=1&hiLatency=0"
        assert http("POST", "/server", server % rtsp_port)[0] == 200
        assert http("PUT", "/server", "state=start")[0] == 200
        time.sleep(1)
        empty = benchcpu.rss_kib(host.pid)
        names = ["r%d" % i for i in range(args.relays)]
        for name in names:
            assert http("POST", "/server/relays", "relayName=%s&rtspLink=rtsp://127.0.0.2/hiProxy" % name)[0] == 200
            assert http("PUT", "/server/relays/%s" % name, "state=start")[0] == 200
        benchcpu.wait_until(lambda: all(http("GET", "/server/relays/" + n)[1] == "RELAY_STATE_STREAMING"
                                        for n in names), 120, "every relay to stream")
        if mode == "es":
            time.sleep(2)
            for name in names:
                clients.append(subprocess.Popen(
                    ["openRTSP", "-t", "-d", str(int(args.settle + 60)), "-F", name + "-",
                     "rtsp://127.0.0.1:%d/%s" % (rtsp_port, name)], cwd=home, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL))
        time.sleep(args.settle)
        full = benchcpu.rss_kib(host.pid)
        stop_s, text = benchcpu.terminated(host, log_path, 180, args.keep_logs and
                                           "bench-es-relays-%s-%s.log" % (mode, rtsp_port))
    finally:
        for client in clients:
            client.kill()
            client.wait()
        if host.poll() is None:
            host.kill()
            host.wait()
        shutil.rmtree(home, ignore_errors=True)
    return {"label": label, "mode": mode, "empty": empty, "full": full,
            "per_relay": (full - empty) / float(args.relays), "stop_s": stop_s,
            "errors": sum(1 for line in text.splitlines() if " ERROR " in line)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--relays", type=int, default=50, help="relays (default 50)")
    parser.add_argument("--settle", type=float, default=60.0, help="s streaming before the RSS (default 60)")
    parser.add_argument("--modes", default="es,ts", help="the modes run (default es,ts)")
    benchcpu.tree_options(parser)
    args = parser.parse_args()
    benchcpu.own_namespace(__file__, sys.argv[1:])
    rows = []
    with benchcpu.codec_stand_in(os.path.join(TOP, args.build), benchcpu.media_fixtures()):
        for tree, name in benchcpu.flowhost_trees(args):
            for mode in args.modes.split(","):
                # A port of its own each: a server that closed connections
                # leaves them in TIME-WAIT, and live555 takes no such port.
                rows.append(run(tree, name, mode, args, 6970 + 2 * len(rows)))
    print("%s; %d relays of the codec stand-in's hiProxy (640x360 H.264 + AAC); RSS after %.0f s"
          % (benchcpu.load_text(), args.relays, args.settle))
    print()
    print("| flowhost | mode | RSS without relays (MiB) | RSS with the relays (MiB) | per relay (MiB) "
          "| SIGTERM to exit (s) | ERROR lines |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for r in rows:
        print("| %s | %s | %.1f | %.1f | %.2f | %.2f | %d |"
              % (r["label"], "ES, one client each" if r["mode"] == "es" else "TS", r["empty"] / 1024.0,
                 r["full"] / 1024.0, r["per_relay"] / 1024.0, r["stop_s"], r["errors"]))


if __name__ == "__main__":
    main()
