"""The road of one request through the whole simulated card in ES mode
(QRD_FLOWHOST_MODE=es): the frame controller turns the main stream on, the
firmware has the codec serve "hiProxy" and asks flowhost --mode es for the
relay; the ES relay pulls the codec's stream and flowhost serves it from its
own RTSP server (the card's 554, bridged out to 127.0.0.1:6970), where
ffprobe and openRTSP read H.264 and AAC. Off tears it down."""
import pytest

from conftest import openrtsp_es_sizes, rtsp_codecs, BIN, run_card, stop_card, wait_until
from test_card_streams import Card

pytestmark = pytest.mark.skipif(not (BIN / "flowhost").exists(), reason="flowhost is not built")

URL = "rtsp://127.0.0.1:6970/hiProxy"


def test_a_frame_request_turns_the_main_stream_on_in_es_mode_and_off(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    card = Card(root, {"QRD_FLOWHOST_MODE": "es"})
    try:
        wait_until(lambda: "4913 = " in card.console("get 4913", check=False), 60, "the card to answer")
        card.console("stream main on udp")
        wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_STREAMING", 60, "streaming")
        assert rtsp_codecs(URL) == ["aac", "h264"]
        (video, audio), said = openrtsp_es_sizes(URL, tmp_path, "card-")
        assert video > 10000 and audio > 1000, said
        assert "mode es" in card.output()

        card.console("stream main off")
        wait_until(lambda: card.relay_state("hiProxy") == "RELAY_STATE_INVALID", 60, "the relay to go")
        wait_until(lambda: rtsp_codecs(URL) == [], 30, "the stream to be gone")
    finally:
        print(card.output()[-6000:])  # shown when the test fails
        stop_card(card.process, timeout=120)
