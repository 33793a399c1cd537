"""flowhost's relays carry H.264 as encoders and cameras send it. TS relays:
libx264's B-frames with parameter sets only in the SDP or in band at every key
frame, no B-frames, 1080p50 near 12 Mbit/s, 30000/1001 frames/s; served by
live555MediaServer and by GStreamer's RTSP server; in the three mux modes at
once. ffmpeg decodes each output from its first key frame without an error, to
the source's pictures in the source's order and spacing (framemd5); tscheck
finds the PCR at most 40 ms apart (within a tick of the bytes in the T-STD
modes), no PCR step without its indicator, PAT and PMT at most 100 ms apart
and no continuity error; every random-access point and the first picture carry
their parameter sets, the video PES carry a DTS where, and only where, the
pictures are reordered, and the audio frames keep the source's pace from the
first. Random-access points that are no IDR picture (libx264's open GOP and
periodic intra refresh, its sets in the SDP only, from the codec stand-in), a
relay joined mid-stream in modes 0, 1 and 2 and over RTP/TS: ffmpeg, showing
every picture, decodes the source's pictures within one refresh period.
Pictures of many packets each, between which the sender's reports fall (1080i,
four slices a picture): their decode times step by a frame, never held. Bad
input (recovery-point SEIs that lie or do not parse, 10 s without a
random-access point, parameter sets that change): logged, no stall, decoded
from the next IDR picture on. ES relays: the same sources served again, read
by ffmpeg over RTP inside RTSP (decoded to the source's pictures, order and
spacing) and by openRTSP over UDP (its video file decodes to the source's
pictures in order); with txProt=3, as one transport stream whose IDR pictures
carry the SDP's parameter sets."""
import re
import subprocess
import sys
import threading
import time

import pytest

from conftest import SOURCE_DIR, CodecRtspServer, CpuWaits, FlowhostProcess, logged_at, wait_until
from sourcebuffers import roomy_tcp_sends
import videocheck

sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
import avcheck  # noqa: E402
import tscheck  # noqa: E402

CAPTURE_SECONDS = 8
# A TS relay's capture runs longer than the half of CAPTURE_SECONDS of
# pictures it must hold: a relay whose input stalls for seconds (its source's
# server starved with it on a loaded machine) sends the pictures late, with
# the pace kept, so that a capture of fixed length holds fewer of them. Not
# past the end of a source that plays only 12 s (1080p50).
TS_CAPTURE_SECONDS = 12
SERVER = "rtspPort=8555&rxProt=3&txProt=1&hiLatency=0"  # RTP inside RTSP: no loss on a loaded machine
MODES = {0: "simple", 1: "T-STD", 2: "low-jitter T-STD"}
FPS = {"rw-1080p50.mkv": 50, "rw-2997.mkv": 29.97}


@pytest.fixture(scope="module")
def sources(media, tmp_path_factory):
    roomy_tcp_sends()
    served = videocheck.Sources(media, tmp_path_factory.mktemp("served"),
                                videocheck.REAL_WORLD + videocheck.MANY_PACKETS)
    yield served
    served.stop()


@pytest.fixture(scope="module")
def source_audio(media):
    """The audio frame times (ticks) of a source, read once."""
    known = {}

    def times(name):
        if name not in known:
            known[name] = avcheck.audio_frame_times(media / name)
        return known[name]
    return times


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    host = FlowhostProcess(tmp_path_factory.mktemp("root"), scale=None)  # the design's own periods
    assert host.call("POST", "/server", SERVER) == (200, "OK")
    yield host
    assert host.call("DELETE", "/server") == (200, "OK")
    assert host.stop() == 0


@pytest.fixture(scope="module")
def source_pictures(media):
    known = {}

    def pictures(name):
        if name not in known:
            known[name] = videocheck.frame_hashes(media / name)
        return known[name]
    return pictures


def relay_state(host, name):
    return host.call("GET", "/server/relays/" + name)[1]


def judge(ts, mode, name, source, path, audio=None):
    """Problems of one relay's captured output (empty when none)."""
    problems, measured = videocheck.ts_problems(ts, source, path, name != "rw-nobframes.mkv",
                                                cbr_ticks=1 if mode else None,
                                                min_pictures=CAPTURE_SECONDS / 2 * FPS.get(name, 25), audio=audio)
    print("measured %s %s: %s" % (name, MODES[mode], measured))
    return problems


# flowhost's words for a relay's input that stalled: late for the multiplexor,
# a second and more behind the card's clock (the time base restarts), behind
# enough for a drift correction, or silent long enough to stop the relay.
STALLS = ("is late while multiplexing TS packets, forcing resync", "BEHIND THE CLOCK", "SRC TOO SLOW",
          "is idle on source", "has lost is streaming source")


# Datagrams the kernel dropped at each capture's own socket (a starved test,
# not the relay): named beside a failure.
CAPTURE_DROPS = {}


def relay_modes(service, url, name, modes, rate, seconds):
    """Relays `url` in each of `modes` at once, each to a port of its own;
    the capture of each (`seconds` from its first datagram)."""
    captures, threads = {}, []
    for mode in modes:
        relay = "r%d" % mode
        port = 5400 + 2 * mode
        assert service.call("POST", "/server/relays", "relayName=%s&rtspLink=%s" % (relay, url)) == (200, "OK")
        assert service.call("PUT", "/server/relays/%s/muxMode" % relay, "muxMode=%d&muxRate=%d"
                            % (mode, rate if mode else 0)) == (200, "OK")
        assert service.call("POST", "/server/relays/%s/destinationIPs" % relay,
                            "multicastAddr=127.0.0.1&multicastPort=%d" % port) == (200, "OK")

        def capture(mode=mode, port=port):
            captures[mode], info = tscheck.capture_udp("127.0.0.1", port, seconds, first_timeout=30)
            CAPTURE_DROPS[mode] = info["socket_drops"]
        threads.append(threading.Thread(target=capture))
        threads[-1].start()
    for mode in modes:
        assert service.call("PUT", "/server/relays/r%d" % mode, "state=start") == (200, "OK")
    for thread in threads:
        thread.join()
    for mode in modes:
        relay = "r%d" % mode
        assert service.call("PUT", "/server/relays/" + relay, "state=stop") == (200, "OK")
        wait_until(lambda: relay_state(service, relay) == "RELAY_STATE_IDLE", timeout=30, what=relay + " idle")
        assert service.call("DELETE", "/server/relays/" + relay) == (200, "OK")
    return captures


@pytest.mark.parametrize("name", videocheck.REAL_WORLD)
@pytest.mark.parametrize("server", ["live555", "gstreamer"])
def test_every_mux_mode_carries_the_sources_pictures_with_the_pcr_on_time(service, sources, source_pictures,
                                                                          source_audio, tmp_path, server, name):
    # 1080p50 at 12 Mbit/s: one relay at a time (a sanitizer build's
    # streaming thread does not keep up with three).
    heavy = name == "rw-1080p50.mkv"
    rate = 16000000 if heavy else 3000000

    def relay_once():
        captures = {}
        for modes in ([[0], [1], [2]] if heavy else [[0, 1, 2]]):
            captures.update(relay_modes(service, sources.urls[server] + name, name, modes, rate,
                                        CAPTURE_SECONDS if heavy else TS_CAPTURE_SECONDS))
        failures = {}
        for mode, items in sorted(captures.items()):
            ts = b"".join(item[2] for item in items)
            problems = judge(ts, mode, name, source_pictures(name), tmp_path / ("%s-%d.ts" % (server, mode)),
                             source_audio(name))
            if problems:
                dropped = CAPTURE_DROPS.get(mode)
                failures[MODES[mode]] = problems + (["the capture's own socket dropped %d datagrams" % dropped]
                                                    if dropped else [])
        return failures

    failures = relayed_again_after_a_stall(service, relay_once)
    assert not failures, "\n".join("%s: %s" % (mode, "; ".join(p)) for mode, p in failures.items())


def relayed_again_after_a_stall(service, relay_once):
    """The failures ({what: problems}) of `relay_once()`, called once more
    when they came while flowhost logged a stall of the relays' input
    (STALLS): the relay was right to restart or step its timeline on an
    input that stalled (its source's server starved on a loaded machine, as
    said); what is judged is a relay of a source that keeps its pace."""
    for attempt in range(2):
        logged = len(service.log())
        failures = relay_once()
        if failures:
            print("\n".join(service.warnings())[-3000:])
            print("attempt %d: %s" % (attempt + 1, failures))
        stalled = [line for line in service.log()[logged:].splitlines() if any(mark in line for mark in STALLS)]
        if not failures or not stalled or attempt:
            return failures
        print("the relays' input stalled; relayed again:\n" + "\n".join(stalled[:5]))


# Decode times that a relay held (a tick instead of a frame) or found
# reordered deeper than the SPS says: its own words.
HELD = ("decode times held", "reordered deeper than its SPS says")


@pytest.mark.parametrize("name", videocheck.MANY_PACKETS)
def test_pictures_of_many_packets_keep_their_decode_times_a_frame_apart(service, sources, source_pictures,
                                                                       source_audio, tmp_path, name):
    """live555MediaServer's sender reports fall between the packets of a
    picture (1080i, four slices a picture), and the relay starts mid-GOP
    (its clock's wait drops the first pictures): the decode times step by a
    frame from the first IDR picture on and by at least half a frame before
    it, with nothing held and no warning, in modes 0 and 1."""
    heavy = name == "rw-1080i.mkv"
    failures = relayed_again_after_a_stall(
        service, lambda: many_packets_failures(service, sources, source_pictures, source_audio, tmp_path, name, heavy))
    assert not failures, "\n".join("%s: %s" % (mode, "; ".join(p)) for mode, p in failures.items())


def many_packets_failures(service, sources, source_pictures, source_audio, tmp_path, name, heavy):
    """The failures of one relaying of `name` in modes 0 and 1 (see above)."""
    logged = len(service.log())
    captures = {}
    for modes in ([[0], [1]] if heavy else [[0, 1]]):
        captures.update(relay_modes(service, sources.urls["live555"] + name, name, modes,
                                    16000000 if heavy else 3000000, CAPTURE_SECONDS if heavy else TS_CAPTURE_SECONDS))
    log = service.log()[logged:]
    failures = {}
    for mode, items in sorted(captures.items()):
        ts = b"".join(item[2] for item in items)
        problems = judge(ts, mode, name, source_pictures(name), tmp_path / ("%d.ts" % mode), source_audio(name))
        facts = videocheck.pes_facts(ts)
        first_idr = next((k for k, (_, payload) in enumerate(videocheck.video_pes(ts, 0xE0))
                          if 5 in videocheck.nal_types(payload)), None)
        steps = facts["dts_steps"]
        held = [(k, step) for k, step in enumerate(steps) if step < 1800]
        off = [(k, step) for k, step in enumerate(steps) if first_idr is not None and k >= first_idr
               and abs(step - 3600) > 1]
        print("measured %s %s: DTS steps %s, first IDR picture at PES %s" % (name, MODES[mode], sorted(set(steps)),
                                                                          first_idr))
        if held or off:
            problems.append("DTS steps held %s, off a frame from the first IDR picture on %s" % (held[:5], off[:5]))
        if problems:
            failures[MODES[mode]] = problems
    warned = [line for line in log.splitlines() if any(mark in line for mark in HELD)]
    if warned:
        failures["log"] = warned[:3]
    return failures


def annex_b(units):
    return b"".join(b"\x00\x00\x00\x01" + unit for unit in units)


def with_seis(es, seis):
    """`es` with an SEI NAL unit before the slice of the P pictures whose
    index in their GOP `seis` names: {index: SEI NAL unit}."""
    out, picture = [], -1
    for unit in videocheck.nal_units(es):
        kind = unit[0] & 0x1F
        if kind in (1, 5):
            picture = 0 if kind == 5 else picture + 1
            if picture in seis:
                out.append(seis[picture])
        out.append(unit)
    return annex_b(out)


# What a broken or hostile H.264 source sends, made from raw byte streams
# (parameter sets in band) into Matroska beside AAC (a TS relay takes no
# video alone) for live555MediaServer: a recovery-point SEI
# that lies (on a P picture), one cut short, one whose frame count no
# frame_num reaches; an IDR picture only every 11 s (none in the first 10 s
# the relay sends); a stream whose size and parameter sets change. The
# words the relay logs for each.
BAD_INPUT = {
    "lying-seis.mkv": ("bad-gop25.264", "MALFORMED", "OUT OF RANGE"),
    "no-random-access.mkv": ("bad-gop275.264", "no random-access point (IDR picture or recovery-point SEI) for 10 s",
                             "VIDEO random-access point after"),
    "changing-sets.mkv": ("bad-small.264+bad-large.264", "PARAMETER SETS CHANGED"),
}


# The bad-input sources are 14 s long: each capture takes them to their
# end, with time for a machine that holds the source server or the relay
# back.
BAD_CAPTURE_SECONDS = 20

# What a relay logs when its source ends the stream.
SOURCE_ENDED = "BYE RECEIVED FROM SOURCE"


def ended_by_source(said, seconds):
    """Whether a relay that says `said` was ended by its source of `seconds`:
    the source's BYE, or, from a file of known length (live555MediaServer
    sends no BYE at its end), the relay's idle error once the source's length
    had passed since its session began."""
    if any(SOURCE_ENDED in line for line in said):
        return True
    began = [logged_at(line) for line in said if "ADDING SESSION" in line]
    idle = [logged_at(line) for line in said if "incoming session is idle" in line]
    return bool(began and idle) and idle[0] - began[0] >= seconds


def test_bad_h264_input_is_logged_and_the_next_random_access_point_decodes(service, sources, media, tmp_path):
    """Each bad stream relayed in mode 0: flowhost neither crashes nor
    stalls (the relay streams to its end and stops on request), it logs
    what is wrong, and ffmpeg decodes the output from its first IDR picture
    on to the source's pictures, in order and spacing, without an error."""
    made = {}
    for name, (fixtures, *_) in BAD_INPUT.items():
        es = b"".join((media / fixture).read_bytes() for fixture in fixtures.split("+"))
        if name == "lying-seis.mkv":
            es = with_seis(es, {7: bytes.fromhex("060601c480"), 13: bytes.fromhex("060608c480"),
                                19: bytes.fromhex("0606050001000008" "80")})
        raw = tmp_path / (name + ".264")
        raw.write_bytes(es)
        # The raw stream is given its times in a file of its own first:
        # muxed beside the tone straight from the raw stream, the audio
        # comes seconds of video late in the file (and -shortest leaves it
        # empty), so that its source would send the audio late or never.
        video = tmp_path / (name + ".video.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "h264", "-r", "25", "-i", str(raw), "-c", "copy", "-f",
                        "matroska", str(video)], check=True, timeout=60)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(video), "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=16", "-map", "0:v", "-map", "1:a", "-c:v",
                        "copy", "-c:a", "aac", "-shortest", "-f", "matroska", str(sources.directory / name)],
                       check=True, timeout=60)
        made[name] = videocheck.frame_hashes(sources.directory / name)
    logged = len(service.log())
    # The source server's waits for a CPU: a sender that the machine held
    # back is a source that fell behind, which the relay follows.
    source_waits = CpuWaits([sources.live555.pid]).start()
    captures, threads = {}, []
    for k, name in enumerate(BAD_INPUT):
        relay, port = "bad%d" % k, 5410 + 2 * k
        assert service.call("POST", "/server/relays", "relayName=%s&rtspLink=%s%s" % (
            relay, sources.urls["live555"], name)) == (200, "OK")
        assert service.call("POST", "/server/relays/%s/destinationIPs" % relay,
                            "multicastAddr=127.0.0.1&multicastPort=%d" % port) == (200, "OK")

        def capture(name=name, port=port):
            captures[name] = tscheck.capture_udp("127.0.0.1", port, BAD_CAPTURE_SECONDS, first_timeout=30)[0]
        threads.append(threading.Thread(target=capture))
        threads[-1].start()
    for k in range(len(BAD_INPUT)):
        assert service.call("PUT", "/server/relays/bad%d" % k, "state=start") == (200, "OK")
    for thread in threads:
        thread.join()
    source_waits.stop()
    withheld = source_waits.withheld(None, 0, time.time())
    ended = False
    try:
        for k, name in enumerate(BAD_INPUT):
            relay = "bad%d" % k
            state = relay_state(service, relay)
            said = [line for line in service.log()[logged:].splitlines()
                    if "SESSION[%s]" % relay in line or "Relay %s " % relay in line]
            # A machine that started the relay late may let its source come
            # to its end before the capture's: the relay is then idle.
            by_source = state == "RELAY_STATE_IDLE" and ended_by_source(said, len(made[name]) / 25)
            assert state in ("RELAY_STATE_STARTED", "RELAY_STATE_STREAMING") or by_source, \
                "%s %s; its last lines:\n%s" % (relay, state, "\n".join(said[-30:]))
            if not by_source:
                assert service.call("PUT", "/server/relays/" + relay, "state=stop") == (200, "OK")
            wait_until(lambda: relay_state(service, relay) == "RELAY_STATE_IDLE", timeout=30, what=relay + " idle")
            assert service.call("DELETE", "/server/relays/" + relay) == (200, "OK")
        ended = True
    finally:
        if not ended:  # none left to run into the module's next tests
            for k in range(len(BAD_INPUT)):
                service.call("DELETE", "/server/relays/bad%d" % k)
    log = service.log()[logged:]
    failures = {}
    for k, (name, (_, *words)) in enumerate(BAD_INPUT.items()):
        problems = ["not logged: " + word for word in words
                    if not any(word in line and "SESSION[bad%d]" % k in line for line in log.splitlines())]
        ts = b"".join(item[2] for item in captures[name])
        path = tmp_path / (name + ".ts")
        path.write_bytes(videocheck.from_key_frame(ts))
        errors, pictures = videocheck.decoded(path)
        # The cut SEI goes out as it came: ffmpeg's word on it is no error of
        # the relay's.
        errors = "\n".join(line for line in errors.splitlines()
                           if "SEI type 6 size 8 truncated" not in line and "Last message repeated" not in line)
        if errors:
            problems.append("ffmpeg: " + errors[:300])
        # Corrections of a source that fell behind, as far as the machine
        # held the source server back.
        corrections = [int(line.rsplit("SRC TOO SLOW: ", 1)[1].split(",")[0]) * 9 // 100
                       for line in log.splitlines() if "SESSION[bad%d] CLOCK DRIFT VIDEO -> CORRECTION, SRC TOO SLOW: "
                       % k in line]
        excused = [c for c in corrections if c <= 2 * withheld * videocheck.TICKS]
        mismatch, start, count = videocheck.compare_pictures(made[name], pictures, corrections=excused)
        problems += mismatch
        if count < 25:
            problems.append("%d pictures from the source's %s on" % (count, start))
        # The source's pictures to its last second: the relay never stalled.
        if start is not None and start + count < len(made[name]) - 25:
            problems.append("the output stopped at the source's picture %d of %d" % (start + count, len(made[name])))
        print("measured %s: %d pictures from the source's %s on, decode errors %d, drift corrections %s (ticks; "
              "the source server waited %.2f s for a CPU)" % (name, count, start, len(errors.splitlines()),
                                                              corrections, withheld))
        if problems:
            failures[name] = problems
    # What the relays said of their time base, shown beside a failure.
    timing = [line for line in log.splitlines() if "SESSION[bad" in line and any(
        word in line for word in ("JUMP", "BEHIND", "CORRECTION", "RESTART", "BACK ON", "Buffer level"))]
    assert not failures, "\n".join(["%s: %s" % (name, "; ".join(p)) for name, p in failures.items()] + timing[-40:])


# The codec stand-in's videos whose random-access points are no IDR picture
# (libx264's open GOP and periodic intra refresh, 25 pictures/s, parameter
# sets in the SDP only): the pictures from one random-access point to the
# next.
REFRESH_PICTURES = {"opengop": 100, "intrarefresh": 50}
CODEC_PORT = 8558  # beside live555MediaServer's 554
RTP_PORT = 5420


@pytest.mark.parametrize("video", sorted(REFRESH_PICTURES))
def test_a_relay_joined_mid_stream_decodes_from_within_one_refresh_period(service, media, tmp_path, video):
    """An encoder that sends no IDR picture after its first (open GOP,
    periodic intra refresh), its parameter sets in the SDP only, already
    streaming when the relays join (the codec stand-in: one live play for
    every client): each relay puts the sets before its first picture and
    every recovery point, and ffmpeg, showing every picture, decodes the
    source's pictures, in order and spacing, from within one refresh period
    of the first recovery point on (an open GOP's I picture is whole at
    once; intra refresh, joined inside a period, once the next period has
    swept the picture): in mux modes 0, 1 and 2 over UDP/TS and in mode 0
    over RTP/TS."""
    source = videocheck.frame_hashes(media / ("h264-%s.mkv" % video))
    refresh = REFRESH_PICTURES[video] * videocheck.TICKS // 25
    codec = CodecRtspServer(media, address="127.0.0.1", port=CODEC_PORT, video=video)
    url = codec.url("hiProxy")
    # The viewer that starts the encoder's play; the relays join 3 s after
    # its first video, inside a refresh period, well before the play loops.
    viewer = subprocess.Popen(["openRTSP", "-t", "-d", "18", url], cwd=tmp_path, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    (tmp_path / "rtp").mkdir()
    rtp_host = FlowhostProcess(tmp_path / "rtp", http_port=8891, scale=None)
    try:
        wait_until(lambda: any(p.stat().st_size for p in tmp_path.glob("video-*")), timeout=30,
                   what="the encoder's play")
        time.sleep(3)
        assert rtp_host.call("POST", "/server", "rtspPort=8557&rxProt=3&txProt=2&hiLatency=0") == (200, "OK")
        assert rtp_host.call("POST", "/server/relays", "relayName=rtp&rtspLink=" + url) == (200, "OK")
        assert rtp_host.call("POST", "/server/relays/rtp/destinationIPs",
                             "multicastAddr=127.0.0.1&multicastPort=%d" % RTP_PORT) == (200, "OK")
        rtp = {}
        capture = threading.Thread(target=lambda: rtp.update(
            items=tscheck.capture_udp("127.0.0.1", RTP_PORT, CAPTURE_SECONDS, first_timeout=30)[0]))
        capture.start()
        assert rtp_host.call("PUT", "/server/relays/rtp", "state=start") == (200, "OK")
        logged = len(service.log())
        captures = relay_modes(service, url, video, [0, 1, 2], 3000000, CAPTURE_SECONDS)
        capture.join()
        log = service.log()[logged:]
    finally:
        assert rtp_host.stop() == 0
        viewer.kill()
        viewer.wait()
        assert codec.stop() == 0
    outputs = {MODES[mode] + " UDP/TS": b"".join(item[2] for item in items) for mode, items in captures.items()}
    outputs["simple RTP/TS"] = b"".join(tscheck.parse_rtp(item[2])[1] for item in rtp["items"]
                                        if tscheck.parse_rtp(item[2]))
    failures = {}
    for output, ts in sorted(outputs.items()):
        path = tmp_path / (output.replace(" ", "-").replace("/", "") + ".ts")
        path.write_bytes(ts)
        problems = []
        facts = videocheck.pes_facts(ts)
        if facts["first_without_sets"] is not False or facts["random_access_without_sets"] or facts["idr"] \
                or not facts["random_access"] or facts["dts_back"] or facts["dts_after_pts"]:
            problems.append("video PES: %s" % {k: v for k, v in facts.items() if k != "dts_steps"})
        _, pictures = videocheck.decoded(path, extra=("-flags2", "showall"))
        found, start = videocheck.recovered_within(source, pictures,
                                                   (facts["first_random_access_after"] or 0) + refresh)
        problems += found
        report = tscheck.analyze_ts_bytes(ts)
        problems += tscheck.check_expectations(report, tscheck.Expectations(pcr_interval_max_ms=40,
                                                                            no_cc_errors=True))
        print("measured %s %s: %d pictures, the source's from picture %s (%.2f s in), the first of %d recovery "
              "points %.2f s in, NAL %s"
              % (video, output, len(pictures), start,
                 (pictures[start][0] - pictures[0][0]) / videocheck.TICKS if start is not None else -1,
                 facts["random_access"], (facts["first_random_access_after"] or 0) / videocheck.TICKS,
                 facts["nal"]))
        if problems:
            failures[output] = problems
    joined = joins(log)
    warned = [line for line in log.splitlines() if "H264FrameAssembler" in line and " WARN " in line
              and not stepped_by_a_later_join(line, joined)]
    if warned:
        failures["log"] = warned[:3]
    assert not failures, "\n".join("%s: %s" % (mode, "; ".join(p)) for mode, p in failures.items())


# What a relay says when its pictures' times go back further than the
# source reorders them.
TIMES_BACK = ("VIDEO picture reordered deeper than its SPS says", "VIDEO picture shown before the picture decoded")


def joins(log):
    """{relay: when its session was added} of flowhost's `log`: its PLAY
    follows that line."""
    joined = {}
    for line in log.splitlines():
        added = re.search(r"SESSION\[(\w+)\] -> \(\S+\) ADDING SESSION", line)
        if added:
            joined.setdefault(added.group(1), logged_at(line))
    return joined


def stepped_by_a_later_join(warning, joined):
    """Whether `warning` (a line of flowhost's log) is a relay's word on its
    pictures' times going back, said once another relay of `joined` (joins)
    had joined the same source after it. live555's server (the stand-in, as
    the codec's own) re-bases its RTP timestamps for every client that joins
    a stream over TCP, so a relay that streams already sees them step (a
    picture's time or so) and holds its decode times over the step. The
    relays join one after another (each once the one before it plays)."""
    match = re.search(r"SESSION\[(\w+)\] (.*)", warning)
    if not match or not match.group(2).startswith(TIMES_BACK):
        return False
    own = joined.get(match.group(1))
    said = logged_at(warning)
    return own is not None and any(own < other <= said for other in joined.values())


ES_PORT = 6970
ES_SOURCES = ["rw-bframes.mkv", "rw-bframes-inband.mkv", "rw-nobframes.mkv", "rw-2997.mkv"]
FFMPEG_VIDEO_PID = 0x100  # ffmpeg's TS muxer's first stream
# ffmpeg's TS muxer's words for the first packet of a stream it joined.
JOIN_REFUSALS = ("first pts and dts value must be set", "no startcode found")


@pytest.mark.parametrize("name", ES_SOURCES)
def test_es_relay_serves_the_sources_pictures_to_ffmpeg_and_openrtsp(sources, source_pictures, tmp_path, name):
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", http_port=8889, scale=None, args=["--mode", "es"])  # the design's periods
    try:
        # The source inside the RTSP connection: on a starved machine RTP
        # over UDP may lose datagrams at the relay's socket, for every client.
        assert host.curl("POST", "/server", "rtspPort=%d&rxProt=3&txProt=1&hiLatency=0" % ES_PORT) == (200, "OK")
        assert host.curl("PUT", "/server", "state=start") == (200, "OK")
        assert host.curl("POST", "/server/relays", "relayName=r&rtspLink=%s%s" % (sources.urls["live555"], name)) \
            == (200, "OK")
        play = source_pictures(name)[-1][0] / videocheck.TICKS  # the source's length, as it plays
        played = time.monotonic()
        assert host.curl("PUT", "/server/relays/r", "state=start") == (200, "OK")
        wait_until(lambda: relay_state(host, "r") == "RELAY_STATE_STREAMING", timeout=30, what="the relay to stream")
        url = "rtsp://127.0.0.1:%d/r" % ES_PORT
        # Both clients at once, well inside the source's one play; the one that
        # joins second leaves the timestamps of the other as they were.
        received = tmp_path / "udp.h264"  # -v: the video stream alone, to standard output
        with open(received, "wb") as out, open(tmp_path / "openrtsp.log", "w") as log:
            openrtsp = subprocess.Popen(["openRTSP", "-d", str(CAPTURE_SECONDS), "-v", "-b", "4000000", url],
                                        stdout=out, stderr=log)
            recorded = tmp_path / "tcp.ts"
            for _ in range(4):
                # ffmpeg's TS muxer now and then refuses the first packet of a
                # stream with B-frames it joins (no decode time guessed yet),
                # or of any stream it joins inside a picture cut into
                # fragments (its first packet then a fragment's middle, with
                # no start code), and ends within a second: it joins again,
                # up to three times.
                # Its recording ends inside the source's play (one that joins
                # at its end records nothing), shorter on a slow machine, where
                # the count of its pictures judges it.
                seconds = max(1.0, min(CAPTURE_SECONDS, played + play - time.monotonic() - 1.5))
                made = subprocess.run(["ffmpeg", "-v", "error", "-y", "-rtsp_transport", "tcp", "-i", url, "-map",
                                       "0:v", "-c", "copy", "-t", "%.1f" % seconds, str(recorded)],
                                      capture_output=True, text=True, timeout=120)
                if not any(word in made.stderr for word in JOIN_REFUSALS):
                    break
            openrtsp.wait(timeout=120)
        problems = {}
        for client, path, timed in (("ffmpeg/TCP", recorded, True),
                                    ("openRTSP/UDP", received, False)):
            if timed:  # ffmpeg's own last picture: what it had of it when it stopped
                path.write_bytes(videocheck.from_key_frame(path.read_bytes(), pid=FFMPEG_VIDEO_PID))
            else:
                path.write_bytes(videocheck.es_from_key_frame(path.read_bytes()))
            if not path.stat().st_size:
                said = made.stderr if timed else (tmp_path / "openrtsp.log").read_text()
                problems[client] = ["no video recorded: " + said[-600:]]
                continue
            errors, pictures = videocheck.decoded(path)
            if not timed:  # a raw byte stream has no times: the order alone is judged
                pictures = [(k, md5) for k, (_, md5) in enumerate(pictures)]
                source = [(k, md5) for k, (_, md5) in enumerate(source_pictures(name))]
            else:
                # ffmpeg's copy starts at its first key frame, which may be the
                # join's first picture: ffmpeg's RTSP demuxer gives that one no
                # time, and its command line stamps it with the input's start
                # time (the earliest first time of any stream, the unrecorded
                # audio's too). The relay's times are judged from the next one.
                pictures = pictures[1:]
                source = source_pictures(name)
            mismatch, start, count = videocheck.compare_pictures(source, pictures)
            worst, differing = videocheck.step_errors(source, pictures, start or 0)
            print("measured %s ES %s: picture steps off %d (max %d ticks) of %d, decode errors %d"
                  % (name, client, differing, worst, count, len(errors.splitlines())))
            found = (["ffmpeg: " + errors[:300]] if errors else []) + mismatch
            if count < CAPTURE_SECONDS / 2 * FPS.get(name, 25):
                found.append("%d pictures from the source's %s on" % (count, start))
            if found:
                problems[client] = found
        if problems:
            print("\n".join(host.warnings())[-3000:])
        assert not problems, "\n".join("%s: %s" % (c, "; ".join(p)) for c, p in problems.items())
    finally:
        assert host.stop() == 0


def test_es_relay_serves_sdp_only_h264_as_a_transport_stream_that_decodes(sources, source_pictures, tmp_path):
    """ES mode with txProt=3 serves a relay as one MPEG-2 transport stream
    over RTP: a source whose parameter sets are in its SDP only gets them
    before every IDR picture and the first picture of that stream too;
    ffmpeg, recording it over RTSP/TCP, decodes it to the source's pictures."""
    name = "rw-bframes.mkv"
    (tmp_path / "root").mkdir()
    host = FlowhostProcess(tmp_path / "root", http_port=8889, scale=None, args=["--mode", "es"])
    try:
        assert host.curl("POST", "/server", "rtspPort=%d&rxProt=3&txProt=3&hiLatency=0" % ES_PORT) == (200, "OK")
        assert host.curl("PUT", "/server", "state=start") == (200, "OK")
        assert host.curl("POST", "/server/relays", "relayName=r&rtspLink=%s%s" % (sources.urls["live555"], name)) \
            == (200, "OK")
        assert host.curl("PUT", "/server/relays/r", "state=start") == (200, "OK")
        wait_until(lambda: relay_state(host, "r") == "RELAY_STATE_STREAMING", timeout=30, what="the relay to stream")
        recorded = tmp_path / "m2t.ts"
        made = subprocess.run(["ffmpeg", "-v", "error", "-y", "-rtsp_transport", "tcp", "-i",
                               "rtsp://127.0.0.1:%d/r" % ES_PORT, "-map", "0:v", "-c", "copy", "-t",
                               str(CAPTURE_SECONDS), str(recorded)], capture_output=True, text=True, timeout=120)
    finally:
        assert host.stop() == 0
    ts = recorded.read_bytes() if recorded.exists() else b""
    facts = videocheck.pes_facts(ts, FFMPEG_VIDEO_PID)
    recorded.write_bytes(videocheck.from_key_frame(ts, pid=FFMPEG_VIDEO_PID))
    errors, pictures = videocheck.decoded(recorded)
    problems, start, count = videocheck.compare_pictures(source_pictures(name), pictures)
    print("measured %s M2T: %d pictures from the source's %s on, IDR without SPS/PPS %d of %d, decode errors %d"
          % (name, count, start, facts["idr_without_sets"], facts["idr"], len(errors.splitlines())))
    assert facts["idr"] and not facts["idr_without_sets"] and facts["first_without_sets"] is False, \
        (made.stderr[-300:], {k: v for k, v in facts.items() if k != "dts_steps"})
    assert not errors and not problems and count >= 25, (errors[:300], problems)

