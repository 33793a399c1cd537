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
import errno
import os
import random
import selectors
import socket
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import benchcpu  # noqa: E402

PORT = 8554
URL = "rtsp://127.0.0.1:%d/relay" % PORT
FLOOD = 300
# The flood's pause before it connects again, in its slower runs (s).
SLOW_PAUSE = 0.05


def flood(source, count, pause):
    """The body of the flood's process: `count` connections from `source`
    that ask OPTIONS, then every 10-50 s, and connect again `pause` s after
    the server closed them; one line a second on standard output
    ("closed <n>"), the first once every connection is out."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    chooser = selectors.DefaultSelector()
    closed = 0
    next_ask = {}
    again = []  # when each closed one connects again
    connects = 0

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        if s.connect_ex(("127.0.0.1", PORT)) not in (0, errno.EINPROGRESS):
            s.close()
            again.append(time.monotonic() + 0.01)
            return
        chooser.register(s, selectors.EVENT_WRITE, "connecting")

    def ask(s):
        try:
            s.send(b"OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % URL.encode())
        except OSError:
            return end(s)
        next_ask[s] = time.monotonic() + random.uniform(10, 50)

    def end(s):
        nonlocal closed
        chooser.unregister(s)
        next_ask.pop(s, None)
        s.close()
        closed += 1
        again.append(time.monotonic() + pause)

    for _ in range(count):
        connect()
    next_report = None  # once every connection has asked
    while True:
        for key, _ in chooser.select(timeout=0.01):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    end(s)
                    continue
                chooser.modify(s, selectors.EVENT_READ, "open")
                connects += 1
                ask(s)
            else:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    end(s)
        now = time.monotonic()
        due = [when for when in again if when <= now]
        again[:] = [when for when in again if when > now]
        for _ in due:
            connect()
        for s, when in list(next_ask.items()):
            if when <= now:
                ask(s)
        if next_report is None and connects >= count:
            next_report = now
        if next_report is not None and now >= next_report:
            next_report = now + 1
            print("closed %d" % closed, flush=True)


class Flood:
    def __init__(self, source, pause):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood", source, str(pause)],
                                        stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()

    def read(self):
        """Closes counted so far (the flood's last line)."""
        return int(self.process.stdout.readline().split()[1])

    def stop(self):
        self.process.kill()
        self.process.wait()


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
    if len(sys.argv) == 4 and sys.argv[1] == "--flood":
        flood(sys.argv[2], FLOOD, float(sys.argv[3]))
        return 0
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
                    crowd = Flood("127.0.0.1", pause)
                    try:
                        start, closed = time.monotonic(), crowd.read()
                        seen = {"answered": 0, "reset": 0, "unanswered": 0}
                        for _ in range(args.newcomers):
                            seen[newcomer(source, late)] += 1
                            time.sleep(0.2)
                        rate = (crowd.read() - closed) / (time.monotonic() - start)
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
