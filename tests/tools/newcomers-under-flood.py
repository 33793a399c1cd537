#!/usr/bin/env python3
"""New RTSP viewers beside a reconnecting flood: how many of them the ES
serving's RTSP server resets before it answers their DESCRIBE.

The flood: 300 connections from 127.0.0.1, each sending OPTIONS once it is
connected and again every 10-50 s, made again as soon as the server closes
them, or 0.05 s after (the flood then turns over ten to twenty times
slower). Beside it, one newcomer after the other sends DESCRIBE for the
relay, at once after its connect (as openRTSP or ffmpeg do) or 0.2 s
after (a player the machine runs late), from the flood's own address or
from 127.0.0.3; each is counted answered, reset (or closed) before its
answer, or unanswered after 10 s.

The server is es-serve-host of a build tree (the library's emission thread
and its RTSP server, bound of 256 connections without a session) serving
the codec stand-in's main stream. Run inside the card root after a build,
in a network namespace of its own:
    ./card exec python3 tests/tools/newcomers-under-flood.py [--build build] [--busy N] [--newcomers N]
--busy N runs N busy loops beside it. Prints a markdown table, one row per
flood shape.
"""
import argparse
import os
import socket
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import benchcpu  # noqa: E402
from hostile import Swarm  # noqa: E402

PORT = 8554
URL = "rtsp://127.0.0.1:%d/relay" % PORT
FLOOD = 300
# The flood's pause before it connects again, in its slower runs (s).
SLOW_PAUSE = 0.05


def newcomer(source, late):
    """One DESCRIBE of the relay on a new connection from `source`, asked at
    once or `late` s after the connect: "answered", "reset" or "unanswered"."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", PORT))
        if late:
            time.sleep(late)
        s.sendall(b"DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % URL.encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            got = s.recv(4096)
            if not got:
                return "reset"
            answer += got
        return "answered" if answer.startswith(b"RTSP/1.0 ") else "reset"
    except socket.timeout:
        return "unanswered"
    except OSError:
        return "reset"
    finally:
        s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build tree of es-serve-host (default build)")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the run (default 0)")
    parser.add_argument("--newcomers", type=int, default=20, help="newcomers per flood shape (default 20)")
    args = parser.parse_args()
    benchcpu.own_namespace(__file__, sys.argv[1:])
    build = os.path.join(TOP, args.build)
    media = subprocess.run([os.path.join(TOP, "tests/media/make-fixtures.sh"), os.path.join(build, "media")],
                           check=True, capture_output=True, text=True).stdout.strip()
    shapes = [(source, pause, late) for source in ("127.0.0.1", "127.0.0.3") for pause in (0.0, SLOW_PAUSE)
              for late in (0.0, 0.2)]
    rows = []
    busy = benchcpu.Busy(args.busy)
    try:
        with benchcpu.codec_stand_in(build, media):
            server = subprocess.Popen([os.path.join(build, "tests/es-serve-host"), "-p", str(PORT),
                                       "relay=rtsp://127.0.0.2/hiProxy"], env=benchcpu.build_env(build),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True)
            try:
                if not server.stdout.readline().startswith("es-serve-host: serving"):
                    raise SystemExit("es-serve-host did not start")
                benchcpu.wait_until(lambda: newcomer("127.0.0.1", 0) == "answered", 30, "the relay served")
                for source, pause, late in shapes:
                    crowd = Swarm(PORT, "ask", FLOOD, pause=pause)
                    try:
                        start, (_, closed) = time.monotonic(), crowd.counts()
                        seen = {"answered": 0, "reset": 0, "unanswered": 0}
                        for _ in range(args.newcomers):
                            seen[newcomer(source, late)] += 1
                            time.sleep(0.2)
                        rate = (crowd.counts()[1] - closed) / (time.monotonic() - start)
                    finally:
                        crowd.stop()
                    rows.append((source, pause, late, seen, rate))
            finally:
                server.stdin.write("quit\n")
                server.stdin.flush()
                server.wait(timeout=30)
    finally:
        busy.stop()
    print("Newcomers beside a flood of %d reconnecting askers from 127.0.0.1 (es-serve-host of %s, %d busy loops "
          "beside, %s)" % (FLOOD, args.build, args.busy, benchcpu.load_text()))
    print()
    print("| newcomers from | flood reconnects | newcomer asks | reset | unanswered | answered | flood closes/s |")
    print("|---|---|---|---:|---:|---:|---:|")
    for source, pause, late, seen, rate in rows:
        print("| %s | %s | %s | %d of %d | %d | %d | %.0f |" % (
            "the flood's address" if source == "127.0.0.1" else source,
            "at once" if pause == 0 else "after %g s" % pause, "at once" if late == 0 else "%g s late" % late,
            seen["reset"], args.newcomers, seen["unanswered"], seen["answered"], rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
