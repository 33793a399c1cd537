#!/usr/bin/env python3
"""RTSP newcomers and viewers beside a reconnecting flood: how many of them
flowhost's RTSP server (ES mode's, and TS mode's re-serving) resets.

The floods, 300 connections each (or --flood), each made again as soon as
the server closes it: from 127.0.0.1 alone, asking (OPTIONS once it is
connected and again every 10-50 s); one connection each from as many
addresses (127.10.x.y), asking, or silent. Beside each, one client after
the other (--tries of each kind):
- a newcomer that sends DESCRIBE for the relay 0.2 s after its connect (a
  player the machine runs late), from 127.0.0.3 (outside the flood), or at
  once from the flood's own address: reset (or closed) before its answer,
  or answered (one of the flood's own address that asks late is one of
  those that never asked, and gives way with them);
- a viewer that sends DESCRIBE at once, pauses 0.5 or 2 s once it is
  answered and sends SETUP (RTP over TCP) of the first track: reset before
  its DESCRIBE's answer (one of the flood's own address that the server
  takes before its DESCRIBE has come gives way as a newcomer does), reset
  between that answer and its SETUP's, or set up; from 127.0.0.5 (an
  address of its own) or from the flood's own address;
- the same viewer (2 s) with a second connection of its own address,
  made once the viewer's DESCRIBE is answered, that sends DESCRIBE at once
  (a second viewer behind the same NAT, a player with two connections):
  also whether that one was reset before its answer.

flowhost of a build tree (--build, default build; --before TREE sets the
flowhost of another tree beside it, e.g. a copy of main's bin/ and lib/)
serves the codec stand-in's main stream (bound of 256 connections without
a session). Run inside the card root after a build, in a network namespace
of its own (it re-runs itself under tests/netns-run):
    ./card exec python3 tests/tools/newcomers-under-flood.py [--build build] [--before TREE] [--busy N]
        [--tries N] [--modes es ts]
--busy N runs N busy loops beside it. Prints a markdown table.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import benchcpu  # noqa: E402
import interleaved_clients  # noqa: E402
from hostile import Swarm  # noqa: E402

HTTP_PORT = 8893
RTSP_PORT = 8554
OUTSIDE = "127.0.0.3"
OWN = "127.0.0.5"
FLOODS = [("127.0.0.1, asking", "ask", 0), ("one each from many addresses, asking", "ask", 1),
          ("one each from many addresses, silent", "idle", 1)]


def request(s, text):
    """One request's status; None when the server reset or closed the
    connection before the answer (or gave none in 10 s)."""
    try:
        return interleaved_clients.rtsp_request(s, text)
    except (OSError, ConnectionError, ValueError, IndexError):
        return None


def connection(source):
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", RTSP_PORT))
    except OSError:
        s.close()
        raise
    return s


def describe(s, url):
    return request(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url)


# What became of a client: the first of these that happened to it, or none.
DESCRIBE_RESET = "reset before its DESCRIBE's answer"
SETUP_RESET = "reset between its DESCRIBE's answer and its SETUP's"
SECOND_RESET = "its second connection reset before its DESCRIBE's answer"
OUTCOMES = (DESCRIBE_RESET, SETUP_RESET, SECOND_RESET)


def newcomer(url, source, late):
    """None (answered), or DESCRIBE_RESET."""
    try:
        with connection(source) as s:
            time.sleep(late)
            return None if describe(s, url) is not None else DESCRIBE_RESET
    except OSError:
        return DESCRIBE_RESET


def viewer(url, source, pause, second=False):
    """None (set up), or one of OUTCOMES: DESCRIBE, `pause` s, SETUP of the
    first track; with `second`, a connection of the same address made once
    the DESCRIBE is answered that sends its own DESCRIBE at once."""
    try:
        s = connection(source)
    except OSError:
        return DESCRIBE_RESET  # reset before its connect returned
    try:
        with s:
            answer = describe(s, url)
            if answer is None or answer[0] != 200:
                return DESCRIBE_RESET
            track = interleaved_clients.tracks_of(answer[2], answer[1].get("content-base", url))[0][0]
            start = time.monotonic()
            seconds_reset = False
            if second:
                try:
                    with connection(source) as other:
                        seconds_reset = describe(other, url) is None
                except OSError:
                    seconds_reset = True
            time.sleep(max(0.0, pause - (time.monotonic() - start)))
            setup = request(s, "SETUP %s RTSP/1.0\r\nCSeq: 2\r\n"
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % track)
            if setup is None or setup[0] != 200:
                return SETUP_RESET
            return SECOND_RESET if seconds_reset else None
    except OSError:
        return SETUP_RESET


def kinds(flood_source):
    """[(label, call)] of the clients tried beside a flood."""
    flood_own = flood_source == 0
    rows = [("newcomer from %s, asks 0.2 s late" % OUTSIDE, lambda url: newcomer(url, OUTSIDE, 0.2))]
    if flood_own:
        rows += [("newcomer from the flood's address, asks at once", lambda url: newcomer(url, "127.0.0.1", 0)),
                 ("newcomer from the flood's address, asks 0.2 s late",
                  lambda url: newcomer(url, "127.0.0.1", 0.2))]
    for pause in (0.5, 2.0):
        rows.append(("viewer from %s, pauses %g s" % (OWN, pause), lambda url, p=pause: viewer(url, OWN, p)))
        if flood_own:
            rows.append(("viewer from the flood's address, pauses %g s" % pause,
                         lambda url, p=pause: viewer(url, "127.0.0.1", p)))
    rows.append(("viewer from %s, pauses 2 s, and a second of its address" % OWN,
                 lambda url: viewer(url, OWN, 2.0, second=True)))
    return rows


def phase(tree, label, mode, args, busy):
    """One flowhost of build tree `tree` in `mode` with its relay and each
    flood; [(flood, kind, resets, tries, flood closes/s)]."""
    home = tempfile.mkdtemp(prefix="newcomers-under-flood-")
    log_path = os.path.join(home, "flowhost.log")
    log = open(log_path, "w")
    host = subprocess.Popen([os.path.join(tree, "bin", "flowhost"), "--mode", mode, "--http-port", str(HTTP_PORT)],
                            env=dict(benchcpu.build_env(tree), QRD_ROOT=home), stdout=log, stderr=subprocess.STDOUT)
    url = "rtsp://127.0.0.1:%d/hiProxy" % RTSP_PORT
    rows = []
    try:
        benchcpu.wait_until(lambda: "listening on" in open(log_path).read(), 15, "flowhost")
        http = lambda method, path, body=None: benchcpu.http(HTTP_PORT, method, path, body)  # noqa: E731
        server = "rtspPort=%d&rxProt=2&txProt=%d&hiLatency=0" % (RTSP_PORT, 1 if mode == "es" else 2)
        assert http("POST", "/server", server)[0] == 200
        if mode == "es":
            assert http("PUT", "/server", "state=start")[0] == 200
        assert http("POST", "/server/relays", "relayName=hiProxy&rtspLink=rtsp://127.0.0.2/hiProxy")[0] == 200
        assert http("PUT", "/server/relays/hiProxy", "state=start")[0] == 200
        benchcpu.wait_until(lambda: newcomer(url, OWN, 0) is None, 60, "the relay served")
        for name, kind, spread in FLOODS:
            flood = Swarm(RTSP_PORT, kind, args.flood, sources=args.flood if spread else 0)
            try:
                # Pressing: it has turned the bound over.
                benchcpu.wait_until(lambda: flood.counts()[1] >= 256, 60, "the flood to turn the bound over")
                for what, call in kinds(spread):
                    start, (_, closed) = time.monotonic(), flood.counts()
                    seen = dict((outcome, 0) for outcome in OUTCOMES)
                    for _ in range(args.tries):
                        outcome = call(url)
                        if outcome is not None:
                            seen[outcome] += 1
                        time.sleep(0.2)
                    rate = (flood.counts()[1] - closed) / (time.monotonic() - start)
                    rows.append((mode, label, name, what, seen, rate))
            finally:
                flood.stop()
    except Exception:
        sys.stderr.write(open(log_path).read()[-4000:])
        raise
    finally:
        benchcpu.terminated(host, log_path, 120)
        if host.poll() is None:
            host.kill()
            host.wait()
        shutil.rmtree(home, ignore_errors=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build tree of flowhost (default build)")
    parser.add_argument("--before", help="build tree of the flowhost to set beside (its bin/ and lib/)")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the run (default 0)")
    parser.add_argument("--tries", type=int, default=10, help="clients of each kind per flood (default 10)")
    parser.add_argument("--flood", type=int, default=300, help="connections of each flood (default 300)")
    parser.add_argument("--modes", nargs="+", default=["es", "ts"], help="flowhost modes (default es ts)")
    args = parser.parse_args()
    benchcpu.own_namespace(__file__, sys.argv[1:])
    build = os.path.join(TOP, args.build)
    rows = []
    busy = benchcpu.Busy(args.busy)
    try:
        with benchcpu.codec_stand_in(build, benchcpu.media_fixtures()):
            for mode in args.modes:
                for tree, label in benchcpu.flowhost_trees(args):
                    rows += phase(tree, label, mode, args, busy)
    finally:
        busy.stop()
    print("Clients beside floods of %d reconnecting connections (flowhost of %s%s, %d busy loops beside, %s)"
          % (args.flood, args.build, ", before: " + args.before if args.before else "", args.busy,
             benchcpu.load_text()))
    print()
    print("Of %d clients of each kind: reset before the DESCRIBE's answer; reset between the DESCRIBE's answer and "
          "the SETUP's (viewers); set up, but the second connection reset before its DESCRIBE's answer."
          % args.tries)
    print()
    print("| mode | flowhost | flood | client | reset before DESCRIBE answered | between DESCRIBE and SETUP "
          "| second reset | flood closes/s |")
    print("|---|---|---|---|---:|---:|---:|---:|")
    for mode, label, flood, what, seen, rate in rows:
        print("| %s | %s | %s | %s | %s | %.0f |" % (mode, label, flood, what,
                                                   " | ".join(str(seen[outcome]) for outcome in OUTCOMES), rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
