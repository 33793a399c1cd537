#!/usr/bin/env python3
"""The T-STD multiplexor side by side with ffmpeg's own MPEG-TS multiplexer
(`ffmpeg -c copy -f mpegts -muxrate R`) on the same H.264 + AAC elementary
streams (60 s, tests/media/make-fixtures.sh DIR bench), in one run:

- CPU time per second of stream (best of three runs);
- instructions per TS packet under callgrind (ffmpeg with -cpuflags 0);
- PCR accuracy and rate constancy, both read by tests/tools/tscheck.py.

For ours the figures cover the multiplexing alone (frames already in
memory, packets into memory); for ffmpeg the whole program (reading and
demultiplexing the file, multiplexing, writing), with a demux-only run
(`-f null`) beside it for scale.

Run inside the card root after `./card bench` (or `QRD_BENCH=ON ./card build`):
    ./card exec python3 streaming/tests/mux/bench-mux-vs-ffmpeg.py [--rate 4000000] [--build build-bench]
--runs N times each N runs (default 3); --no-instructions leaves callgrind
out (valgrind cannot run a program built with AddressSanitizer, as build/'s
are). Prints a markdown table.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import tscheck  # noqa: E402


def child_cpu(command):
    """Runs a command; its CPU seconds (user + system) and its stdout."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), done.stdout


# libhwy (loaded by ffmpeg's libraries) probes its timer at load with an
# instruction valgrind cannot run; this stand-in answers the probe instead.
# It plays no part in demultiplexing or multiplexing.
HWY_STUB = """#include <cstdint>
namespace hwy { namespace platform { uint64_t TimerResolution() { return 1; } } }
"""


def hwy_stub(work):
    source = os.path.join(work, "hwystub.cc")
    library = os.path.join(work, "libhwystub.so")
    with open(source, "w") as f:
        f.write(HWY_STUB)
    subprocess.run(["g++", "-shared", "-fPIC", "-O2", "-o", library, source], check=True)
    return library


def callgrind_instructions(command, work, name, instrument_at_start=True, preload=None):
    out = os.path.join(work, name + ".callgrind")
    options = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if not instrument_at_start:
        options.append("--instr-atstart=no")
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
    subprocess.run(options + command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    with open(out) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out)


def facts(path):
    rep = tscheck.analyze_source(path)
    pcr = rep["pcr"]
    windows = (rep["bitrate"].get("by_pcr_time") or {}).get("100ms", {})
    return {
        "packets": rep["packets"]["count"],
        "pcr_max_ticks": pcr.get("accuracy", {}).get("lsq", {}).get("max_ticks"),
        "pcr_neighbour_ticks": pcr.get("accuracy", {}).get("neighbour", {}).get("max_ticks"),
        "segments": pcr.get("segments"),
        "rate_bps": pcr.get("rate_bps"),
        "window_min": windows.get("min"),
        "window_max": windows.get("max"),
        "pcr_interval_max_ms": pcr.get("interval_ms", {}).get("max"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=int, default=4000000, help="mux rate asked for, bit/s")
    parser.add_argument("--build", default="build-bench", help="build directory holding bin/bench_mux_tstd")
    parser.add_argument("--runs", type=int, default=3, help="CPU runs of each, the best taken (default 3)")
    parser.add_argument("--no-instructions", action="store_true", help="no instruction counts (callgrind)")
    args = parser.parse_args()
    build = os.path.join(TOP, args.build)
    bench = os.path.join(build, "bin", "bench_mux_tstd")
    media = subprocess.run(["sh", os.path.join(TOP, "tests", "media", "make-fixtures.sh"),
                            os.path.join(build, "media"), "bench"],
                           check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    source = os.path.join(media, "bench-h264-aac.ts")

    with tempfile.TemporaryDirectory() as work:
        ours_ts = os.path.join(work, "ours.ts")
        ffmpeg_ts = os.path.join(work, "ffmpeg.ts")
        runs = []
        for _ in range(args.runs):
            _, text = child_cpu([bench, str(args.rate), ours_ts])
            runs.append(dict(line.split("=", 1) for line in text.split()))
        best = min(runs, key=lambda r: float(r["cpu_seconds"]))
        rate = int(best["mux_rate_bps"])
        seconds = float(best["stream_seconds"])
        ours_cpu = float(best["cpu_seconds"])

        ffmpeg = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-map", "0", "-c", "copy",
                  "-f", "mpegts", "-muxrate", str(rate), ffmpeg_ts]
        demux = ["ffmpeg", "-nostdin", "-v", "error", "-i", source, "-map", "0", "-c", "copy", "-f", "null", "-"]
        ffmpeg_cpu = min(child_cpu(ffmpeg)[0] for _ in range(args.runs))
        demux_cpu = min(child_cpu(demux)[0] for _ in range(args.runs))

        ours_ir = ffmpeg_ir = demux_ir = None
        if not args.no_instructions:
            ours_ir = callgrind_instructions([bench, str(args.rate)], work, "ours", instrument_at_start=False)
            # Without its SIMD code (valgrind lacks some of its instructions);
            # stream copying barely uses it.
            plain = ["-cpuflags", "0"]
            stub = hwy_stub(work)
            ffmpeg_ir = callgrind_instructions(ffmpeg[:1] + plain + ffmpeg[1:], work, "ffmpeg", preload=stub)
            demux_ir = callgrind_instructions(demux[:1] + plain + demux[1:], work, "demux", preload=stub)

        ours, theirs = facts(ours_ts), facts(ffmpeg_ts)

    def ms(cpu):
        return f"{cpu * 1000.0 / seconds:.2f}"

    def per_packet(ir, packets):
        return "n/a" if ir is None else f"{ir / packets:,.0f}"

    def ticks(value):
        return "n/a" if value is None else f"{value:.2f}"

    def window(f):
        if f["window_min"] is None:
            return "n/a"
        return f"{f['window_min'] / 1e6:.3f} .. {f['window_max'] / 1e6:.3f}"

    print(f"Stream: {seconds:.2f} s of H.264 (3 Mbit/s) + AAC (128 kbit/s); mux rate {rate} bit/s; "
          f"{os.cpu_count()} cores; {os.uname().machine}")
    print()
    print("| | TSMultiplexorTSTD | ffmpeg -c copy -f mpegts -muxrate | ffmpeg demux only (-f null) |")
    print("|---|---|---|---|")
    print(f"| CPU ms per second of stream | {ms(ours_cpu)} | {ms(ffmpeg_cpu)} | {ms(demux_cpu)} |")
    print(f"| CPU, ours / ffmpeg | {ours_cpu / ffmpeg_cpu:.2f} | | |")
    print(f"| instructions per TS packet | {per_packet(ours_ir, ours['packets'])} | "
          f"{per_packet(ffmpeg_ir, theirs['packets'])} | {per_packet(demux_ir, theirs['packets'])} |")
    print(f"| TS packets | {ours['packets']} | {theirs['packets']} | |")
    print(f"| PCR accuracy, max vs least-squares line (27 MHz ticks) | {ticks(ours['pcr_max_ticks'])} | "
          f"{ticks(theirs['pcr_max_ticks'])} | |")
    print(f"| PCR accuracy, max vs neighbour line (ticks) | {ticks(ours['pcr_neighbour_ticks'])} | "
          f"{ticks(theirs['pcr_neighbour_ticks'])} | |")
    print(f"| PCR timelines | {ours['segments']} | {theirs['segments']} | |")
    print(f"| rate by PCR (bit/s) | {ours['rate_bps']} | {theirs['rate_bps']} | |")
    print(f"| rate over 100 ms windows of PCR time (Mbit/s) | {window(ours)} | {window(theirs)} | |")
    print(f"| largest PCR interval (ms) | {ours['pcr_interval_max_ms']} | {theirs['pcr_interval_max_ms']} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
