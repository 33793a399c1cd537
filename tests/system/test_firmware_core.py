"""qrd6294-firmware as a whole: start-up stages, the pcode link (TCP 5113)
spoken as the codec, the codec status forwarder (TCP 9009), bad
configurations and shutdown. Each test runs its own firmware in its own
card root; "codec" is 127.0.0.2 (the card root's /etc/hosts)."""
import pathlib
import signal
import socket
import struct
import subprocess

import pytest

from conftest import (BIN, FirmwareProcess, closed_by_firmware, configuration, connect, end_card,
                      install_configuration, kill_showing_log, recv_exact, run_card, stop_card)

CODEC = "127.0.0.2"
LINK_PORT = 5113
FORWARDER_PORT = 9009


class Firmware(FirmwareProcess):
    def __init__(self, root, config, scale="10"):
        install_configuration(root, config)
        super().__init__(root, scale)


@pytest.fixture
def firmware(card_root):
    started = []

    def start(config=configuration(), scale="10"):
        fw = Firmware(card_root, config, scale)
        started.append(fw)
        return fw

    yield start
    for fw in started:
        kill_showing_log(fw)


def refused(port):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


def quiet(s, seconds=0.5):
    """True when nothing arrives for a while."""
    s.settimeout(seconds)
    try:
        s.recv(1)
        return False
    except socket.timeout:
        return True
    finally:
        s.settimeout(5)


def publication(memory, size=384):
    """What the codec sends on connecting: size word, one whole chunk, burst end."""
    return struct.pack(">I", size) + struct.pack(">II", len(memory), 0) + memory + struct.pack(">II", 0, 0)


def frame(memory):
    return b"FACK\x01\x80" + memory


def test_links_accept_with_every_service_enabled_and_carry_the_codec_status(firmware):
    fw = firmware()
    status = connect(FORWARDER_PORT)
    fw.wait_log("pcode link: listening on TCP port 5113")
    # The codec side's own client, publishing once: bytes 0-1 count the
    # publications, byte i is i mod 256 after them.
    client = subprocess.run([str(BIN / "codec-link-client"), "-n", "1", "-i", "100", "-t", "1"],
                            capture_output=True, text=True, timeout=30)
    assert client.returncode == 0, client.stdout + client.stderr
    assert client.stdout.count("closed") <= 1, client.stdout  # at most one line for one normal end
    expected = b"\x00\x01" + bytes(i % 256 for i in range(2, 384))
    assert recv_exact(status, 390) == frame(expected)
    assert quiet(status)
    # Each thread carries the name of its service, device or task (15 characters).
    tasks = pathlib.Path("/proc/%d/task" % fw.process.pid)
    names = [(task / "comm").read_text().strip() for task in tasks.iterdir()]
    for name in ("qrd6294-firmwar", "debuger", "pcodeServer", "pcodeServerRx", "halvexTx",
                 "MoniWatchDogMG1", "MonitWatchDogSM", "platfCodecMonit", "timeRefresh"):
        assert name in names, " ".join(sorted(names))
    assert names.count("qrd6294-firmwar") == 1, names
    assert fw.stop() == 0
    log = fw.log()
    assert "pcode link: client 127.0.0.2 connected" in log
    assert log.count("codec control: codec disconnected") == 1
    # Missing build files read as empty, and the start-up says nothing of them.
    assert "/etc/buildnumber" not in log and "/etc/buildid" not in log, log
    assert log.index("firmware: stopping") < log.index("firmware: stopped")


@pytest.mark.parametrize("postpone, started_line", [
    ("-1", "service platformCodecMonitor: not started (postponeStartup -1)"),
    ("150", "service platformCodecMonitor: started at stage 99"),
], ids=["never", "over-99"])
def test_a_service_starts_at_its_stage(firmware, postpone, started_line):
    fw = firmware(configuration({"platformCodecMonitor": "<enable>1</enable><postponeStartup>%s</postponeStartup>"
                                 % postpone}))
    fw.wait_log("firmware: running")
    assert started_line in fw.log()
    assert "service pcodeServer: started at stage 0" in fw.log()
    connect(LINK_PORT, CODEC).close()
    if postpone == "-1":
        assert refused(FORWARDER_PORT)
    else:
        connect(FORWARDER_PORT).close()
    assert fw.stop() == 0


def test_forwarder_serves_one_client_at_a_time(firmware):
    fw = firmware()
    first = connect(FORWARDER_PORT)
    second = connect(FORWARDER_PORT)  # waits in the listen backlog
    codec = connect(LINK_PORT, CODEC)
    memory = bytes(range(256)) + bytes(128)
    codec.sendall(publication(memory))
    assert recv_exact(first, 390) == frame(memory)
    assert quiet(first)
    assert quiet(second)
    first.close()
    codec.sendall(struct.pack(">II", 4, 0) + b"\x01\x02\x03\x04" + struct.pack(">II", 0, 0))
    assert recv_exact(second, 390) == frame(b"\x01\x02\x03\x04" + memory[4:])
    assert fw.stop() == 0


@pytest.mark.parametrize("name, sent, log_line", [
    pytest.param("size above 384", struct.pack(">I", 385), "announced size 385 above the maximum 384", id="size-385"),
    pytest.param("chunk past 384", struct.pack(">III", 384, 4, 382),
                 "chunk of 4 bytes at offset 382 ends past the maximum 384", id="chunk-end-386"),
    pytest.param("text instead of a size word", b"GET / HTTP/1.0\r\n\r\n", "above the maximum 384", id="text"),
])
def test_link_drops_a_codec_that_breaks_the_framing(firmware, name, sent, log_line):
    fw = firmware()
    status = connect(FORWARDER_PORT)
    bad = connect(LINK_PORT, CODEC)
    bad.sendall(sent)
    assert closed_by_firmware(bad), name
    bad.close()
    fw.wait_log("pcode link: client 127.0.0.2 gone")
    assert log_line in fw.log()
    assert "codec disconnected" not in fw.log()  # it never published: it was never the connected codec
    assert quiet(status)
    # The firmware goes on and takes the next codec connection whole.
    good = connect(LINK_PORT, CODEC)
    memory = bytes([7]) * 384
    good.sendall(publication(memory))
    assert recv_exact(status, 390) == frame(memory)
    assert fw.stop() == 0


def test_link_survives_a_codec_that_vanishes_inside_a_chunk(firmware):
    fw = firmware()
    status = connect(FORWARDER_PORT)
    codec = connect(LINK_PORT, CODEC)
    codec.sendall(publication(bytes([1]) * 384)[:100])
    codec.close()
    fw.wait_log("closed in the middle of a chunk of 384 bytes at offset 0")
    codec = connect(LINK_PORT, CODEC)
    codec.sendall(publication(bytes([2]) * 384))
    assert recv_exact(status, 390) == frame(bytes([2]) * 384)
    assert fw.stop() == 0


def test_link_refuses_a_peer_that_is_not_the_codec(firmware):
    fw = firmware()
    stranger = connect(LINK_PORT, "127.0.0.1")
    assert closed_by_firmware(stranger)
    fw.wait_log("pcode link: refused client 127.0.0.1 (expected codec at 127.0.0.2)")
    assert "pcode link: client 127.0.0.1 connected" not in fw.log()
    assert fw.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stop_signal_pauses_and_stops_every_service(firmware, sig):
    fw = firmware()
    fw.wait_log("firmware: running")
    codec = connect(LINK_PORT, CODEC)
    assert fw.stop(sig) == 0
    assert closed_by_firmware(codec)
    log = fw.log()
    assert log.index("firmware: stopping") < log.index("pcode link: client dropped (service stopping)") \
        < log.index("firmware: stopped")


def test_stop_signal_during_the_staged_start_is_not_lost(firmware):
    # One service postponed to stage 99: the staged start lasts about 5 s.
    fw = firmware(configuration({"halvex": "<enable>1</enable><postponeStartup>150</postponeStartup>"}), scale="2")
    fw.wait_log("service platformCodecMonitor: started at stage 0")
    fw.process.send_signal(signal.SIGTERM)
    assert fw.process.wait(timeout=30) == 0
    log = fw.log()
    assert "service halvex: started at stage 99" in log
    assert "firmware: stopped" in log


@pytest.mark.parametrize("config, log_line", [
    pytest.param("<configuration><service><name>pcodeServer</name>",
                 "configuration.xml is not well-formed XML (line 1:", id="malformed"),
    pytest.param(configuration().replace("configuration>", "config>"),
                 "root element is <config>, expected <configuration>", id="wrong-root"),
    pytest.param(None, "configuration.xml (No such file or directory); every key keeps its default 0", id="missing"),
])
def test_unusable_configuration_is_reported_and_no_service_is_enabled(firmware, config, log_line):
    fw = firmware(config)
    fw.wait_log("firmware: running")
    assert log_line in fw.log()
    assert "enabled" not in fw.log()
    assert refused(LINK_PORT)
    assert fw.stop() == 0


def test_bad_items_are_reported_and_the_rest_applies(firmware):
    fw = firmware(configuration({
        "platformCodecMonitor": "<enable>yes</enable><postponeStartup>0</postponeStartup>",
        "pcodeServer": "<enable>1</enable><postponeStartup>0</postponeStartup><colour>blue</colour>",
    }))
    fw.wait_log("firmware: running")
    log = fw.log()
    assert 'service.platformCodecMonitor.enable: value "yes" is not a decimal number, taken as 0' in log
    assert "unknown key service.pcodeServer.colour" in log
    connect(LINK_PORT, CODEC).close()
    assert refused(FORWARDER_PORT)
    assert fw.stop() == 0


def test_simulated_card_runs_the_repository_configuration_and_stops_on_ctrl_c(card_root):
    card = run_card(card_root, scale=None)
    try:
        connect(FORWARDER_PORT, timeout=60).close()
        connect(LINK_PORT, CODEC).close()
        output = stop_card(card, timeout=30)
    finally:
        end_card(card)
    for name in ("pcodeProcessor", "pcodeServer", "platformCodecMonitor"):
        assert "service %s: enabled" % name in output
    assert "card: stopping" in output
    assert "firmware: stopped" in output
