"""The road of one request through the whole simulated card (./card run):
the frame controller turns the main stream on, the firmware's codec jobs
send their pcodes to the codec processor, which serves "hiProxy"; the
firmware asks flowhost over HTTP for the relay, which pulls the codec's RTSP
stream and sends UDP/TS or RTP/TS (payload type 33) to the main stream's
destination (copied out of the card to 127.0.0.1 by run-card.sh), where
ffprobe reads H.264 and AAC. The codec sends its plain video (no B-frames)
or, as encoders and cameras send it, libx264's B-frames with the parameter
sets in the SDP only (QRD_CODEC_VIDEO=bframes); either way ffmpeg decodes
the output from its first key frame without an error to the codec's
pictures in order and spacing, tscheck finds the PCR at most 40 ms apart and
no continuity error, and the video PES carry a DTS where, and only where,
the pictures are reordered. A reset of the codec through GPIO 45 is noticed
and the stream comes back by itself."""
import os
import queue
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import BIN, run_card, stop_card, wait_until
from port_reader import PortReader
import videocheck

pytestmark = pytest.mark.skipif(not (BIN / "flowhost").exists(), reason="flowhost is not built")

MAIN_PORT = 5004  # streamhqport of the card's factory environment
TS_PACKET = 188
# The codec's video (QRD_CODEC_VIDEO) and the fixture its pictures are
# judged against.
VIDEOS = {"plain": "h264.h264", "bframes": "h264-bframes.mkv"}
JUDGED_DATAGRAMS = 1000  # about 5 s at the main stream's 2 Mbit/s


class Card:
    """A running simulated card, its output collected line by line."""

    def __init__(self, root, extra_env=None, scale="10"):
        self.root = root
        self.process = run_card(root, scale=scale, extra_env=extra_env)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def output(self):
        return "".join(self.lines)

    def console(self, commands, check=True):
        # Next to the card, as ./card exec runs it: status reads the card's files.
        out = subprocess.run([str(BIN / "frame-console"), "-q", "-w", "15", "-e", commands], capture_output=True,
                             text=True, timeout=60, env=dict(os.environ, QRD_ROOT=str(self.root)))
        assert out.returncode == 0 or not check, out.stdout + out.stderr
        return out.stdout

    def ctl(self, *command):
        return subprocess.run([str(BIN / "hwmodel-ctl"), "-s", str(self.root / "var/run/hwmodel.sock"), *command],
                              capture_output=True, text=True, timeout=30)

    def relay_state(self, name):
        try:
            with urllib.request.urlopen("http://127.0.0.1:8888/server/relays/" + name, timeout=5) as answer:
                return answer.read().decode().strip()
        except (urllib.error.URLError, OSError) as error:
            return "no answer: %s" % error


class Receiver(PortReader):
    """The main stream's datagrams as the card's bridge hands them out."""

    def __init__(self):
        self.datagrams = queue.Queue()
        super().__init__(MAIN_PORT)

    def arrived(self, datagram, at):
        self.datagrams.put(datagram)

    def drain(self):
        while not self.datagrams.empty():
            self.datagrams.get_nowait()

    def take(self, count, timeout=60, wanted=lambda d: True):
        """The next `count` datagrams for which `wanted` holds (others are skipped)."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            assert left > 0, "only %d of %d datagrams arrived" % (len(out), count)
            try:
                d = self.datagrams.get(timeout=left)
            except queue.Empty:
                continue
            if wanted(d):
                out.append(d)
        return out


def is_rtp_ts(d):
    return len(d) > 12 and d[0] >> 6 == 2 and d[1] & 0x7F == 33


def is_udp_ts(d):
    return len(d) % TS_PACKET == 0 and all(d[i] == 0x47 for i in range(0, len(d), TS_PACKET))


def probe(ts, path):
    path.write_bytes(ts)
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, timeout=60)
    return sorted(set(out.stdout.split()))


def answering_card(tmp_path_factory, extra_env=None):
    """A module's card, once it answers, and the receiver of its main stream;
    stopped with Ctrl-C after the module (it must end with 0)."""
    root = tmp_path_factory.mktemp("card") / "root"
    root.mkdir()
    card = Card(root, extra_env)
    receiver = Receiver()
    try:
        wait_until(lambda: "4913 = " in card.console("get 4913", check=False), 60, "the card to answer")
        yield card, receiver
    finally:
        receiver.close()
        stop_card(card.process, timeout=90)


@pytest.fixture(scope="module")
def card(request, tmp_path_factory):
    """The module's card with the codec's video of the test's parameter, its
    receiver and the video; the cases of one video run together, and the
    card of the one before has stopped (they share the main stream's port)."""
    for card, receiver in answering_card(tmp_path_factory, {"QRD_CODEC_VIDEO": request.param}):
        yield card, receiver, request.param


def judged(ts, video, source, path):
    """The problems of the main stream's TS output (see the module's text)."""
    problems, measured = videocheck.ts_problems(ts, source, path, video == "bframes", min_pictures=50)
    print("measured %s: %s" % (path.name, measured))
    return problems


# The B-frames first: the plain video's card stays for the reset below.
@pytest.mark.parametrize("card", ["bframes", "plain"], indirect=True)
def test_a_frame_request_turns_the_main_stream_on_as_udp_and_rtp_ts_and_off(card, media, tmp_path):
    card, receiver, video = card
    source = videocheck.looped(videocheck.frame_hashes(media / VIDEOS[video]))
    card.console("stream main on udp")
    datagrams = receiver.take(JUDGED_DATAGRAMS, wanted=is_udp_ts)
    assert probe(b"".join(datagrams), tmp_path / "udp.ts") == ["aac", "h264"]
    problems = judged(b"".join(datagrams), video, source, tmp_path / ("%s-udp.ts" % video))
    assert not problems, "\n".join(problems)
    assert wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_STREAMING", 20, "streaming")
    out = card.output()
    assert "codec: set-device 274 = " in out and "codec: applied: hiProxy on, loProxy off" in out, out
    assert ("video with B-frames" in out) == (video == "bframes"), out

    card.console("stream main on rtp")
    datagrams = receiver.take(JUDGED_DATAGRAMS, wanted=is_rtp_ts)
    assert all(is_rtp_ts(d) for d in datagrams[10:])
    payload = b"".join(d[12 + 4 * (d[0] & 0x0F):] for d in datagrams)
    assert probe(payload, tmp_path / "rtp.ts") == ["aac", "h264"]
    problems = judged(payload, video, source, tmp_path / ("%s-rtp.ts" % video))
    assert not problems, "\n".join(problems)
    assert wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_STREAMING", 20, "streaming")

    card.console("stream main off")
    wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_INVALID", 30, "the relay to go")
    wait_until(lambda: "codec: applied: hiProxy off" in card.output(), 10, "the codec to stop the stream")


@pytest.mark.parametrize("card", ["plain"], indirect=True)
def test_a_codec_reset_through_gpio_45_is_noticed_and_the_stream_comes_back(card, tmp_path):
    card, receiver, _ = card
    card.console("stream main on udp")
    receiver.take(100, wanted=is_udp_ts)
    # The relay comes back by itself either way: the library stops it and
    # tries again, or the codec control, setting up the codec once it has
    # booted, has the stream made anew first.
    again = ("Cue start RTP relay for rtsp://codec/hiProxy", "ADD RELAY LINK: rtsp://codec/hiProxy")
    before = [card.output().count(text) for text in again]
    assert card.ctl("gpio", "set", "45", "0").returncode == 0
    wait_until(lambda: "codec: held in reset (GPIO 45 low)" in card.output(), 10, "the reset")
    time.sleep(0.5)
    assert card.ctl("gpio", "set", "45", "1").returncode == 0
    wait_until(lambda: card.relay_state("hiProxy") != "RELAY_STATE_STREAMING", 30, "the relay to notice")
    try:
        wait_until(lambda: any(card.output().count(text) > count for text, count in zip(again, before)), 30,
                   "the relay to be tried again")
    except AssertionError:
        print("---- the card's output ----\n" + card.output()[-8000:])
        raise
    receiver.drain()
    datagrams = receiver.take(400, timeout=90, wanted=is_udp_ts)
    assert probe(b"".join(datagrams), tmp_path / "again.ts") == ["aac", "h264"]
    assert wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_STREAMING", 30, "streaming again")
    assert "codec: pcode link to 127.0.1.1 up (session 1)" in card.output()
