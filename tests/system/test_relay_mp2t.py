"""A TS relay of an MPEG-2 transport stream as the world serves it:
live555MediaServer plays .ts files (720p H.264 beside AAC at about 6
Mbit/s, more than the MP2T store holds in 5 s: VBR with B-frames, CBR with
null packets, without B-frames) and flowhost relays each as UDP/TS.
The output holds every video and audio packet of the source from its
first picture on, in order (framemd5 of the packets), no continuity
error, and PCR and PAT/PMT intervals no longer than the source's (tscheck)."""
import concurrent.futures
import difflib
import functools
import socket
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, FlowhostProcess, capture_ts_relay, wait_until
from lanes import Plan, made_once
from sourcebuffers import roomy_tcp_sends

sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
import tscheck  # noqa: E402

CAPTURE_SECONDS = 8
SECONDS = 16  # the source outlasts the buffering and the capture
VIDEO = ["-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p"]
SOURCES = {
    "vbr-bframes": VIDEO + ["-b:v", "6M"],
    "cbr": VIDEO + ["-b:v", "5M", "-minrate", "5M", "-maxrate", "5M", "-bufsize", "2500k", "-x264-params",
                    "nal-hrd=cbr", "-muxrate", "6500k"],
    "no-bframes": VIDEO + ["-b:v", "6M", "-bf", "0"],
}


@pytest.fixture(scope="module")
def media_server():
    def make(directory):
        def one(name):
            # Noise for audio: every AAC frame differs, so packets can be matched.
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1280x720:rate=25:duration=%d" % SECONDS, "-f", "lavfi", "-i",
                            "anoisesrc=a=0.1:r=48000:d=%d" % SECONDS, *SOURCES[name], "-c:a", "aac", "-b:a", "128k",
                            "-ac", "2", "-f", "mpegts", str(directory / (name + ".ts"))], check=True, timeout=300)

        with concurrent.futures.ThreadPoolExecutor(len(SOURCES)) as pool:
            list(pool.map(one, SOURCES))
    directory = made_once("relay-mp2t", (SOURCES, SECONDS), make)
    roomy_tcp_sends()
    process = subprocess.Popen(["live555MediaServer"], cwd=directory, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", 554)) == 0, timeout=10, what="live555MediaServer")
    yield directory, "rtsp://127.0.0.1:554/"
    process.terminate()
    process.wait(timeout=10)


def capture(url, name, directory, index):
    """A TS relay of `name` (in a flowhost of its own, the `index`th of the
    module's) captured: {name: (the TS file, the flowhost's log)}."""
    root = directory / name
    root.mkdir()
    host = FlowhostProcess(root, http_port=8900 + index, scale="5")
    try:
        output = root / "out.ts"
        output.write_bytes(capture_ts_relay(host, "%s%s.ts" % (url, name), CAPTURE_SECONDS, first_timeout=30,
                                            port=5300 + 2 * index, rtsp_port=8554 + index))
        log = host.log()  # before the stop, which says more
    finally:
        assert host.stop() == 0
    return {name: (output, log)}


@pytest.fixture(scope="module")
def relayed(media_server, tmp_path_factory):
    """Every source relayed at once, each in a lane of its own."""
    plan, directory = Plan(), tmp_path_factory.mktemp("relayed")
    for index, name in enumerate(SOURCES):
        plan.lane([([name], functools.partial(capture, media_server[1], name, directory, index))])
    yield plan
    plan.join()


def packet_hashes(path, stream):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:" + stream, "-c", "copy", "-f",
                          "framemd5", "-"], capture_output=True, text=True, timeout=120).stdout
    return [line.rsplit(",", 1)[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def missing(source, output):
    """Source packets missing between the output's first and last, and where the output starts in the source."""
    start = next((i for i in range(len(source)) if source[i:i + 3] == output[:3]), None)
    assert start is not None, "the output's first packets (of %d) are not in the source" % len(output)
    matcher = difflib.SequenceMatcher(None, source[start:start + len(output) + 100], output, autojunk=False)
    blocks = [block for block in matcher.get_matching_blocks() if block.size]
    return blocks[-1].a + blocks[-1].size - sum(block.size for block in blocks), start


def longest(report, key):
    return (report["psi"][key].get("interval_ms") or {}).get("max") if key == "pat" else \
        max((pmt.get("interval_ms") or {}).get("max") or 0 for pmt in report["psi"]["pmt"].values())


@pytest.mark.parametrize("name", list(SOURCES))
def test_relays_every_packet_of_a_transport_stream_source(media_server, relayed, name):
    output, log = relayed.result(name)
    source = media_server[0] / (name + ".ts")
    # Every finding at once, so that a failure says all that went wrong.
    problems = []
    for stream in ("v", "a"):
        lost, start = missing(packet_hashes(source, stream), packet_hashes(output, stream))
        if (lost, start) != (0, 0):
            problems.append("%s: %d packets lost, output from source packet %d" % (stream, lost, start))
    report, source_report = tscheck.analyze_ts_bytes(output.read_bytes()), tscheck.analyze_ts_bytes(
        source.read_bytes())
    if report["continuity"]["errors"]:
        problems.append("%d continuity errors" % report["continuity"]["errors"])
    intervals = [("PCR", report["pcr"]["interval_ms"]["max"], source_report["pcr"]["interval_ms"]["max"])] + \
        [(key, longest(report, key), longest(source_report, key)) for key in ("pat", "pmt")]
    problems += ["longest %s interval %s ms, the source's %s ms" % interval
                 for interval in intervals if interval[1] > interval[2] + 1]
    problems += ["the log says " + line for line in ("BUFFER IS FULL", "invalid buffer offset", " is idle")
                 if line in log]
    assert not problems, "\n".join(problems + [log[-3000:]])
