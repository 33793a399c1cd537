"""Relays carry real-world audio as it came, in step with the video:
live555MediaServer serves Matroska files (H.264 beside AAC mono, stereo and
5.1, MPEG-1 Layer II, AC-3 5.1) carrying a flash and a burst every second;
flowhost relays each as UDP/TS and serves it again in ES mode. ffprobe
reads the source's channel count in the output and each decoded channel
carries the source channel's own tone at its level, in both modes. In both
modes the A/V offset against the source is live555MediaServer's own (as
GStreamer, synchronising through RTCP, records that server's output) within
one audio frame. In TS mode the audio frames keep the source's pace from
the first, each a frame after the one before as in the source (within a
tick), through the sender reports that move live555's presentation times."""
import concurrent.futures
import functools
import inspect
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import SOURCE_DIR, FlowhostProcess, capture_ts_relay, patience, wait_until
from lanes import Plan, made_once
from sourcebuffers import roomy_tcp_sends

sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
import avcheck  # noqa: E402

CAPTURE_SECONDS = 6
# The source outlasts an ES relay's three recordings one after the other
# (an ES relay plays its source from the relay's start, before the first
# client joins). On a loaded machine a recording took up to 21 s from its
# start to its end: a source of 32 s ended during the third, and the relay,
# its source gone quiet, was stopped and made again under the recording.
SOURCE_SECONDS = 90
ES_PORT = 6970
DEPAYLOADERS = {"aac": "rtpmp4gdepay ! aacparse", "mp2": "rtpmpadepay ! mpegaudioparse",
                "ac3": "rtpac3depay ! ac3parse"}
FRAME_MS = {"aac": 1024 / 48.0, "mp2": 1152 / 48.0, "ac3": 1536 / 48.0}
SOURCES = {  # name: (ffmpeg audio arguments, channels, codec)
    "aac-mono": (["-c:a", "aac", "-b:a", "96k"], 1, "aac"),
    "aac-stereo": (["-c:a", "aac", "-b:a", "128k"], 2, "aac"),
    "aac-51": (["-c:a", "aac", "-b:a", "256k"], 6, "aac"),
    "mp2": (["-c:a", "mp2", "-b:a", "192k"], 2, "mp2"),
    "ac3-51": (["-c:a", "ac3", "-b:a", "384k"], 6, "ac3"),
}


@pytest.fixture(scope="module")
def sources():
    """The marked sources as Matroska, and the same streams remuxed into TS
    (the reference for a TS output: the same container's time stamps); made
    once."""
    def make(directory):
        def one(name):
            args, channels, _ = SOURCES[name]
            avcheck.make_source(directory / (name + ".mkv"), args, channels, SOURCE_SECONDS)
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(directory / (name + ".mkv")), "-c",
                            "copy", "-f", "mpegts", str(directory / (name + ".ts"))], check=True, timeout=60)

        with concurrent.futures.ThreadPoolExecutor(len(SOURCES)) as pool:
            list(pool.map(one, SOURCES))
    recipe = (SOURCES, SOURCE_SECONDS, avcheck.H264_ARGS, inspect.getsource(avcheck.make_source))
    return made_once("relay-audio", recipe, make)


@pytest.fixture(scope="module")
def media_server(sources):
    roomy_tcp_sends()
    process = subprocess.Popen(["live555MediaServer"], cwd=sources, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", 554)) == 0, timeout=10, what="live555MediaServer")
    yield "rtsp://127.0.0.1:554/"
    process.terminate()
    process.wait(timeout=10)


@functools.lru_cache(maxsize=None)
def analysed(reference, channels):
    """A reference file's tones, levels and A/V offset, read once."""
    return avcheck.dominant_tones(reference, channels), avcheck.av_offset(reference, channels)[0]


def expect_same_audio(output, reference, channels, codec):
    """The output's audio against the reference file's: channels, tones, levels, A/V offset (ms, returned)."""
    assert avcheck.audio_stream(output)[:2] == (codec, channels)
    tones, levels = avcheck.dominant_tones(output, channels)
    (source_tones, source_levels), source_offset = analysed(reference, channels)
    assert tones == source_tones, (tones, source_tones)
    for level, source_level in zip(levels, source_levels):
        assert abs(level - source_level) <= 0.2 * source_level + 0.002, (levels, source_levels)
    offset, marks = avcheck.av_offset(output, channels)
    assert marks >= 3, "flashes and bursts in the output"
    return offset - source_offset


def offset_of(output, sources, name):
    """expect_same_audio of `output` against the reference of source `name`."""
    _, channels, codec = SOURCES[name]
    return expect_same_audio(output, sources / (name + ".ts"), channels, codec)


def record_rtsp(url, codec, path, seconds=CAPTURE_SECONDS + 2):
    """GStreamer's RTSP client (RTP over TCP, streams synchronised by RTCP)
    records `url`'s H.264 and audio into the TS file `path`."""
    pipeline = ("rtspsrc location=%s protocols=tcp name=s "
                "s. ! application/x-rtp,media=video ! queue ! rtph264depay ! h264parse config-interval=-1 ! queue ! m. "
                "s. ! application/x-rtp,media=audio ! queue ! %s ! queue ! m. "
                "mpegtsmux name=m ! filesink location=%s" % (url, DEPAYLOADERS[codec], path))
    log_path = str(path) + ".log"
    # gst-launch links rtspsrc's pads as they come; now and then it tries a
    # pad on the other stream's branch first and leaves it unlinked ("Delayed
    # linking failed", right after PLAY): that recording is dropped at once
    # and made again, while the stream still plays.
    for _ in range(5):
        with open(log_path, "w") as log:
            process = subprocess.Popen(["gst-launch-1.0", "-e", *pipeline.split()], stdout=log, stderr=log)
        # The recording's `seconds` count from its first bytes: on a loaded
        # machine gst-launch's start, the RTSP exchange and the jitter
        # buffer's latency took most of a window counted from the start.
        deadline = None
        limit = time.monotonic() + patience(60)
        unlinked = False
        while process.poll() is None and not unlinked and time.monotonic() < (deadline or limit):
            time.sleep(0.1)
            unlinked = "Delayed linking failed" in open(log_path).read()
            if deadline is None and path.exists() and path.stat().st_size > 0:
                deadline = time.monotonic() + seconds
        if unlinked:
            process.kill()
            process.wait()
            print("gst-launch left a stream of %s unlinked; recording again" % url)
            continue
        if process.poll() is None:
            process.send_signal(signal.SIGINT)  # -e: the muxer gets its end of stream
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                # A TS file needs no ending: what was written is the recording.
                process.kill()
                process.wait()
        log = open(log_path).read()
        assert path.exists() and path.stat().st_size > 10000, "no recording of %s:\n%s" % (url, log[-2000:])
        return
    raise AssertionError("gst-launch left a stream of %s unlinked in five attempts" % url)


# GStreamer's synchronisation through RTCP on a loaded machine is now and
# then off by a frame or more for the whole of a recording: it aligns the
# streams first by the arrival of their first packets and corrects that from
# the RTCP reports only in part (an RTCP-only reader, ffmpeg, reads the same
# relay's MPEG audio and AC-3 at the source's offset every time). An offset
# is taken from two recordings that agree, or the median of three.
AGREEING_MS = 5.0


def agreed_offset(two, third):
    """The offsets of `two()` (two recordings), and of `third()` when those
    two do not agree."""
    runs = list(two())
    if abs(runs[0] - runs[1]) > AGREEING_MS:
        runs.append(third())
    return runs


def settled(runs):
    """The offset agreed_offset's recordings give."""
    return sorted(runs)[1] if len(runs) == 3 else sum(runs) / 2


@pytest.fixture(scope="module")
def baseline(media_server, sources, tmp_path_factory):
    """live555MediaServer's own A/V offset against each source, in ms (the
    sources recorded side by side, as agreed_offset takes them)."""
    directory = tmp_path_factory.mktemp("baseline")

    def offset(name):
        codec = SOURCES[name][2]
        paths = [directory / ("%s-%d.ts" % (name, k)) for k in range(3)]

        def run(k):
            record_rtsp(media_server + name + ".mkv", codec, paths[k])
            return offset_of(paths[k], sources, name)

        def side_by_side():
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                first = pool.submit(run, 0)
                # live555MediaServer garbles its answers to two clients that set
                # up the same file at once: the second joins once the first plays.
                wait_until(lambda: first.done() or paths[0].exists() and paths[0].stat().st_size > 0, timeout=30,
                           what="the first recording of " + name)
                return [first.result(), pool.submit(run, 1).result()]

        runs = agreed_offset(side_by_side, lambda: run(2))
        print("live555MediaServer %s: %s ms" % (name, ", ".join("%+.1f" % value for value in runs)))
        return settled(runs)

    with concurrent.futures.ThreadPoolExecutor(len(SOURCES)) as pool:
        return dict(zip(SOURCES, pool.map(offset, SOURCES)))


def judge(mode, name, skew, baseline):
    """Prints the offsets; the relay's must be the server's within one audio frame."""
    codec = SOURCES[name][2]
    print("%s %s: A/V offset against the source %+.1f ms, live555MediaServer's own %+.1f ms"
          % (mode, name, skew, baseline[name]))
    assert abs(skew - baseline[name]) < FRAME_MS[codec], "%+.1f ms" % skew


def test_offset_reads_each_audio_frame_at_its_time(sources, tmp_path):
    """GStreamer's RTSP client sets its RTCP lip-sync correction after the
    first audio frames have passed: the rest of the recording's audio then
    lies that much later than its first frame. The offset is read from every
    frame's own time, not from the first one's."""
    step_ms = 90
    late = tmp_path / "late.ts"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(sources / "aac-mono.ts"), "-c", "copy",
                    "-bsf:a", "setts=ts=if(gt(N\\,0)\\,TS+%g/TB\\,TS)" % (step_ms / 1000.0), "-f", "mpegts",
                    str(late)], check=True, timeout=60)
    offset, marks = avcheck.av_offset(late, 1)
    source_offset = avcheck.av_offset(sources / "aac-mono.ts", 1)[0]
    assert marks >= 3
    assert abs(offset - source_offset - step_ms) < FRAME_MS["aac"], "%+.1f ms" % (offset - source_offset)


@pytest.mark.parametrize("step_ms, silent_second_channel, tones", [
    (1024 / 48.0, False, [0, 1]),   # GStreamer's lip-sync stepping the audio one frame later...
    (-1024 / 48.0, False, [0, 1]),  # ...or earlier, 1.5 s into a recording
    (1024 / 48.0, True, [0, -1]),   # a lost channel is still found lost
])
def test_tones_are_read_from_audio_without_a_step(sources, tmp_path, step_ms, silent_second_channel, tones):
    """A stereo recording whose audio time stamps step by one AAC frame
    between its second and third bursts, where a tone was read before: the
    tone after the step is out of phase with the one before, and the second
    channel's 350 Hz cancelled out ([0, -1] where the source has [0, 1]).
    The tones are read between two bursts a second apart; a channel made
    silent still reads as none."""
    source = sources / "aac-stereo.ts"
    if silent_second_channel:
        source = tmp_path / "silent.ts"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(sources / "aac-stereo.ts"), "-t", "8",
                        "-c:v", "copy", "-af", "pan=stereo|c0=c0|c1=0*c1", "-c:a", "aac", "-b:a", "128k",
                        "-f", "mpegts", str(source)], check=True, timeout=60)
    stepped = tmp_path / "stepped.ts"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(source), "-t", "8", "-c", "copy",
                    "-bsf:a", "setts=ts=if(gt(N\\,70)\\,TS+%g/TB\\,TS)" % (step_ms / 1000.0), "-f", "mpegts",
                    str(stepped)], check=True, timeout=60)
    assert avcheck.dominant_tones(stepped, 2)[0] == tones


@pytest.mark.parametrize("shift_frames", [0, 1, -1])
def test_offset_is_read_after_the_clients_lip_sync_step(sources, tmp_path, shift_frames):
    """GStreamer's RTSP client, starved, aligns the streams by their first
    packets' arrival and steps a stream to its RTCP lip-sync 2 to 3 s into a
    recording: here its audio lies 77 ms
    early for three marks, then at its time. The offset is the one after the
    step; audio one AAC frame late or early throughout still reads a frame
    off."""
    frame_s = FRAME_MS["aac"] / 1000.0
    stepped = tmp_path / "stepped.ts"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(sources / "aac-mono.ts"), "-t", "8", "-c", "copy",
                    "-bsf:a", "setts=ts=TS+(if(lt(N\\,140)\\,-0.077\\,0)+%g)/TB" % (shift_frames * frame_s),
                    "-f", "mpegts", str(stepped)], check=True, timeout=60)
    offsets = avcheck.mark_offsets(stepped, 1)
    source_offset = avcheck.av_offset(sources / "aac-mono.ts", 1)[0]
    assert len(avcheck.steady_runs(offsets)) == 2, offsets  # the step is in the file
    offset, marks = avcheck.av_offset(stepped, 1)
    assert marks >= 3
    assert abs(offset - source_offset - shift_frames * FRAME_MS["aac"]) < 1.0, (offset, source_offset, offsets)


def record_es(media_server, name, directory, index, sources):
    """An ES relay of `name` (in a flowhost of its own, the `index`th of the
    module's) recorded by GStreamer's RTSP client, as agreed_offset takes
    the recordings: {("ES", name): their offsets}."""
    root = directory / ("es-" + name)
    root.mkdir()
    rtsp_port = ES_PORT + index
    host = FlowhostProcess(root, http_port=8900 + index, scale="5", args=["--mode", "es"])
    try:
        assert host.curl("POST", "/server", "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % rtsp_port) == (200, "OK")
        assert host.curl("PUT", "/server", "state=start") == (200, "OK")
        assert host.curl("POST", "/server/relays", "relayName=r&rtspLink=%s%s.mkv" % (media_server, name)) == \
            (200, "OK")
        assert host.curl("PUT", "/server/relays/r", "state=start") == (200, "OK")
        wait_until(lambda: host.curl("GET", "/server/relays/r")[1] == "RELAY_STATE_STREAMING", timeout=20,
                   what="the relay to stream")

        def run(k):
            output = root / ("out-%d.ts" % k)
            record_rtsp("rtsp://127.0.0.1:%d/r" % rtsp_port, SOURCES[name][2], output)
            return offset_of(output, sources, name)

        # One after the other: GStreamer sets its lip-sync from how a
        # recording's first packets arrive, and two clients that start
        # together on a starved relay get the same burst (both read off alike).
        runs = agreed_offset(lambda: [run(0), run(1)], lambda: run(2))
    finally:
        assert host.stop() == 0
    print("ES %s: %s ms" % (name, ", ".join("%+.1f" % value for value in runs)))
    return {("ES", name): runs}


def capture_ts(media_server, name, directory, index):
    """A TS relay of `name` (in a flowhost of its own, the `index`th of the
    module's) captured: {("TS", name): the TS file}."""
    root = directory / ("ts-" + name)
    root.mkdir()
    host = FlowhostProcess(root, http_port=8900 + index, scale="5")
    try:
        output = root / "out.ts"
        output.write_bytes(capture_ts_relay(host, "%s%s.mkv" % (media_server, name), CAPTURE_SECONDS,
                                            port=5300 + 2 * index, rtsp_port=8554 + index))
    finally:
        assert host.stop() == 0
    return {("TS", name): output}


@pytest.fixture(scope="module")
def relayed(media_server, sources, baseline, tmp_path_factory):
    """Each source relayed in ES mode, then in TS mode, one relay at a time
    once the baseline is recorded (in the background: a test judges its own
    while the next relay goes on). Side by side, five relays and their
    recordings starved each other on two loaded cores (GStreamer's RTCP
    sync off by more than a frame, bursts lost)."""
    plan, directory = Plan(), tmp_path_factory.mktemp("relayed")
    steps = []
    for index, name in enumerate(SOURCES):
        steps += [([("ES", name)], functools.partial(record_es, media_server, name, directory, index, sources)),
                  ([("TS", name)], functools.partial(capture_ts, media_server, name, directory, index))]
    plan.lane(steps)
    yield plan
    plan.join()


@pytest.mark.parametrize("name", list(SOURCES))
@pytest.mark.parametrize("mode", ["ES", "TS"])
def test_relay_keeps_channels_and_sync(relayed, sources, baseline, mode, name):
    if mode == "ES":
        skew = settled(relayed.result((mode, name)))
    else:
        skew = offset_of(relayed.result((mode, name)), sources, name)
    judge(mode, name, skew, baseline)


@pytest.mark.parametrize("name", list(SOURCES))
def test_ts_audio_keeps_the_sources_pace_from_its_first_frame(relayed, sources, name):
    output = relayed.result(("TS", name))
    problems = avcheck.pace_problems(avcheck.audio_frame_times(output),
                                     avcheck.audio_frame_times(sources / (name + ".mkv")))
    assert not problems, "\n".join(problems)
