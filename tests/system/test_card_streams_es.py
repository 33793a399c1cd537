"""The road of one request through the whole simulated card in ES mode
(QRD_FLOWHOST_MODE=es): the frame controller turns the main stream on, the
firmware has the codec serve "hiProxy" and asks flowhost --mode es for the
relay; the ES relay pulls the codec's stream and flowhost serves it from its
own RTSP server (the card's 554, bridged out to 127.0.0.1:6970), where
ffprobe and openRTSP read H.264 and AAC, with the codec's plain video and
with its B-frames (parameter sets in the SDP only): openRTSP's recording
decodes to the codec's pictures in their order. A client asking for RTP over
UDP, which cannot leave the card's network namespace, is refused at SETUP
with a status naming TCP (and ffmpeg then plays over TCP). The console's
status names the URL the stream plays at from outside the card, and no
UDP/TS destination, also while flowhost is down (the card's mode is the one
it was started in). Off tears it down."""
import os
import pathlib
import re
import signal
import subprocess

import pytest

from conftest import openrtsp_es_sizes, rtsp_codecs, BIN, run_card, stop_card, wait_until
from test_card_faults import pids_of
from test_card_status import parent
from test_card_streams import Card, VIDEOS
import videocheck

pytestmark = pytest.mark.skipif(not (BIN / "flowhost").exists(), reason="flowhost is not built")

URL = "rtsp://127.0.0.1:6970/hiProxy"
RESTART = "codec: hiProxy restart for "  # the codec stand-in's word for a restart of the stream


@pytest.mark.parametrize("video", ["plain", "bframes"])
def test_a_frame_request_turns_the_main_stream_on_in_es_mode_and_off(media, video, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    card = Card(root, {"QRD_FLOWHOST_MODE": "es", "QRD_CODEC_VIDEO": video})
    try:
        wait_until(lambda: "4913 = " in card.console("get 4913", check=False), 60, "the card to answer")
        restarts = card.output().count(RESTART)
        card.console("stream main on udp")
        # The codec control's format jobs follow the stream's start: the codec
        # may restart the stream for them once the relay streams, which ends
        # the served session. What was read across such a restart is read again.
        for attempt in range(3):
            wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_STREAMING", 60, "streaming")
            codecs = rtsp_codecs(URL)
            prefix = "card%d-" % attempt
            (video_bytes, audio_bytes), said = openrtsp_es_sizes(URL, tmp_path, prefix)
            if card.output().count(RESTART) == restarts:
                break
            restarts = card.output().count(RESTART)
            print("the codec restarted the stream meanwhile: read again")
        assert codecs == ["aac", "h264"]
        assert video_bytes > 10000 and audio_bytes > 1000, said
        assert "mode es" in card.output()
        recording = next(pathlib.Path(tmp_path).glob(prefix + "video-H264-*"))
        problems, whole = videocheck.pictures_whole(videocheck.looped(videocheck.frame_hashes(media / VIDEOS[video])),
                                                    recording)
        print("measured %s: %d whole pictures in order" % (video, whole))
        assert not problems and whole >= 25, (problems, whole)

        # The console's status names where the card's relay plays from here
        # (its RTSP port 554, bridged out as URL), not the card's address
        # inside its own network nor the stream settings' UDP/TS
        # destination, to which nothing is sent in ES mode; ffprobe plays
        # what it names.
        status = card.console("status")
        named = re.search(r"main stream:       on, served at (\S+) \(RTP over TCP\); relay hiProxy: ", status)
        assert named and named[1] == URL, status
        assert rtsp_codecs(named[1]) == ["aac", "h264"], status
        assert "UDP/TS" not in status and "RTP/TS" not in status, status

        # RTP over UDP could not leave the card's network namespace: its
        # SETUP is refused with 461, naming TCP, never answered 200 and then
        # left silent; ffmpeg, which then asks for TCP by itself, plays.
        udp = subprocess.run(["openRTSP", "-d", "3", "-F", "udp-", URL], cwd=tmp_path, capture_output=True,
                             text=True, timeout=60)
        assert "461 Unsupported Transport: use RTP over TCP" in udp.stderr, udp.stderr
        assert all(path.stat().st_size == 0 for path in tmp_path.glob("udp-*"))
        fallback = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                   URL], capture_output=True, text=True, timeout=60)
        assert sorted(set(fallback.stdout.split())) == ["aac", "h264"], fallback.stderr

        if video == "plain":
            # With flowhost down the card is still in the mode it was
            # started in: its stream is served over RTSP, not sent as
            # UDP/TS (the card's service manager held meanwhile).
            flowhost = pids_of(card, "flowhost")
            assert len(flowhost) == 1, flowhost
            manager = parent(flowhost[0])
            os.kill(manager, signal.SIGSTOP)
            try:
                os.kill(flowhost[0], signal.SIGKILL)
                wait_until(lambda: card.relay_state("hiProxy").startswith("no answer"), 30, "flowhost gone")
                status = card.console("status")
            finally:
                os.kill(manager, signal.SIGCONT)
            assert "main stream:       on, served over RTSP (ES mode, as the card was started) once the streaming " \
                   "service answers again; relay hiProxy: unknown: " in status, status
            streams = [line for line in status.splitlines() if " stream: " in line]
            assert len(streams) == 2 and not [line for line in streams if "TS mode" in line], status
            assert "UDP/TS" not in status, status
            wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_STREAMING", 90, "streaming again")

        card.console("stream main off")
        wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_INVALID", 60, "the relay to go")
        wait_until(lambda: rtsp_codecs(URL) == [], 30, "the stream to be gone")
    finally:
        print(card.output()[-6000:])  # shown when the test fails
        stop_card(card.process, timeout=120)
