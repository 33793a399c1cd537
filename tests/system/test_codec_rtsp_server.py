"""The codec processor's RTSP server stand-in (codec-rtsp-server) against
openRTSP and ffprobe: what it describes, that it streams the fixtures live
(at the media rate, from their start, byte for byte), its video with
B-frames (ffmpeg decodes it to the fixture's pictures in order and spacing;
parameter sets in the SDP only), and its control seam."""
import socket
import subprocess
import time

import pytest

from conftest import CodecRtspServer, wait_until
import videocheck

RECEIVE_SECONDS = 2


def open_rtsp(url, directory, prefix, seconds, tcp=False):
    """openRTSP receiving `url` for `seconds` into files <prefix>*; started, not waited for."""
    command = ["openRTSP", "-d", str(seconds), "-F", prefix] + (["-t"] if tcp else []) + [url]
    return subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def describe(server, name):
    """The status code of a DESCRIBE of the stream `name`, and the description."""
    with socket.create_connection((server.address, server.port), timeout=5) as s:
        s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
                   % server.url(name)).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += s.recv(4096)
        head, _, body = answer.partition(b"\r\n\r\n")
        length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")]
        while length and len(body) < length[0]:
            body += s.recv(4096)
        return int(head.split()[1]), body.decode()


def finish(process, timeout=30):
    _, log = process.communicate(timeout=timeout)
    return log


def swap_words(data):
    swapped = bytearray(data)
    swapped[0::2], swapped[1::2] = data[1::2], data[0::2]
    return bytes(swapped)


def raw_aac(adts):
    """The raw frames of an ADTS stream, concatenated."""
    out, at = bytearray(), 0
    while at + 7 <= len(adts):
        length = ((adts[at + 3] & 3) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5)
        header = 7 if adts[at + 1] & 1 else 9
        out += adts[at + header:at + length]
        at += length
    return bytes(out)


def video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True).stdout.strip()
    codec, width, height, frames = out.split(",")
    assert (codec, width, height) == ("h264", "320", "240")
    return int(frames)


# audio kind, openRTSP's file name of the audio, the bytes it must hold (a
# prefix of; openRTSP writes AAC as ADTS), the bytes one second of it takes
AUDIO = {
    "aac": ("audio-MPEG4-GENERIC-2", lambda m: raw_aac((m / "aac.aac").read_bytes()), 16000),
    "mpa": ("audio-MPA-2", lambda m: (m / "mp2.mp2").read_bytes(), 24000),
    "ac3": ("audio-AC3-2", lambda m: (m / "ac3-stereo.ac3").read_bytes(), 24000),
    "l16": ("audio-L16-2", lambda m: swap_words((m / "ac3-stereo.spdif").read_bytes()), 192000),
}


@pytest.mark.parametrize("hi, lo, tcp", [("aac", "mpa", False), ("ac3", "l16", True)])
def test_streams_h264_and_the_chosen_audio_live_from_the_fixtures(media, tmp_path, hi, lo, tcp):
    server = CodecRtspServer(media, audio=hi, lo_audio=lo)
    try:
        clients = {name: open_rtsp(server.url(name), tmp_path, name, RECEIVE_SECONDS, tcp)
                   for name in ("hiProxy", "loProxy")}
        logs = {name: finish(client) for name, client in clients.items()}
    finally:
        assert server.stop() == 0
    for name, audio in (("hiProxy", hi), ("loProxy", lo)):
        log = logs[name]
        file_name, source, per_second = AUDIO[audio]
        # Video first, then the one audio stream.
        assert log.index('"video/H264" subsession') < log.index('"audio/' + file_name.split("-", 1)[1].rsplit("-", 1)[0])
        assert "RTCP \"BYE\"" not in log
        # 25 frames/s, live: about RECEIVE_SECONDS of it, not the fixture many times over.
        frames = video_frames(tmp_path / (name + "video-H264-1"))
        assert 25 * RECEIVE_SECONDS // 2 <= frames <= 25 * (RECEIVE_SECONDS + 1), log
        received = (tmp_path / (name + file_name)).read_bytes()
        if audio == "aac":
            received = raw_aac(received)
        expected = source(media)
        assert per_second * RECEIVE_SECONDS // 2 <= len(received) <= per_second * (RECEIVE_SECONDS + 1)
        assert received == expected[:len(received)], "%s: %s differs from its fixture" % (name, file_name)


@pytest.mark.parametrize("video", ["bframes", "opengop", "intrarefresh"])
def test_bframes_video_sends_the_pictures_in_decode_order_with_their_times_and_the_sets_in_the_sdp_only(
        media, tmp_path, video):
    """libx264's B-frames, and its open GOP and periodic intra refresh (no
    IDR picture after the first)."""
    server = CodecRtspServer(media, video=video)
    try:
        status, sdp = describe(server, "hiProxy")
        assert status == 200 and "sprop-parameter-sets=" in sdp, sdp
        # ffmpeg is the stream's first client: it gets the fixture from its start.
        errors, pictures = videocheck.decoded(server.url("hiProxy"), ["-rtsp_transport", "tcp", "-t", "3"])
        log = finish(open_rtsp(server.url("loProxy"), tmp_path, "sets", RECEIVE_SECONDS))
    finally:
        assert server.stop() == 0
    problems, start, count = videocheck.compare_pictures(videocheck.frame_hashes(media / ("h264-%s.mkv" % video)),
                                                         pictures)
    assert not errors and not problems and start == 0 and count >= 50, (errors, problems, start, count)
    # openRTSP's file starts with the SDP's parameter sets; the stream adds none.
    types = videocheck.nal_types((tmp_path / "setsvideo-H264-1").read_bytes())
    assert (types.count(5) >= 2 if video == "bframes" else types.count(5) == 1) and types.count(7) == 1 \
        and types.count(8) == 1, log


def test_control_seam_turns_streams_off_and_on_and_pauses_them(media, tmp_path):
    server = CodecRtspServer(media, audio="ac3")
    try:
        # Off: the running client gets RTCP BYE and the session is gone.
        client = open_rtsp(server.url("hiProxy"), tmp_path, "off", 20)
        time.sleep(1)
        assert server.control("disable hiProxy")
        log = finish(client, timeout=10)
        assert 'Received RTCP "BYE" on "video/H264"' in log and 'Received RTCP "BYE" on "audio/AC3"' in log, log
        wait_until(lambda: describe(server, "hiProxy")[0] == 404, timeout=5, what="hiProxy to go")
        assert describe(server, "loProxy")[0] == 200
        assert server.control("enable hiProxy")
        status, sdp = describe(server, "hiProxy")
        assert status == 200 and sdp.index("m=video") < sdp.index("m=audio") and "a=rtpmap:97 AC3/48000" in sdp

        # Paused: described and set up, nothing sent until resumed.
        assert server.control("pause loProxy")
        log = finish(open_rtsp(server.url("loProxy"), tmp_path, "paused", 1))
        assert (tmp_path / "pausedaudio-AC3-2").stat().st_size == 0, log
        assert server.control("resume loProxy")
        finish(open_rtsp(server.url("loProxy"), tmp_path, "resumed", 1))
        assert (tmp_path / "resumedaudio-AC3-2").stat().st_size > 0

        assert not server.control("disable midProxy")
    finally:
        assert server.stop() == 0


def test_once_plays_the_fixtures_whole_then_ends_with_bye(media, tmp_path):
    server = CodecRtspServer(media, audio="mpa", once=True)
    try:
        log = finish(open_rtsp(server.url("loProxy"), tmp_path, "once", 30), timeout=20)
    finally:
        assert server.stop() == 0
    assert 'Received RTCP "BYE" on "video/H264"' in log and 'Received RTCP "BYE" on "audio/MPA"' in log, log
    # Whole, but for the last packet (two frames), which openRTSP may take
    # after the BYE that ends its file.
    received, source = (tmp_path / "onceaudio-MPA-2").read_bytes(), (media / "mp2.mp2").read_bytes()
    assert received == source[:len(received)] and len(received) >= len(source) - 2 * 576
    assert video_frames(tmp_path / "oncevideo-H264-1") == 100 # 4 s at 25 pictures/s
