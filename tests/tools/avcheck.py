"""A/V facts of a media file, read with ffmpeg and ffprobe, for judging a
relay's output against its source.

Sources made by make_source() carry marks: every whole second the picture
flashes white for one frame and every audio channel carries a 50 ms burst
of 1 kHz; between bursts channel k carries a tone of 200 + 150 k Hz.
The A/V offset of a file is (audio burst onset - video flash) averaged over
the marks it holds after its last step; a relay keeps sync when its output's
offset equals its source's. Channels are compared by their decoded samples: per-channel RMS
and the correlation of each output channel with the source's same channel.
"""
import array
import math
import re
import subprocess

RATE = 48000
BURST_THRESHOLD = 0.6  # bursts peak at 0.9, the tones at 0.2


def _run(command, timeout=120):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=True).stdout


# Parameter sets with every key frame, as an encoder sends them.
H264_ARGS = ("-c:v", "libx264", "-g", "25", "-bf", "0", "-x264-params", "repeat-headers=1")


def make_source(path, audio_args, channels, seconds=8, video_args=H264_ARGS):
    """Writes `path` (format from its suffix): marked 320x240 25 fps H.264 and
    `channels` channels of marked audio at 48 kHz coded with `audio_args`."""
    tones = "|".join("if(lt(mod(t\\,1)\\,0.05)\\,0.9*sin(2*PI*1000*t)\\,0.2*sin(2*PI*%d*t))" % (200 + 150 * k)
                     for k in range(channels))
    flash = "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t\\,1)\\,0.04)'"
    _run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
          "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=%d" % seconds,
          "-f", "lavfi", "-i", "aevalsrc=exprs=%s:s=%d:d=%d" % (tones, RATE, seconds),
          "-map", "0:v", "-map", "1:a", "-vf", flash, *video_args, "-pix_fmt", "yuv420p", *audio_args, str(path)])


def audio_stream(path):
    """(codec name, channels, sample rate) of the first audio stream."""
    out = _run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=codec_name,channels,sample_rate", "-of", "csv=p=0", str(path)]).strip().splitlines()[0]
    codec, rate, channels = out.split(",")[:3]
    return codec, int(channels), int(rate)


def audio_frame_times(path):
    """Presentation times (90 kHz ticks) of the first audio stream's frames,
    in order, as ffprobe's parser splits them (several frames of one PES
    each get their own)."""
    out = _run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time", "-of",
                "csv=p=0", str(path)])
    times = (field.strip() for line in out.splitlines() for field in line.split(",")[:1])
    return [round(float(t) * 90000) for t in times if t and t != "N/A"]


def pace_problems(output, source, tolerance=2):
    """Where the audio frames of `output` leave the pace of `source`'s
    (frame times in ticks, as audio_frame_times gives them): the output's
    frames must be one run of the source's, each step between two of them
    the source's step within `tolerance` ticks (a sample at 48 kHz is 1.9
    ticks: a server that rounds the file's milliseconds into RTP timestamps
    moves a frame by one). Empty when they keep it; else the first step off,
    at the alignment that held longest."""
    steps = [b - a for a, b in zip(output, output[1:])]
    wanted = [b - a for a, b in zip(source, source[1:])]
    if not steps:
        return ["fewer than two audio frames"]
    best = None
    for start in range(0, max(1, len(wanted) - len(steps) + 1)):
        held = 0
        while held < len(steps) and start + held < len(wanted) and \
                abs(steps[held] - wanted[start + held]) <= tolerance:
            held += 1
        if held == len(steps):
            return []
        if best is None or held > best[1]:
            best = (start, held)
    start, held = best
    if start + held >= len(wanted):
        return ["%d audio frames, more than the source's %d from frame %d" % (len(output), len(source), start)]
    return ["audio frame %d (%.2f s in) comes %d ticks after the one before; in the source %d"
            % (held + 1, (output[held + 1] - output[0]) / 90000.0, steps[held], wanted[start + held])]


def flashes(path):
    """Presentation times (s) of the first frame of each white flash."""
    out = subprocess.run(["ffmpeg", "-hide_banner", "-copyts", "-i", str(path), "-map", "0:v:0", "-vf",
                          "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120).stdout
    times, previous, pts = [], 0.0, None
    for line in out.splitlines():
        match = re.search(r"pts_time:([-\d.]+)", line)
        if match:
            pts = float(match.group(1))
            continue
        match = re.search(r"YAVG=([\d.]+)", line)
        if match and pts is not None:
            level = float(match.group(1))
            if level > 200 and previous <= 200:
                times.append(pts)
            previous = level
    return times


# Every audio frame's samples at its own time stamp: a step in the time
# stamps of more than this (s) is filled with silence or trimmed. A recording
# whose first frames carry a time out of line with the rest (GStreamer's
# RTSP client sets its RTCP lip-sync correction only after them) would
# otherwise shift all that follows by the step.
HARD_COMPENSATION_S = 0.01


def decode_audio(path, channels):
    """(time of the first sample in s, per-channel lists of float samples),
    decoded at 48 kHz, each frame at its time stamp (gaps filled with
    silence, overlaps trimmed)."""
    first = _run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "frame=pts_time",
                  "-read_intervals", "%+#1", "-of", "csv=p=0", str(path)]).split()[0].strip(",")
    raw = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", str(path), "-map", "0:a:0",
                          "-af", "aresample=%d:async=1:min_hard_comp=%g" % (RATE, HARD_COMPENSATION_S), "-ac", str(channels), "-f", "f32le", "-"],
                         capture_output=True, timeout=120).stdout
    samples = array.array("f")
    samples.frombytes(raw[:len(raw) - len(raw) % (4 * channels)])
    return float(first), [samples[k::channels] for k in range(channels)]


def bursts(start, channel):
    """Onset times (s) of the bursts in one channel that starts at `start`."""
    onsets, quiet = [], RATE  # a burst needs 0.3 s of quiet before it
    for index, value in enumerate(channel):
        if abs(value) > BURST_THRESHOLD:
            if quiet >= RATE * 3 // 10:
                onsets.append(start + index / RATE)
            quiet = 0
        else:
            quiet += 1
    return onsets


def mark_offsets(path, channels):
    """(audio burst onset - nearest video flash) in ms of each mark both
    streams hold, in order."""
    start, samples = decode_audio(path, channels)
    audio = bursts(start, samples[0])
    video = flashes(path)
    pairs = [(a, min(video, key=lambda v: abs(v - a))) for a in audio] if video else []
    return [1000.0 * (a - v) for a, v in pairs if abs(a - v) < 0.4]


# Marks whose offsets lie within this (ms) of the first of their run hold no
# step of either stream's time stamps between them that matters.
STEADY_MS = 5.0
# A run of this many marks is the client's settled offset.
SETTLED_MARKS = 3


def steady_runs(offsets):
    """`offsets` cut into runs of consecutive marks that agree within STEADY_MS."""
    runs = []
    for offset in offsets:
        if runs and abs(offset - runs[-1][0]) <= STEADY_MS:
            runs[-1].append(offset)
        else:
            runs.append([offset])
    return runs


def av_offset(path, channels):
    """The A/V offset in ms after the recording client settled: the mean over
    the last run of at least SETTLED_MARKS marks with no step between them
    (else over the longest run), and the number of marks in it. GStreamer's
    RTSP client, starved, first aligns the streams by how their first packets
    arrived and steps one of them to its RTCP lip-sync 2 to 3 s into a
    recording (by 30 to 100 ms), while the server's RTP time stamps step not
    at all; the marks after that step carry the offset the server sent. A file
    shifted as a whole keeps its shift in every mark."""
    runs = steady_runs(mark_offsets(path, channels))
    if not runs:
        return None, 0
    settled = [run for run in runs if len(run) >= SETTLED_MARKS]
    run = settled[-1] if settled else max(runs, key=len)
    return sum(run) / len(run), len(run)


# Bursts one second apart within this (s) hold no step of the audio's time
# stamps between them: decode_audio moves the samples only at steps of more
# than HARD_COMPENSATION_S.
EVEN_SECOND_S = HARD_COMPENSATION_S / 2


def _even_second(onsets):
    """The onset of the first burst whose next one follows a second later
    (within EVEN_SECOND_S), from the second burst on when a third follows;
    else that burst. An RTSP client steps its audio as it sets its lip-sync
    (GStreamer's, on a loaded machine, also seconds into a recording, by 5 to
    160 ms): a step inside the stretch a tone is read from puts the tone
    after it out of phase with the tone before, and a step of one AAC frame
    cancels 350 Hz (the second channel's tone) almost whole."""
    first = 1 if len(onsets) > 2 else 0
    for onset, following in zip(onsets[first:], onsets[first + 1:]):
        if abs(following - onset - 1.0) <= EVEN_SECOND_S:
            return onset
    return onsets[first]


def tone_levels(path, channels, seconds=2.0):
    """Per channel: (RMS of a stretch of tone, correlation with each
    channel's own reference tone) -- which tone each channel carries."""
    start, samples = decode_audio(path, channels)
    onsets = bursts(start, samples[0])
    if not onsets:
        return []
    # A stretch between bursts: from 0.1 s after one to 0.9 s after it.
    begin = int((_even_second(onsets) - start + 0.1) * RATE)
    end = min(begin + int(0.8 * RATE), len(samples[0]))
    result = []
    for channel in samples:
        part = channel[begin:end]
        rms = math.sqrt(sum(v * v for v in part) / max(1, len(part)))
        matches = []
        for k in range(channels):
            frequency = 200 + 150 * k
            # Magnitude of the channel's component at the reference tone.
            re_, im_ = 0.0, 0.0
            for n, v in enumerate(part):
                phase = 2 * math.pi * frequency * n / RATE
                re_ += v * math.cos(phase)
                im_ += v * math.sin(phase)
            amplitude = 2 * math.hypot(re_, im_) / max(1, len(part))
            matches.append(amplitude)
        result.append((rms, matches))
    return result


def dominant_tones(path, channels):
    """For each decoded channel, the index k of the tone (200 + 150 k Hz) it
    carries, or -1 when none stands out; and each channel's RMS."""
    dominant, levels = [], []
    for rms, matches in tone_levels(path, channels):
        best = max(range(len(matches)), key=lambda k: matches[k])
        dominant.append(best if matches[best] > 0.1 else -1)
        levels.append(rms)
    return dominant, levels
