"""flowhost relays a source whose pictures are good and whose time stamps
are not (tests/system/mistimed.py): one picture stamped 30 s ahead or
behind, a second of random stamps, stamps that crawl or stand still, every
other picture stamped about a second ahead for 10 s. Every
viewer of such a relay keeps getting pictures and sound, in ES mode (its
served streams, and a viewer who joins while it happens) and in TS mode
(each mux mode's UDP/TS), whose picture is back in step with its sound
once the source's times are good, and a healthy relay of the codec beside
it is not touched. ES mode also serves pictures stamped still by a sender
that sets no marker bit, sound stamped still (a frame apart, and back on
its times with no leap), and a sender whose clock runs 1 % fast or slow
with no time jump said and no input fault counted.

With QRD_TIMING_REPORT=<file> each viewer adds a line to that file: the mode,
the case, its longest stretch without a picture and without sound, for a
viewer that joined, how long after PLAY its first picture came, for a
viewer of a mistimed relay how far its picture moved against its sound, and
for each healthy sender clock the time jumps and input faults said of it."""
import os
import time

import pytest

from conftest import CpuWaits, FlowhostProcess, wait_until
from mistimed import ALTERNATE_SECONDS, AUDIO_CLOCK, CRAWL_SECONDS, MisTimedSource, PictureClient, SourceTimes, \
    TsViewer

# "alternate": ES viewers are also judged on the order of their time
# stamps, TS viewers on their picture against their sound.
CASES = ["ahead", "behind", "random", "crawl", "still", "alternate"]
# What ES mode is also judged on: video stamped still from a sender that
# sets no marker bit, audio stamped still, video whose clock runs 2x for a
# while, and healthy sender clocks 1 % fast and slow (no fault: no jump said).
ES_CASES = CASES + ["still-unmarked", "audio-still", "double", "fast", "slow"]
WELL_TIMED = {"fast", "slow"}
# How long each case's time stamps are bad, from its start (one picture
# a second in: within the first second).
BAD_FOR = {"ahead": 1.0, "behind": 1.0, "random": 1.0, "crawl": CRAWL_SECONDS, "still": CRAWL_SECONDS,
           "alternate": ALTERNATE_SECONDS}
ES_BAD_FOR = dict(BAD_FOR, **{"still-unmarked": CRAWL_SECONDS, "audio-still": CRAWL_SECONDS,
                               "double": ALTERNATE_SECONDS})
# How far an ES viewer's picture may stand off its sound after the fault,
# against where it stood before (RTCP reports of the served streams).
ES_LIP_SYNC = 0.02
# The sound stamped still: at least this many distinct time stamps a second
# while it lasts (its frames come about 47 a second), and no step of its
# served time stamps larger than AUDIO_LEAP after it.
AUDIO_STILL_DISTINCT = 40
AUDIO_LEAP = 0.1
# How far a mistimed relay's TS viewer's picture may stand off its sound,
# against where it stood before the fault, from 2 s after the fault on: less
# than a picture.
LIP_SYNC = 0.04
# What a TS viewer gets before the fault, to see where its picture stood.
BEFORE = 3.0
# The longest a TS viewer of the alternating case may go without sound:
# the video's fault costs none (a multiplexor once held the audio behind
# pictures stamped a second ahead).
ALTERNATE_SILENCE = 0.5
SCALE = 5
ES_RTSP_PORT = 6970
TS_RTSP_PORT = 8554
# The longest a viewer may go without a picture or without sound.
DARKEST = 2.0
# What the relays get after the misbehaviour to come back, then to show that they did.
AFTER = 8.0


@pytest.fixture(scope="module")
def source(media):
    peer = MisTimedSource("127.0.0.5", media)
    yield peer
    peer.stop()


def state(host, name):
    return host.call("GET", "/server/relays/" + name, timeout=60)[1]


def start_relay(host, name, link, destination=None, mux=None):
    assert host.call("POST", "/server/relays", "relayName=%s&rtspLink=%s" % (name, link)) == (200, "OK")
    if destination:
        assert host.call("POST", "/server/relays/%s/destinationIPs" % name,
                         "multicastAddr=%s&multicastPort=%d" % destination) == (200, "OK")
    if mux is not None:
        assert host.call("PUT", "/server/relays/%s/muxMode" % name, "muxMode=%d&muxRate=3000000" % mux) == (200, "OK")
    assert host.call("PUT", "/server/relays/" + name, "state=start") == (200, "OK")


def report(lines):
    path = os.environ.get("QRD_TIMING_REPORT")
    if path:
        with open(path, "a") as out:
            out.write("".join(line + "\n" for line in lines))


# Pictures whose time stamps all stand still: TS mode may leave their video
# dark while it lasts, never its sound, nor the pictures after it. ES mode
# serves them a frame apart, split on the marker bit.
DARK_WHILE_IT_LASTS = {"still"}


class Withheld:
    """The time the machine kept flowhost, the codec and this test (its
    viewers) waiting for a CPU, sampled while the relays play."""

    def __init__(self, host, codec):
        self.waits = CpuWaits([host.process.pid, codec.process.pid, os.getpid()]).start()

    def stop(self):
        self.waits.stop()

    def __call__(self, start, end):
        """Seconds of [start, end] (monotonic) withheld."""
        wall = time.time() - time.monotonic()
        return self.waits.withheld(None, start + wall, end + wall)


def beyond_the_machine(marks, start, end, withheld):
    """The longest stretch from start to end with nothing received, less the
    time the machine withheld from the programs meanwhile."""
    return max([b - a - withheld(a, b) for a, b in marks.gaps(start, end, 0.0)] or [0.0])


def judge(mode, viewers, start, end, withheld, joiners=None, dark_while_it_lasts=DARK_WHILE_IT_LASTS):
    """`viewers`: name -> (video Marks, audio Marks). Each viewer's longest
    stretch without a picture and without sound from start to end (a
    joiner's from its PLAY); the failures, and the report. The healthy
    relay is the control: while its own viewer gets nothing for more than
    0.3 s (the machine kept flowhost or this test from running), no other
    viewer's darkness counts against its relay; its own darkness counts
    less the time `withheld` (start, end) from the programs meanwhile."""
    failures, lines = [], []
    healthy_video, healthy_audio = viewers["healthy"]
    excused_video = healthy_video.gaps(start, end, 0.3)
    excused_audio = healthy_audio.gaps(start, end, 0.3)
    for name, (video, audio) in viewers.items():
        first = start + CRAWL_SECONDS if name in dark_while_it_lasts else start
        dark, dark_at = video.darkest_at(first, end)
        silent, silent_at = audio.darkest_at(start, end)
        lines.append("| %s | %s | viewer | %.2f | %.2f | |" % (mode, name, dark, silent))
        if name == "healthy":
            own = (beyond_the_machine(video, first, end, withheld), beyond_the_machine(audio, start, end, withheld))
            beyond = "the time the machine withheld from the programs"
        else:
            own = (video.darkest(first, end, excused_video), audio.darkest(start, end, excused_audio))
            beyond = "the healthy relay's own"
        if max(own) > DARKEST:
            failures.append("%s: a viewer had no picture for %.2f s (from %.2f s), no sound for %.2f s (from "
                            "%.2f s), counted from the fault's start; %.2f s and %.2f s beyond %s" % (
                                (name, dark, dark_at + first - start, silent, silent_at) + own + (beyond,)))
        for kind, marks in (("video", video), ("audio", audio)):
            back = marks.steps_back()
            if back:
                failures.append("%s: the served %s time stamps went back %d times, first %s" % (
                    name, kind, len(back), back[0]))
    for name, joiner in (joiners or {}).items():
        asked = max(joiner.played, start + CRAWL_SECONDS) if name in dark_while_it_lasts else joiner.played
        first = joiner.video.marks.first_after(asked)
        wait = (first if first is not None else end) - asked
        dark = joiner.video.marks.darkest(first, end, excused_video) if first is not None else wait
        silent = joiner.audio.marks.darkest(joiner.played, end, excused_audio)
        lines.append("| %s | %s | joined | %.2f | %.2f | %.2f |" % (mode, name, dark, silent, wait))
        if first is None or max(wait, dark, silent) > DARKEST:
            failures.append("%s: a viewer that joined got its first picture %s, then none for %.2f s; "
                            "no sound for %.2f s" % (name, "%.2f s after PLAY" % wait if first is not None
                                                     else "never", dark, silent))
    report(lines)
    return failures


def said_about(host, failures):
    """What flowhost logged of the time base of the relays that failed
    (jumps, restarts, drift corrections, its counts), and its last warnings."""
    names = {failure.split(":")[0] for failure in failures}
    words = ("JUMP", "BACK ON", "BEHIND", "CORRECTION", "COUNT(")
    lines = [line for line in host.log().splitlines()
             if any("SESSION[%s]" % name in line for name in names) and any(word in line for word in words)]
    return lines[-60:] + host.warnings()[-30:]


def es_lip_sync(source, viewers, settled, start, end):
    """As lip_sync, for each mistimed relay's ES viewer (its picture against
    its sound by the server's sender reports), and for the healthy sender
    clocks (judged from the fault's start)."""
    bad_for = dict({name: 0.0 for name in WELL_TIMED}, **ES_BAD_FOR)
    return moved_lip_sync(source, viewers, settled, start, end, bad_for, ES_LIP_SYNC, "es lip sync", "ES picture")


def audio_stamped_still(viewer, start, end):
    """The ES viewer of the sound stamped still: its served time stamps go on
    a frame apart while the source's stand still, and do not leap after; the
    failures, and the report."""
    stamps = [(t, s) for t, s in zip(viewer.audio.marks.times, viewer.audio.marks.stamps) if start <= t < end]
    within = [s for t, s in stamps if start + 1.0 <= t < start + CRAWL_SECONDS]
    distinct = len(set(within)) / (CRAWL_SECONDS - 1.0)
    steps = [((b - a) & 0xFFFFFFFF) / float(AUDIO_CLOCK) for (_, a), (_, b) in zip(stamps, stamps[1:])]
    leap = max([step for step in steps if step < (1 << 31) / float(AUDIO_CLOCK)] or [0.0])
    lines = ["| es | audio-still | %.1f distinct time stamps a second | largest step %.3f s |" % (distinct, leap)]
    failures = []
    if distinct < AUDIO_STILL_DISTINCT:
        failures.append("audio-still: %.1f distinct audio time stamps a second while they stood still" % distinct)
    if leap > AUDIO_LEAP:
        failures.append("audio-still: the served audio time stamps leapt %.3f s" % leap)
    return failures, lines


def jumps_said(host, names):
    """The lines of flowhost's log that say a time jump or an input fault of
    the relays `names`."""
    return [line for line in host.log().splitlines()
            if any("SESSION[%s]" % name in line for name in names)
            and ("SOURCE TIME JUMP" in line or "INPUT FAULTS" in line)]


def source_begins(source, cases=CASES):
    """Has every case's misbehaviour begin now; the moment."""
    start = time.monotonic()
    for case in cases:
        source.begin(case, start)
    return start


def lip_sync(source, viewers, settled, start, end):
    """Each mistimed relay's TS viewer: its picture against its sound
    (TsViewer.video_against_audio) from 2 s after its fault to the end, less
    where it stood from `settled` to the fault's start; the failures, and
    the report."""
    return moved_lip_sync(source, viewers, settled, start, end, BAD_FOR, LIP_SYNC, "lip sync", "picture")


def moved_lip_sync(source, viewers, settled, start, end, bad_for, limit, label, picture):
    """How far each viewer of a relay in `bad_for` (its fault's length) moved
    its picture against its sound, from before the fault to 2 s after it;
    a move beyond `limit` seconds fails."""
    failures, lines = [], []
    for name, viewer in viewers.items():
        if name not in bad_for:
            continue
        times = SourceTimes(source, name)
        before = viewer.video_against_audio(settled, start, times)
        after = viewer.video_against_audio(start + bad_for[name] + 2.0, end, times)
        moved = None if before is None or after is None else after - before
        lines.append("| %s | %s | moved | %s |" % (label, name, "none measured" if moved is None else "%+.3f s" % moved))
        if moved is None or abs(moved) > limit:
            failures.append("%s: the %s stands %s against its sound after the fault than before (%s, %s)" % (
                name, picture, "?" if moved is None else "%+.3f s further" % moved, before, after))
    return failures, lines


def test_es_viewers_see_through_a_sources_bad_time_stamps(codec, source, tmp_path):
    source.begun.clear()
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", scale=str(SCALE), args=["--mode", "es"])
    viewers, joiners = {}, {}
    withheld = None
    try:
        assert host.call("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % ES_RTSP_PORT) == \
            (200, "OK")
        assert host.call("PUT", "/server", "state=start") == (200, "OK")
        start_relay(host, "healthy", codec.url("hiProxy"))
        for case in ES_CASES:
            start_relay(host, case, source.url(case))
        for name in ["healthy"] + ES_CASES:
            wait_until(lambda: state(host, name) == "RELAY_STATE_STREAMING", timeout=30,
                       what="relay %s to stream" % name)
            viewers[name] = PictureClient("rtsp://127.0.0.1:%d/%s" % (ES_RTSP_PORT, name))
        for name, viewer in viewers.items():
            wait_until(lambda: len(viewer.video.marks.times) > 25 and len(viewer.audio.marks.times) > 25,
                       timeout=30, what="%s's viewer to play" % name)
        settled = time.monotonic()
        time.sleep(BEFORE)
        withheld = Withheld(host, codec)
        start = source_begins(source, ES_CASES)
        time.sleep(0.5)
        for case in ES_CASES:
            joiners[case] = PictureClient("rtsp://127.0.0.1:%d/%s" % (ES_RTSP_PORT, case))
        time.sleep(CRAWL_SECONDS + AFTER)
        end = time.monotonic()
        withheld.stop()
        failures = judge("es", {name: (viewer.video.marks, viewer.audio.marks) for name, viewer in viewers.items()},
                         start, end, withheld, joiners, dark_while_it_lasts=set())
        synced, lines = es_lip_sync(source, viewers, settled, start, end)
        still, still_lines = audio_stamped_still(viewers["audio-still"], start, end)
        report(lines + still_lines)
        failures += synced + still
        said = jumps_said(host, WELL_TIMED | {"healthy"})
        report(["| es | %s | time jumps and input faults said | %d |"
                % (name, sum("SESSION[%s]" % name in line for line in said)) for name in sorted(WELL_TIMED)])
        failures += ["%s: a healthy sender's clock said as a fault: %s" % (line.split("SESSION[")[1].split("]")[0],
                                                                           line)
                     for line in said][:10]
        assert not failures, "\n".join(failures + said_about(host, failures))
    finally:
        if withheld:
            withheld.stop()
        for viewer in list(viewers.values()) + list(joiners.values()):
            viewer.close()
        assert host.stop(timeout=90) == 0


@pytest.mark.parametrize("mux", [0, 1, 2])
def test_ts_viewers_see_through_a_sources_bad_time_stamps(codec, source, tmp_path, mux):
    source.begun.clear()
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", scale=str(SCALE), args=["--mode", "ts"])
    viewers = {}
    withheld = None
    try:
        assert host.call("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % TS_RTSP_PORT) == \
            (200, "OK")
        links = dict({"healthy": codec.url("hiProxy")}, **{case: source.url(case) for case in CASES})
        for number, (name, link) in enumerate(links.items()):
            destination = ("127.0.0.1", 5600 + 2 * number)
            viewers[name] = TsViewer.on(*destination)
            start_relay(host, name, link, destination, mux)
        for name, viewer in viewers.items():
            wait_until(lambda: len(viewer.video.times) > 25 and len(viewer.audio.times) > 25,
                       timeout=30, what="%s's viewer to play" % name)
        settled = time.monotonic()
        time.sleep(BEFORE)
        withheld = Withheld(host, codec)
        start = source_begins(source, CASES)
        time.sleep(CRAWL_SECONDS + AFTER)
        end = time.monotonic()
        withheld.stop()
        failures = judge("ts mux %d" % mux, {name: (viewer.video, viewer.audio) for name, viewer in viewers.items()},
                         start, end, withheld)
        synced, lines = lip_sync(source, viewers, settled, start, end)
        report(["| ts mux %d %s" % (mux, line[2:]) for line in lines])
        failures += synced
        silent = viewers["alternate"].audio.darkest(start, end, viewers["healthy"].audio.gaps(start, end, 0.3))
        if silent > ALTERNATE_SILENCE:
            failures.append("alternate: no sound for %.2f s beyond the healthy relay's own" % silent)
        assert not failures, "\n".join(failures + said_about(host, failures))
    finally:
        if withheld:
            withheld.stop()
        for viewer in viewers.values():
            viewer.stop()
        assert host.stop(timeout=90) == 0
