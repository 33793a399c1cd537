"""flowhost --mode es: the firmware's HTTP calls drive the ES manager. The
codec stand-in's main stream is relayed and served again at
rtsp://127.0.0.1:<rtspPort>/hiProxy, where ffprobe and openRTSP read H.264
and AAC; the relay goes, is retried every 5 s and comes back when the
source does; a mux mode is taken and ignored (the firmware sets one in
either mode), relay
commands in the wrong order answer with theirs (404 for a relay that does
not exist); DELETE /server tears it down and the clients' streams end."""
import subprocess
import time

import pytest

from conftest import openrtsp_es_sizes, rtsp_codecs, CodecRtspServer, FlowhostProcess, wait_until

SCALE = 5  # the 5 s retry in 1 s, kill's 16 s pause in 3.2 s
RTSP_PORT = 6970
SERVER = "rtspPort=%d&rxProt=2&txProt=1&hiLatency=0" % RTSP_PORT


@pytest.fixture(scope="module")
def codec(media):
    server = CodecRtspServer(media)
    yield server
    server.stop()


def test_serves_the_codec_stream_and_retries_a_lost_source(codec, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    host = FlowhostProcess(root, scale=str(SCALE), args=["--mode", "es"])
    try:
        assert host.curl("POST", "/server", SERVER) == (200, "OK")
        assert host.curl("PUT", "/server", "state=start") == (200, "OK")
        assert host.curl("POST", "/server/relays", "relayName=hiProxy&rtspLink=" + codec.url("hiProxy")) == (200, "OK")
        assert host.curl("PUT", "/server/relays/hiProxy/muxMode", "muxMode=1&muxRate=3000000") == \
            (200, "OK: ES relays have no mux mode; ignored")
        assert host.curl("PUT", "/server/relays/other/muxMode", "muxMode=1&muxRate=3000000") == \
            (404, "Failed SetMuxMode, session not found")
        assert host.curl("PUT", "/server/relays/hiProxy", "state=start") == (200, "OK")
        assert host.curl("PUT", "/server/relays/hiProxy", "state=start") == \
            (500, "Failed StartRelay, wrong relay state")
        wait_until(lambda: host.curl("GET", "/server/relays/hiProxy")[1] == "RELAY_STATE_STREAMING", timeout=20,
                   what="the relay to stream")
        url = "rtsp://127.0.0.1:%d/hiProxy" % RTSP_PORT
        assert rtsp_codecs(url) == ["aac", "h264"]
        (video, audio), said = openrtsp_es_sizes(url, tmp_path, "es-")
        assert video > 10000 and audio > 1000, said

        # A client that plays while the source goes gets the end of its stream.
        player = subprocess.Popen(["openRTSP", "-t", "-d", "60", "-F", "lost-", url], cwd=tmp_path,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(2)
        assert codec.control("disable hiProxy")
        wait_until(lambda: "EVENT ERROR, STOPPING RELAY 0" in host.log(), timeout=30, what="the loss to be noticed")
        lost = host.log().count("RTSP CONNECT: %s FAILED" % codec.url("hiProxy"))
        wait_until(lambda: host.log().count("RTSP CONNECT: %s FAILED" % codec.url("hiProxy")) >= lost + 2, timeout=30,
                   what="two retries")
        player.wait(timeout=30)
        # The firmware's stop of a relay its failure already stopped is done.
        assert host.curl("PUT", "/server/relays/hiProxy", "state=stop") == (200, "OK: already stopped")
        assert codec.control("enable hiProxy")
        wait_until(lambda: host.curl("GET", "/server/relays/hiProxy")[1] == "RELAY_STATE_STREAMING", timeout=30,
                   what="the relay back")
        assert rtsp_codecs(url) == ["aac", "h264"]

        assert host.curl("DELETE", "/server/relays/hiProxy") == (200, "OK")
        assert host.curl("DELETE", "/server/relays/hiProxy") == (404, "Failed RemoveRelay, session not found")
        assert host.curl("DELETE", "/server", timeout=60) == (200, "OK")
        assert rtsp_codecs(url) == []
    finally:
        assert host.stop() == 0
    assert "flowhost: mode es" in host.log()
