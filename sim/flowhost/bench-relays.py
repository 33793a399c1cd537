#!/usr/bin/env python3
"""One TS relay of flowhost (T-STD mode) beside ffmpeg and GStreamer, in one run.

All of them send a transport stream of the codec stand-in's stream
(codec-rtsp-server, "hiProxy": H.264 + AAC) at the same mux rate to a UDP
port of their own, at the same time:
- flowhost: a relay made through its HTTP interface, mux mode 1 (T-STD),
  pulling the stream over RTSP (RTP inside the RTSP connection);
- ffmpeg: `ffmpeg -rtsp_transport tcp -i rtsp://codec/hiProxy -c copy -f mpegts -muxrate R udp://...`,
  the same stream pulled the same way;
- ffmpeg -re: `ffmpeg -re -stream_loop -1 -i FILE -c copy -f mpegts -muxrate R udp://...`, the same
  pictures and tone from a file (no RTSP reception to pay for);
- GStreamer: rtspsrc -> depayloaders and parsers -> mpegtsmux (7 packets a buffer) -> udpsink; at its
  own (variable) rate: with mpegtsmux's bitrate property set, this GStreamer sends nothing;
- paced floor: paced-floor, a bare sender of null packets at the mux rate, one datagram each time
  select() wakes it and nothing else: the cost of the pacing itself, which no relay that keeps the
  datagram gaps even can go below.
The outputs are captured at the same time by tests/tools/tscheck.py: PCR
accuracy (27 MHz ticks against the least-squares line), the mux rate over
1 s PCR windows, datagram gaps and the RFC 4445 delay factor (1 s windows,
kernel receive stamps). Besides: CPU of each sender over the capture (per
cent of one core, from each thread's schedstat), the relay's goals against
ffmpeg's CPU and the pacing and PCR limits, flowhost's wake-ups per thread,
its time from PUT state=start to the first datagram and its RSS per relay
(with four relays).

Runs in a network namespace of its own (it re-runs itself under
tests/netns-run): the codec stand-in takes 127.0.0.2:554 there. Inside the
card root, after `./card bench` (or `QRD_BENCH=ON ./card build`):
    ./card exec python3 sim/flowhost/bench-relays.py [--rate 4000000] [--seconds 15] [--busy N]
--busy N runs N busy loops beside it (a run beside load). --before BUILD runs
the flowhost of another build tree (e.g. of main) beside, with a relay of its
own from the same source in the same window, as "flowhost [before]"; a
before/after table of the two follows. Prints markdown tables.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import benchcpu  # noqa: E402
import tscheck  # noqa: E402

HTTP_PORT = 8890
BEFORE_HTTP_PORT = 8891
BEFORE = "flowhost [before]"
PORTS = {"flowhost": 6100, "ffmpeg": 6300, "ffmpeg -re": 6400, "gstreamer": 6500, "paced floor": 6600}
BEFORE_PORT = 6200
SOURCE = "rtsp://127.0.0.2/hiProxy"
MAX_UDP_PACKET_SIZE = 1316  # flowhost's datagrams: 7 TS packets

# The relay's goals (the T-STD pacing and PCR kept at half of ffmpeg's CPU).
CPU_RATIO_GOAL = 0.5
GAP_STDEV_GOAL_US = 1000
DF_SLACK_GOAL_MS = 2.5
PCR_GOAL_TICKS = 1


def http(method, path, body=None):
    return benchcpu.http(HTTP_PORT, method, path, body)


wait_until = benchcpu.wait_until


def start_flowhost(tree, home, http_port, rtsp_port, what):
    """The flowhost of build tree `tree` (absolute), its card root `home`,
    listening and with its server made (RTP inside RTSP in, UDP out)."""
    log = open(os.path.join(home, "flowhost.log"), "w")
    host = subprocess.Popen([os.path.join(tree, "bin", "flowhost"), "--http-port", str(http_port)],
                            env=dict(benchcpu.build_env(tree), QRD_ROOT=home), stdout=log, stderr=subprocess.STDOUT)
    wait_until(lambda: "listening on" in open(log.name).read(), 15, what)
    assert benchcpu.http(http_port, "POST", "/server",
                         "rtspPort=%d&rxProt=3&txProt=1&hiLatency=0" % rtsp_port)[0] == 200
    return host


def add_relay(http_port, name, rate, port=None):
    """A T-STD relay `name` of SOURCE at `rate`, sent to 127.0.0.1:`port`
    when given; not started."""
    benchcpu.http(http_port, "POST", "/server/relays", "relayName=%s&rtspLink=%s" % (name, SOURCE))
    benchcpu.http(http_port, "PUT", "/server/relays/%s/muxMode" % name, "muxMode=1&muxRate=%d" % rate)
    if port is not None:
        benchcpu.http(http_port, "POST", "/server/relays/%s/destinationIPs" % name,
                      "multicastAddr=127.0.0.1&multicastPort=%d" % port)


def figures(report):
    pcr = report.get("pcr") or {}
    lsq = (pcr.get("accuracy") or {}).get("lsq") or {}
    windows = ((report.get("bitrate") or {}).get("by_pcr_time") or {}).get("1000ms") or {}
    pacing = report.get("pacing") or {}
    rows = (report.get("datagrams") or {}).get("detail") or []
    stamps = [r["kernel_ns"] for r in rows]
    gap_stdev = df_max = df_mean = None
    rate = pacing.get("df_rate_bps")
    if len(rows) > 2 and rate and all(s is not None for s in stamps):
        gap_stdev = tscheck.describe([(stamps[i] - stamps[i - 1]) / 1000 for i in range(1, len(stamps))], 3)["stdev"]
        df = tscheck._delay_factor(stamps, [r["ts_bytes"] for r in rows], rate / 8e9)
        df_max, df_mean = round(max(df), 2), round(sum(df) / len(df), 2)
    spread = None
    if windows.get("count"):
        spread = "%.0f-%.0f" % (windows["min"], windows["max"])
    return {
        "datagrams": (report.get("datagrams") or {}).get("count", 0),
        "pcr_max": lsq.get("max_ticks"), "pcr_rms": lsq.get("rms_ticks"),
        "rate": (report.get("bitrate") or {}).get("pcr_rate_bps"), "windows": spread,
        "gap_stdev": gap_stdev, "df_max": df_max, "df_mean": df_mean,
    }


def verdict(ok):
    return "yes" if ok else "**no**"


def main():
    benchcpu.own_namespace(__file__, sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=4000000, help="mux rate, bit/s (default 4000000)")
    parser.add_argument("--seconds", type=float, default=15.0, help="capture length (default 15)")
    parser.add_argument("--build", default="build-bench", help="build tree with flowhost and codec-rtsp-server")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the run (default 0)")
    parser.add_argument("--before", help="build tree whose flowhost relays beside for comparison (e.g. of main)")
    args = parser.parse_args()
    ports = dict(PORTS)
    if args.before:
        ports[BEFORE] = BEFORE_PORT

    bin_dir = os.path.join(TOP, args.build, "bin")
    media = benchcpu.media_fixtures()
    root = tempfile.mkdtemp(prefix="bench-relays-")
    processes = []
    busy = benchcpu.Busy(args.busy)
    try:
        codec = subprocess.Popen([os.path.join(bin_dir, "codec-rtsp-server"), "-m", media, "-a", "127.0.0.2",
                                  "-p", "554", "-A", "aac"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(codec)
        if not codec.stdout.readline().startswith("codec-rtsp-server: serving"):
            raise RuntimeError("the codec stand-in did not start")
        host = start_flowhost(os.path.join(TOP, args.build), root, HTTP_PORT, 8554, "flowhost")
        processes.append(host)
        rss_before = benchcpu.rss_kib(host.pid)
        if args.before:
            root_before = os.path.join(root, "before")
            os.mkdir(root_before)
            host_before = start_flowhost(os.path.join(TOP, args.before), root_before, BEFORE_HTTP_PORT, 8555, BEFORE)
            processes.append(host_before)

        reports, first = {}, {}

        def capture(name):
            items, _ = tscheck.capture_udp("127.0.0.1", ports[name], args.seconds, first_timeout=20)
            first[name] = items[0][0] if items else None
            reports[name] = tscheck.analyze_datagrams(items, source=name)

        threads = {name: threading.Thread(target=capture, args=(name,)) for name in ports}
        for thread in threads.values():
            thread.start()
        time.sleep(0.3)
        add_relay(HTTP_PORT, "bench0", args.rate, PORTS["flowhost"])
        if args.before:
            add_relay(BEFORE_HTTP_PORT, "bench0", args.rate, BEFORE_PORT)
            benchcpu.http(BEFORE_HTTP_PORT, "PUT", "/server/relays/bench0", "state=start")
        started = time.monotonic_ns()
        http("PUT", "/server/relays/bench0", "state=start")
        ffmpeg = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                   "-i", SOURCE, "-c", "copy", "-f", "mpegts", "-muxrate", str(args.rate),
                                   "udp://127.0.0.1:%d?pkt_size=1316" % PORTS["ffmpeg"]])
        ffmpeg_re = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                      "-i", os.path.join(media, "long-h264-aac.ts"), "-c", "copy", "-f", "mpegts",
                                      "-muxrate", str(args.rate),
                                      "udp://127.0.0.1:%d?pkt_size=1316" % PORTS["ffmpeg -re"]])
        gst = subprocess.Popen(["gst-launch-1.0", "-q", "rtspsrc", "location=" + SOURCE, "protocols=tcp",
                                "latency=200", "name=s", "mpegtsmux", "name=m", "alignment=7",
                                "!", "udpsink", "host=127.0.0.1",
                                "port=%d" % PORTS["gstreamer"], "sync=true",
                                "s.", "!", "rtph264depay", "!", "h264parse", "!", "m.",
                                "s.", "!", "rtpmp4gdepay", "!", "aacparse", "!", "m."],
                               stdout=subprocess.DEVNULL)
        floor = subprocess.Popen([os.path.join(bin_dir, "paced-floor"), "127.0.0.1", str(PORTS["paced floor"]),
                                  str(args.rate)])
        processes += [ffmpeg, ffmpeg_re, gst, floor]
        pids = {"flowhost": host.pid, "ffmpeg": ffmpeg.pid, "ffmpeg -re": ffmpeg_re.pid, "gstreamer": gst.pid,
                "paced floor": floor.pid}
        if args.before:
            pids[BEFORE] = host_before.pid
        time.sleep(2)  # past the starts
        window = benchcpu.Window(pids).start()
        for thread in threads.values():
            thread.join()
        window.stop()
        cpu = {name: window.cpu_percent(name) for name in pids}
        if args.before:
            benchcpu.http(BEFORE_HTTP_PORT, "DELETE", "/server")
            benchcpu.end(host_before, signal.SIGINT)
        for name in ("bench1", "bench2", "bench3"):
            add_relay(HTTP_PORT, name, args.rate)
            http("PUT", "/server/relays/" + name, "state=start")
        wait_until(lambda: all(http("GET", "/server/relays/bench%d" % i)[1] == "RELAY_STATE_STREAMING"
                               for i in range(4)), 30, "four relays streaming")
        rss_per_relay = (benchcpu.rss_kib(host.pid) - rss_before) / 4
        http("DELETE", "/server")
    finally:
        busy.stop()
        for process in reversed(processes):
            benchcpu.end(process, signal.SIGINT if process is not processes[0] else signal.SIGTERM)
        shutil.rmtree(root, ignore_errors=True)

    print("Relays side by side at %d bit/s, %g s captured, %s, %d busy loops beside, %s%s\n"
          % (args.rate, args.seconds, benchcpu.load_text(), args.busy, args.build,
             " (before: %s)" % args.before if args.before else ""))
    print("| sender | CPU (% of a core) | datagrams | PCR rate (bit/s) | PCR error max / rms (ticks) "
          "| rate over 1 s PCR windows (bit/s) | gap stdev (us) | DF max / mean (ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for name in ports:
        f = figures(reports[name])
        print("| %s | %.2f | %s | %s | %s / %s | %s | %s | %s / %s |"
              % (name, cpu[name], f["datagrams"], f["rate"], f["pcr_max"], f["pcr_rms"], f["windows"],
                 f["gap_stdev"], f["df_max"], f["df_mean"]))

    ours = figures(reports["flowhost"])
    datagram_ms = MAX_UDP_PACKET_SIZE * 8 / (args.rate // 1504 * 1504) * 1000
    print("\nThe relay's goals (flowhost, T-STD, UDP/TS):\n")
    print("| goal | measured | met |")
    print("|---|---|---|")
    for peer in ("ffmpeg", "ffmpeg -re"):
        ratio = cpu["flowhost"] / cpu[peer] if cpu[peer] > 0 else float("inf")
        print("| CPU <= %.1f x %s's | %.2f x (%.2f %% / %.2f %%) | %s |"
              % (CPU_RATIO_GOAL, peer, ratio, cpu["flowhost"], cpu[peer], verdict(ratio <= CPU_RATIO_GOAL)))
    gap = ours["gap_stdev"]
    print("| gap stdev <= %d us | %s us | %s |" % (GAP_STDEV_GOAL_US, gap, verdict(gap is not None and gap <= GAP_STDEV_GOAL_US)))
    df = ours["df_max"]
    print("| DF max within %.1f ms of one datagram (%.2f ms) | %s ms | %s |"
          % (DF_SLACK_GOAL_MS, datagram_ms, df, verdict(df is not None and abs(df - datagram_ms) <= DF_SLACK_GOAL_MS)))
    pcr = ours["pcr_max"]
    print("| PCR error within +-%d tick | %s ticks | %s |" % (PCR_GOAL_TICKS, pcr, verdict(pcr is not None and pcr <= PCR_GOAL_TICKS)))

    print("\nThe pacing's own cost (paced floor: one datagram a wake-up, nothing else): %.2f %% of a core, "
          "%.2f x ffmpeg's, %.2f x ffmpeg -re's; flowhost above it: %.2f %%"
          % (cpu["paced floor"], cpu["paced floor"] / cpu["ffmpeg"] if cpu["ffmpeg"] > 0 else float("inf"),
             cpu["paced floor"] / cpu["ffmpeg -re"] if cpu["ffmpeg -re"] > 0 else float("inf"),
             cpu["flowhost"] - cpu["paced floor"]))

    start_ms = (first["flowhost"] - started) / 1e6 if first.get("flowhost") else None
    print("\nflowhost: %.0f wake-ups/s in all; first datagram %s ms after PUT state=start; RSS %.0f KiB per relay "
          "(four relays)\n" % (window.wakeups("flowhost"), "%.0f" % start_ms if start_ms is not None else "-",
                               rss_per_relay))
    print(window.thread_table("flowhost"))

    if args.before:
        was = figures(reports[BEFORE])
        print("\nBefore (%s) beside after (%s), same window:\n" % (args.before, args.build))
        print("| flowhost | CPU (% of a core) | x ffmpeg | x paced floor | wake-ups/s | gap stdev (us) "
              "| PCR error max (ticks) | DF max (ms) |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for label, name, f in (("before", BEFORE, was), ("after", "flowhost", ours)):
            print("| %s | %.2f | %.2f | %.2f | %.0f | %s | %s | %s |"
                  % (label, cpu[name], cpu[name] / cpu["ffmpeg"] if cpu["ffmpeg"] > 0 else float("inf"),
                     cpu[name] / cpu["paced floor"] if cpu["paced floor"] > 0 else float("inf"),
                     window.wakeups(name), f["gap_stdev"], f["pcr_max"], f["df_max"]))
        print()
        print(window.thread_table(BEFORE))


if __name__ == "__main__":
    main()
