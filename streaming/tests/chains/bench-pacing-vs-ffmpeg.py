#!/usr/bin/env python3
"""Wire pacing of a relay's T-STD output beside ffmpeg's, in one run.

Ours: H.264 + AAC from the codec's RTSP server stand-in (codec-rtsp-server,
"hiProxy" on 127.0.0.2, the ten-second fixtures played once), received
through the card's RTSP client, through the frame assemblers, the T-STD multiplexor, the TS packet delay framer and
MPEG2TransportStreamFramer to a UDP socket (bench_tschain_pace). Theirs:
`ffmpeg -re -i <the same content as a TS file> -c copy -f mpegts -muxrate R
udp://...`. Both are captured on their sockets at the same time by
tests/tools/tscheck.py, which gives the datagram gaps and the RFC 4445
delay factor over 1 s windows at the stream's PCR rate.

Runs in a network namespace of its own (it re-runs itself under
tests/netns-run): the codec stand-in takes 127.0.0.2:554 there. Inside the card root,
after `./card bench` (or `QRD_BENCH=ON ./card build`):
    ./card exec python3 streaming/tests/chains/bench-pacing-vs-ffmpeg.py [--rate 2000000] [--build build-bench]
Prints a markdown table.
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import tscheck  # noqa: E402

OURS_PORT, THEIRS_PORT = 6100, 6300  # ours also sends a copy to OURS_PORT + 100


def wait_for_port(address, port, seconds=60.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex((address, port)) == 0:
                return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


def figures(report):
    pacing = report.get("pacing") or {}
    gaps = pacing.get("gap_us") or {}
    df = pacing.get("delay_factor_ms") or {}
    return {
        "datagrams": (report.get("datagrams") or {}).get("count", 0),
        "gap_mean": gaps.get("mean"),
        "gap_stdev": gaps.get("stdev"),
        "gap_max": gaps.get("max"),
        "df_max": df.get("max"),
        "df_mean": df.get("mean"),
    }


def kernel_figures(report):
    """Gap stdev (us) and delay factor per 1 s window (ms) by the kernel's
    receive stamps (SO_TIMESTAMPNS): what the sender did, without the
    capturing process's own scheduling; and the first window's delay factor
    (a start burst shows there)."""
    rows = (report.get("datagrams") or {}).get("detail") or []
    rate = (report.get("pacing") or {}).get("df_rate_bps")
    stamps = [r["kernel_ns"] for r in rows]
    if len(rows) < 2 or not rate or any(s is None for s in stamps):
        return None
    sizes = [r["ts_bytes"] for r in rows]
    gaps = tscheck.describe([(stamps[i] - stamps[i - 1]) / 1000 for i in range(1, len(stamps))], 3)
    df = tscheck._delay_factor(stamps, sizes, rate / 8e9)
    return {"gap_stdev": gaps["stdev"], "df_max": round(max(df), 3), "df_mean": round(sum(df) / len(df), 3),
            "df_first": round(df[0], 3)}


def main():
    if os.environ.get("QRD_IN_NETNS") != "1":
        os.execv(os.path.join(TOP, "tests", "netns-run"),
                 ["netns-run", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=2000000, help="mux rate, bit/s (default 2000000)")
    parser.add_argument("--seconds", type=float, default=8.0, help="capture length (default 8)")
    parser.add_argument("--build", default="build-bench",
                        help="build tree with bench_tschain_pace and codec-rtsp-server")
    parser.add_argument("--fifo", type=int, metavar="PRIORITY",
                        help="run both senders under SCHED_FIFO at this priority (as a card's streaming thread may)")
    args = parser.parse_args()

    program = os.path.join(TOP, args.build, "bin", "bench_tschain_pace")
    media = subprocess.run([os.path.join(TOP, "tests", "media", "make-fixtures.sh"),
                            os.path.join(TOP, "build", "media")],
                           check=True, capture_output=True, text=True).stdout.strip()
    server = None
    try:
        server = subprocess.Popen([os.path.join(TOP, args.build, "bin", "codec-rtsp-server"),
                                   "-m", os.path.join(media, "codec-10s"), "-A", "aac", "-1"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port("127.0.0.2", 554)

        reports = {}

        def capture(name, port):
            reports[name] = tscheck.analyze_live("127.0.0.1", port, args.seconds, first_timeout=15)

        threads = [threading.Thread(target=capture, args=("ours", OURS_PORT)),
                   threading.Thread(target=capture, args=("ffmpeg", THEIRS_PORT))]
        for t in threads:
            t.start()
        time.sleep(0.3)
        fifo = ["chrt", "-f", str(args.fifo)] if args.fifo else []
        ours = subprocess.Popen(fifo + [program, str(args.rate), str(OURS_PORT), str(args.seconds + 5),
                                        "rtsp://127.0.0.2/hiProxy"], stderr=subprocess.DEVNULL)
        theirs = subprocess.Popen(fifo + ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                                   "-i", os.path.join(media, "long-h264-aac.ts"), "-c", "copy",
                                   "-f", "mpegts", "-muxrate", str(args.rate),
                                   f"udp://127.0.0.1:{THEIRS_PORT}?pkt_size=1316"])
        for t in threads:
            t.join()
        for p in (ours, theirs):
            p.terminate()
            p.wait()
    finally:
        if server:
            server.terminate()
            server.wait()

    print(f"Wire pacing at {args.rate} bit/s, {args.seconds:g} s captured on the sockets, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}"
          f"{f', SCHED_FIFO {args.fifo}' if args.fifo else ''}\n")
    print("| sender | datagrams | PCR rate (bit/s) | gap mean (us) | gap stdev (us) | DF max, 1 s windows (ms) "
          "| DF mean (ms) | kernel stamps: gap stdev (us) | DF max (ms) | DF mean (ms) | DF first window (ms) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name in ("ours", "ffmpeg"):
        rep = reports[name]
        f = figures(rep)
        k = kernel_figures(rep) or {}
        rate = (rep.get("bitrate") or {}).get("pcr_rate_bps")
        print(f"| {name} | {f['datagrams']} | {rate} | {f['gap_mean']} | {f['gap_stdev']} | {f['df_max']} "
              f"| {f['df_mean']} | {k.get('gap_stdev')} | {k.get('df_max')} | {k.get('df_mean')} | {k.get('df_first')} |")

if __name__ == "__main__":
    main()
