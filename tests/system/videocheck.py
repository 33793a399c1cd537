"""Judging a relay's H.264 output against its source with independent tools:
ffmpeg's decoded-picture hashes (framemd5), a small reader of the transport
stream's video PES (times, NAL units), tscheck, and the sources themselves: the
realistic fixtures served by live555MediaServer and GStreamer's RTSP server."""
import pathlib
import shutil
import socket
import subprocess
import sys
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
import avcheck  # noqa: E402
import tscheck  # noqa: E402

# The fixtures of tests/media/make-fixtures.sh that encoders and cameras
# send as: libx264's B-frames with parameter sets only out of band (in the
# SDP) and in band at every key frame, no B-frames, 1080p50 near 12 Mbit/s,
# 30000/1001 frames/s.
REAL_WORLD = ["rw-bframes.mkv", "rw-bframes-inband.mkv", "rw-nobframes.mkv", "rw-1080p50.mkv", "rw-2997.mkv"]
# Pictures of many packets each (1080i, four slices), with their parameter
# sets in the container only.
MANY_PACKETS = ["rw-1080i.mkv", "rw-slices4.mkv"]

TICKS = 90000


FRAMEMD5 = ["-map", "0:v:0", "-fps_mode", "passthrough", "-enc_time_base", "1:%d" % TICKS, "-f", "framemd5", "-"]


def frame_hashes(path, extra=()):
    """[(pts in 90 kHz ticks, md5)] of the decoded video of `path`, in display
    order, every picture as decoded (none dropped or repeated)."""
    return _hashes(subprocess.run(["ffmpeg", "-v", "error", *extra, "-i", str(path), *FRAMEMD5],
                                  capture_output=True, text=True, timeout=300).stdout)


def decoded(path, extra=()):
    """decode_errors and frame_hashes of `path` from one decoding."""
    run = subprocess.run(["ffmpeg", "-v", "error", *extra, "-i", str(path), *FRAMEMD5, "-map", "0:v", "-f", "null",
                          "-"], capture_output=True, text=True, timeout=300)
    return run.stderr, _hashes(run.stdout)


def _hashes(out):
    frames = []
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        fields = [f.strip() for f in line.split(",")]
        frames.append((int(fields[2]), fields[5]))
    return frames


def compare_pictures(source, output, tail=4, alignment_ms=100, corrections=()):
    """Problems (empty when none) of the output's pictures against the
    source's: the output must be one run of the source's pictures, in the
    source's display order, each step of its times the source's step. The
    last `tail` pictures are left out: a capture that ends inside a reorder
    window loses some of them. Alignments are allowed: the relay takes the
    sender's clock once its first RTCP sender report is in, and corrects
    drift; it slews its pictures, in order, by at most 1/8 of a frame per
    picture and `alignment_ms` in all; a source that fell behind by more
    than a few frames is followed at once, by a step of its own: each of
    the `corrections` (ticks) excuses one step that is the source's step
    plus that much, from three frames less to half a second more (the
    source's catch-up right after restarts the relay's time base, which
    seen on loaded runs places the next picture up to 0.32 s further). Also
    the index in the source where the run starts and the length judged."""
    corrections = list(corrections)
    output = output[:max(0, len(output) - tail)]
    if not output:
        return ["no picture decoded"], None, 0
    index = {}
    for i, (_, md5) in enumerate(source):
        index.setdefault(md5, i)  # a looped source's first pass
    start = index.get(output[0][1])
    if start is None:
        return ["the first picture is none of the source's"], None, 0
    problems, moved = [], 0
    for k, (pts, md5) in enumerate(output):
        i = start + k
        if i >= len(source) or source[i][1] != md5:
            problems.append("picture %d is the source's %s, not %d" % (k, index.get(md5), i))
            break
        if not k:
            continue
        step, wanted = pts - output[k - 1][0], source[i][0] - source[i - 1][0]
        followed = next((c for c in corrections if -3 * wanted <= step - wanted - c <= TICKS // 2), None)
        if followed is not None:
            corrections.remove(followed)
            continue
        moved += step - wanted
        if step <= 0 or abs(step - wanted) * 8 > max(wanted, 1) or abs(moved) > alignment_ms * TICKS // 1000:
            problems.append("picture %d comes %d ticks after the one before; in the source %d" % (k, step, wanted))
            break
    return problems, start, len(output)


def looped(source, passes=3):
    """The pictures of a source that plays in a loop (the codec stand-in's),
    over `passes` passes: each pass's times follow on the one before."""
    if len(source) < 2:
        return source
    length = source[-1][0] - source[0][0] + source[1][0] - source[0][0]
    return [(pts + n * length, md5) for n in range(passes) for pts, md5 in source]


def step_errors(source, output, start, tail=4):
    """Of the output's pictures from the source's `start` on: the largest
    difference (ticks) of a step between two pictures from the source's
    step, and how many steps differ."""
    worst, differing = 0, 0
    output = output[:max(0, len(output) - tail)]
    for k in range(1, len(output)):
        i = start + k
        if i >= len(source):
            break
        error = (output[k][0] - output[k - 1][0]) - (source[i][0] - source[i - 1][0])
        worst, differing = max(worst, abs(error)), differing + (error != 0)
    return worst, differing


def video_pes(ts, pid):
    """The PES packets of `pid` in a transport stream: [(header bytes, payload)]."""
    packets, current = [], None
    for at in range(0, len(ts) - 187, 188):
        p = ts[at:at + 188]
        if ((p[1] & 0x1F) << 8 | p[2]) != pid:
            continue
        control = (p[3] >> 4) & 3
        if not control & 1:
            continue
        payload = p[5 + p[4]:] if control == 3 else p[4:]
        if p[1] & 0x40:
            if current is not None:
                packets.append(current)
            current = bytearray(payload)
        elif current is not None:
            current += payload
    if current is not None:
        packets.append(current)
    return [(bytes(pes[:9 + pes[8]]), bytes(pes[9 + pes[8]:])) for pes in packets if len(pes) > 9]


def nal_units(es):
    """The NAL units of an Annex B byte stream, without start codes."""
    units, at = [], es.find(b"\x00\x00\x01")
    while at >= 0:
        start = at + 3
        at = es.find(b"\x00\x00\x01", start)
        # The zero before a 4-byte start code is no part of the unit.
        units.append(es[start:len(es) if at < 0 else at].rstrip(b"\x00"))
    return units


def nal_types(es):
    """The NAL unit types of an Annex B byte stream, in order."""
    types, at = [], es.find(b"\x00\x00\x01")
    while at >= 0 and at + 3 < len(es):
        types.append(es[at + 3] & 0x1F)
        at = es.find(b"\x00\x00\x01", at + 3)
    return types


def _stamp(b):
    """A 33-bit PES time stamp from its 5 bytes."""
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


def _recovery_point_before_slice(es):
    """Whether an SEI NAL unit before the first slice of an access unit
    (Annex B) starts with a recovery-point message (payload type 6), as
    libx264 writes it."""
    at = es.find(b"\x00\x00\x01")
    while at >= 0 and at + 4 < len(es):
        kind = es[at + 3] & 0x1F
        if 1 <= kind <= 5:
            return False
        if kind == 6 and es[at + 4] == 6:
            return True
        at = es.find(b"\x00\x00\x01", at + 3)
    return False


def holds_stream_start(ts, pid=0xE0):
    """Whether `ts` begins where the multiplexor began: its first packet is
    the PAT and the first packets of the PAT and of the video PID carry
    continuity counter 0."""
    first = {}
    for at in range(0, len(ts) - 187, 188):
        packet_pid = ((ts[at + 1] & 0x1F) << 8) | ts[at + 2]
        first.setdefault(packet_pid, (at, ts[at + 3] & 0x0F))
        if 0 in first and pid in first:
            break
    return first.get(0) == (0, 0) and pid in first and first[pid][1] == 0


def pes_facts(ts, pid=0xE0):
    """Of the video PES: how many carry PTS only and PTS and DTS, whether a
    DTS is ever after its PTS or goes back, the NAL type totals, how many
    IDR access units lack an SPS or PPS before their first slice, how many
    random-access points (IDR pictures and pictures with a recovery-point
    SEI) do, and whether the first picture does. `dts_steps`: the DTS step
    from each PES to the next; `first_random_access_after`: ticks from the
    first picture shown to the first random-access point."""
    facts = {"pts_only": 0, "pts_dts": 0, "dts_after_pts": 0, "dts_back": 0, "nal": {}, "idr": 0,
             "idr_without_sets": 0, "random_access": 0, "random_access_without_sets": 0,
             "first_without_sets": None, "dts_steps": [], "first_random_access_after": None}
    last_dts, first_shown, random_access_pts = None, None, None
    for header, payload in video_pes(ts, pid):
        flags = header[7] >> 6
        pts = _stamp(header[9:14])
        dts = _stamp(header[14:19]) if flags == 3 else pts
        facts["pts_dts" if flags == 3 else "pts_only"] += 1
        facts["dts_after_pts"] += dts > pts
        facts["dts_back"] += last_dts is not None and dts < last_dts
        if last_dts is not None:
            facts["dts_steps"].append(dts - last_dts)
        last_dts = dts
        types = nal_types(payload)
        for t in types:
            facts["nal"][t] = facts["nal"].get(t, 0) + 1
        slices = [k for k, t in enumerate(types) if 1 <= t <= 5]
        sets = slices and 7 in types[:slices[0]] and 8 in types[:slices[0]]
        if slices and facts["first_without_sets"] is None:
            facts["first_without_sets"] = not sets
        if 5 in types:
            facts["idr"] += 1
            before = types[:types.index(5)]
            facts["idr_without_sets"] += not (7 in before and 8 in before)
        if slices:
            first_shown = pts if first_shown is None else min(first_shown, pts)
        if slices and (5 in types or _recovery_point_before_slice(payload)):
            facts["random_access"] += 1
            facts["random_access_without_sets"] += not sets
            random_access_pts = pts if random_access_pts is None else random_access_pts
    if random_access_pts is not None:
        facts["first_random_access_after"] = random_access_pts - first_shown
    return facts


def from_key_frame(ts, pid=0xE0):
    """The transport stream without the video packets before the first IDR
    picture (a relay joins a live source mid-GOP, as any receiver does) and
    without the last PES of each stream (the capture cuts it)."""
    out, keyed, last_start = [], False, {}
    for at in range(0, len(ts) - 187, 188):
        packet = ts[at:at + 188]
        this = (packet[1] & 0x1F) << 8 | packet[2]
        control = (packet[3] >> 4) & 3
        payload = packet[5 + packet[4]:] if control == 3 else packet[4:] if control == 1 else b""
        starts = packet[1] & 0x40 and payload[:3] == b"\x00\x00\x01"
        if this == pid and starts:
            keyed = keyed or 5 in nal_types(payload[9 + payload[8]:])
        if this == pid and not keyed:
            continue
        if starts:
            last_start[this] = len(out)
        out.append(packet)
    return b"".join(p for k, p in enumerate(out)
                    if k < last_start.get((p[1] & 0x1F) << 8 | p[2], len(out)))


def es_from_key_frame(es):
    """An Annex B byte stream from its first IDR picture on, behind the
    parameter sets that came before it (a client joins mid-GOP), without
    its last picture (the capture's end cuts it)."""
    starts, at = [], es.find(b"\x00\x00\x01")
    while at >= 0 and at + 3 < len(es):
        starts.append(at)
        at = es.find(b"\x00\x00\x01", at + 3)
    units = [es[a:b] for a, b in zip(starts, starts[1:] + [len(es)])][:-1]
    while units and not 1 <= units[-1][3] & 0x1F <= 5:  # what led a cut picture
        units.pop()
    for k, unit in enumerate(units):
        if unit[3] & 0x1F == 5:
            sets = [u for u in units[:k] if u[3] & 0x1F in (7, 8)]
            return b"".join([b"\x00" + u for u in sets] + [b"\x00" + u for u in units[k:]])
    return b""


def ts_problems(ts, source, path, reordered, cbr_ticks=None, min_pictures=0, audio=None):
    """Problems (empty when none) of a relay's TS output `ts` of H.264 (video
    PID 0xE0, PMT PID 0x10) against its source's pictures, and a line of what
    was measured. tscheck: PCR at most 40 ms apart (within `cbr_ticks` of the
    bytes when given), PAT and PMT at most 100 ms apart, no continuity error;
    the video PES: a DTS where (`reordered`), and only where, pictures are
    reordered, never after the PTS nor going back, every random-access point
    (IDR pictures among them) and the first picture with its parameter sets;
    ffmpeg decodes it from its first key frame (written to `path`) without an
    error, to at least `min_pictures` of the source's pictures in its order
    and spacing; with `audio` (the source's audio frame times) the audio
    frames keep the source's pace from the first (avcheck.pace_problems)."""
    problems = []
    report = tscheck.analyze_ts_bytes(ts)
    expected = tscheck.Expectations(cbr_ticks=cbr_ticks, pcr_interval_max_ms=40,
                                    pat_interval_max_ms=100, pmt_pid=0x10, no_cc_errors=True)
    problems += tscheck.check_expectations(report, expected)
    pmt = report["psi"]["pmt"].get("0x0010", {}).get("interval_ms") or {}
    if not pmt.get("count") or pmt["max"] > 100:
        problems.append("PMT interval %s" % pmt)
    facts = pes_facts(ts)
    # The first picture speaks for the relay only when the capture holds the
    # stream's beginning: a capture that lost its first datagrams on the way
    # starts at whatever picture came next.
    facts["from_start"] = holds_stream_start(ts)
    if facts["dts_back"] or facts["dts_after_pts"] or facts["idr_without_sets"] or not facts["idr"] \
            or facts["random_access_without_sets"] or (facts["first_without_sets"] and facts["from_start"]) \
            or bool(facts["pts_dts"]) != reordered:
        problems.append("video PES: %s" % {k: v for k, v in facts.items() if k != "dts_steps"})
    if audio is not None:
        problems += ["audio: " + p for p in avcheck.pace_problems(avcheck.audio_frame_times(ts_file(ts, path)), audio)]
    path.write_bytes(from_key_frame(ts))
    errors, pictures = decoded(path)
    if errors:
        problems.append("ffmpeg: " + errors[:300])
    mismatch, start, count = compare_pictures(source, pictures)
    problems += mismatch
    if count < min_pictures:
        problems.append("%d pictures from the source's %s on" % (count, start))
    worst, differing = step_errors(source, pictures, start or 0)
    measured = ("PCR interval max %s ms, PCR accuracy max %s ticks, picture steps off %d (max %d ticks) "
                "of %d, PES PTS+DTS %d / PTS %d, IDR without SPS/PPS %d of %d, random-access points without "
                "them %d of %d, NAL %s, decode errors %d"
                % (report["pcr"].get("interval_ms", {}).get("max"),
                   report["pcr"].get("accuracy", {}).get("neighbour", {}).get("max_ticks"), differing, worst,
                   count, facts["pts_dts"], facts["pts_only"], facts["idr_without_sets"], facts["idr"],
                   facts["random_access_without_sets"], facts["random_access"], facts["nal"],
                   len(errors.splitlines())))
    return problems, measured


def ts_file(ts, path):
    """`ts` written whole beside `path` (NAME.all.ts); its path."""
    whole = path.with_suffix(".all.ts")
    whole.write_bytes(ts)
    return whole


def recovered_within(source, output, ticks):
    """Problems (empty when none) of a decoding that shows every picture
    (ffmpeg's -flags2 showall) of a stream joined mid-stream: from a picture
    at most `ticks` after its first one on, the output must be the source's
    pictures, in order and spacing (compare_pictures); the pictures before
    it may be anything. Also the index of that picture."""
    if not output:
        return ["no picture decoded"], None
    known = {md5 for _, md5 in source}
    why = None  # what broke the run from the first of the source's pictures
    for k, (pts, md5) in enumerate(output):
        if pts - output[0][0] > ticks:
            break
        if md5 in known:
            problems = compare_pictures(source, output[k:])[0]
            if not problems:
                return [], k
            why = why or "from output picture %d on: %s" % (k, problems[0])
    return ["no run of the source's pictures from the first %.1f s of the output on (%s)"
            % (ticks / TICKS, why or "none of them is the source's")], None


def pictures_whole(source, path):
    """(problems, pictures whole) of a recording judged against the source's
    pictures by their order alone (a raw byte stream carries no times); a
    picture is whole when it decodes to one of the source's."""
    path.write_bytes(es_from_key_frame(path.read_bytes()))
    pictures = [(k, md5) for k, (_, md5) in enumerate(frame_hashes(path))]
    problems, _, _ = compare_pictures([(k, md5) for k, (_, md5) in enumerate(source)], pictures)
    known = {md5 for _, md5 in source}
    return problems, sum(md5 in known for _, md5 in pictures)


def decode_errors(path, extra=()):
    """ffmpeg's complaints while decoding every picture of `path` (its video
    only: the audio is judged by the audio relay tests)."""
    return subprocess.run(["ffmpeg", "-v", "error", *extra, "-i", str(path), "-map", "0:v", "-f", "null", "-"],
                          capture_output=True, text=True, timeout=300).stderr


class Sources:
    """live555MediaServer (port 554) and GStreamer's RTSP server (8554),
    serving copies of `names` from `directory`, as URL prefixes by server."""

    def __init__(self, media, directory, names):
        self.directory = pathlib.Path(directory)  # more files may be put here
        for name in names:
            shutil.copy(pathlib.Path(media) / name, pathlib.Path(directory) / name)
        self.live555 = subprocess.Popen(["live555MediaServer"], cwd=directory, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.gstreamer = subprocess.Popen([sys.executable, str(SOURCE_DIR / "tests/tools/gst-rtsp-serve.py"),
                                           "127.0.0.1", "8554", *(str(pathlib.Path(directory) / n) for n in names)],
                                          stdout=subprocess.PIPE, text=True)
        assert self.gstreamer.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 10
        while socket.socket().connect_ex(("127.0.0.1", 554)) != 0:
            assert time.monotonic() < deadline, "live555MediaServer does not listen"
            time.sleep(0.1)
        self.urls = {"live555": "rtsp://127.0.0.1:554/", "gstreamer": "rtsp://127.0.0.1:8554/"}

    def stop(self):
        for process in (self.live555, self.gstreamer):
            process.terminate()
            process.wait(timeout=10)
