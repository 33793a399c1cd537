#!/usr/bin/env python3
"""ES serving with stuck viewers: flowhost --mode es serves the codec
stand-in's main stream (640x360 H.264 at 25 pictures/s with B-frames, and
AAC) to a crowd of RTSP clients that play over TCP (RTP inside the RTSP
connection); a share of them stop reading after a few seconds and go on
sending their RTCP receiver reports, as a paused or hung player does.

For each reader: its longest wait for a picture (between two pictures that
complete, the video packet with the marker bit), goal at most 0.25 s;
whether the server closed it (goal: none). For the stuck clients: how many
the server closed within the run, with its log line. Besides: flowhost's
CPU over the run (per cent of one core) and its largest RSS.

Quiet, then beside load (--busy N busy loops pinned to cores 0..N-1), each
with a flowhost of its own; with --before BUILD, the flowhost of another
build tree (e.g. of main, kept with cp -a build-bench build-before) runs
the same, one after the other in the same run. The clients run under
SCHED_FIFO at the lowest real-time priority (behind flowhost's threads): as
players on machines of their own, the load beside does not reach them.

Runs in a network namespace of its own (it re-runs itself under
tests/netns-run). Inside the card root, after `./card bench` (or
`QRD_BENCH=ON ./card build`):
    ./card exec python3 sim/flowhost/bench-es-stall.py [--clients 300] [--stuck 100] [--seconds 70] [--busy 4] [--before BUILD]
Prints markdown tables.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import benchcpu  # noqa: E402
import interleaved_clients  # noqa: E402

HTTP_PORT = 8892
RTSP_PORT = 6970
WAIT_GOAL_S = 0.25
STALL_LINE = "took none of its interleaved data"


class PinnedBusy:
    """Busy loops, one pinned to each of cores 0..count-1."""

    def __init__(self, count):
        self.processes = [subprocess.Popen(["taskset", "-c", str(core % os.cpu_count()), "sh", "-c",
                                            "while :; do :; done"]) for core in range(count)]

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()


class Peak:
    """The largest RSS of a process, sampled every 0.2 s."""

    def __init__(self, pid):
        self.pid, self.kib, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.2):
            self.kib = max(self.kib, benchcpu.rss_kib(self.pid))

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.kib


def described(url):
    """Whether the server answers DESCRIBE of `url` with 200."""
    port = int(url.split(":")[2].split("/")[0])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            return interleaved_clients.rtsp_request(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url)[0] == 200
    except OSError:
        return False


def phase(tree, label, args, busy, rtsp_port):
    """One flowhost of build tree `tree` with its relay and the crowd; a row.
    Each on an RTSP port of its own: a server that closed connections leaves
    them in TIME-WAIT, and live555 takes no port that has such."""
    home = tempfile.mkdtemp(prefix="bench-es-stall-")
    log_path = os.path.join(home, "flowhost.log")
    log = open(log_path, "w")
    host = subprocess.Popen([os.path.join(tree, "bin", "flowhost"), "--mode", "es", "--http-port", str(HTTP_PORT)],
                            env=dict(benchcpu.build_env(tree), QRD_ROOT=home), stdout=log, stderr=subprocess.STDOUT)
    loops = None
    url = "rtsp://127.0.0.1:%d/hiProxy" % rtsp_port
    try:
        benchcpu.wait_until(lambda: "listening on" in open(log_path).read(), 15, "flowhost")
        http = lambda method, path, body=None: benchcpu.http(HTTP_PORT, method, path, body)  # noqa: E731
        assert http("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % rtsp_port)[0] == 200
        assert http("PUT", "/server", "state=start")[0] == 200
        assert http("POST", "/server/relays", "relayName=hiProxy&rtspLink=rtsp://127.0.0.2/hiProxy")[0] == 200
        assert http("PUT", "/server/relays/hiProxy", "state=start")[0] == 200
        benchcpu.wait_until(lambda: http("GET", "/server/relays/hiProxy")[1] == "RELAY_STATE_STREAMING", 30,
                            "the relay to stream")
        benchcpu.wait_until(lambda: described(url), 30, "the relay to be served")
        if busy:
            loops = PinnedBusy(busy)
        window = benchcpu.Window({"flowhost": host.pid}).start()
        peak = Peak(host.pid)
        results = interleaved_clients.run_crowd(url, {"reader": args.clients - args.stuck, "stuck": args.stuck},
                                                seconds=args.seconds, stop_after=args.stop_after,
                                                processes=args.processes, rcvbuf=args.stuck_rcvbuf or None,
                                                niceness="fifo")
        window.stop()
        rss = peak.end()
        if loops:
            loops.stop()
            loops = None
        stop_s, text = benchcpu.terminated(host, log_path, 120, args.keep_logs and "bench-es-stall-%d.log" % rtsp_port)
    except Exception:
        sys.stderr.write(open(log_path).read()[-4000:])
        raise
    finally:
        if loops:
            loops.stop()
        if host.poll() is None:
            host.kill()
            host.wait()
        shutil.rmtree(home, ignore_errors=True)
    readers = [r for r in results if r["kind"] == "reader"]
    stuck = [r for r in results if r["kind"] == "stuck"]
    waits = sorted(r["longest_wait"] for r in readers)
    return {
        "label": label,
        "readers": len(readers),
        "worst": waits[-1] if waits else float("nan"),
        "median": waits[len(waits) // 2] if waits else float("nan"),
        "over": sum(1 for w in waits if w > WAIT_GOAL_S),
        "no_picture": sum(1 for r in readers if r["pictures"] < 2),
        "broken": sum(1 for r in results if r["broken"]),
        "disconnected": sum(1 for r in readers if r["disconnected"] is not None),
        "stuck": len(stuck),
        "stuck_closed": sum(1 for r in stuck if r["disconnected"] is not None),
        "stall_lines": text.count(STALL_LINE),
        "cpu": window.cpu_percent("flowhost"),
        "rss_mib": rss / 1024.0,
        "stop_s": stop_s,
        "client_cpu": max(r["process_cpu"] for r in results) * 100,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=300, help="clients in all (default 300)")
    parser.add_argument("--stuck", type=int, default=100, help="of which stuck (default 100)")
    parser.add_argument("--stop-after", type=float, default=5.0, help="s a stuck client reads (default 5)")
    parser.add_argument("--seconds", type=float, default=70.0,
                        help="s of each run (default 70: a stuck client's 4 MiB of socket buffers fill, then "
                             "its 15 s of liveness pass)")
    parser.add_argument("--busy", type=int, default=4, help="busy loops of the run beside load (default 4)")
    parser.add_argument("--processes", type=int, default=6, help="client processes (default 6)")
    parser.add_argument("--stuck-rcvbuf", type=int, default=65536,
                        help="receive buffer of a stuck client, bytes (default 65536; 0: the system's)")
    parser.add_argument("--quiet-only", action="store_true", help="no run beside load")
    benchcpu.tree_options(parser)
    args = parser.parse_args()
    benchcpu.own_namespace(__file__, sys.argv[1:])
    rows = []
    # The codec processor is a machine of its own: its stand-in runs at a
    # raised priority, so that the load beside does not reach the source.
    with benchcpu.codec_stand_in(os.path.join(TOP, args.build), benchcpu.media_fixtures(), niceness=-10):
        for busy, load in ((0, "quiet"), (args.busy, "beside %d busy loops" % args.busy))[:1 if args.quiet_only else 2]:
            for tree, name in benchcpu.flowhost_trees(args):
                rows.append((load, phase(tree, name, args, busy, RTSP_PORT + 2 * len(rows))))
    print("%s; %d clients (RTP over TCP), %d of them stop reading after %.0f s; %.0f s a run"
          % (benchcpu.load_text(), args.clients, args.stuck, args.stop_after, args.seconds))
    print()
    print("| run | flowhost | readers' longest wait for a picture, worst / median (s) | readers over %.2f s "
          "| readers without pictures | readers disconnected | stuck clients closed (log lines) "
          "| streams cut | CPU (%% of a core) | RSS, largest (MiB) | SIGTERM to exit (s) | busiest client process CPU (%%) |"
          % WAIT_GOAL_S)
    print("|---|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|")
    for load, r in rows:
        print("| %s | %s | %.3f / %.3f | %d of %d | %d | %d | %d of %d (%d) | %d | %.1f | %.1f | %.2f | %.0f |"
              % (load, r["label"], r["worst"], r["median"], r["over"], r["readers"], r["no_picture"],
                 r["disconnected"], r["stuck_closed"], r["stuck"], r["stall_lines"], r["broken"], r["cpu"],
                 r["rss_mib"], r["stop_s"], r["client_cpu"]))


if __name__ == "__main__":
    main()
