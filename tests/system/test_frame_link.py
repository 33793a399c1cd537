"""The frame link of qrd6294-firmware over TCP 5100 (USE_NETWORK), spoken by
an independent frame controller written from the frame layout: identity,
answers and NAK codes, link state and time, fragmentation, settings backup
and restore, persistence, environment writes, reboots, the diagnostic
snapshot and bad input. Each test runs its own card in its own root."""
import io
import os
import random
import re
import struct
import subprocess
import tarfile
import time

import pytest

from conftest import BIN, frame_console, kill_showing_log, patience, run_card, stop_card, wait_listening, wait_until
from framepeer import ACK, CARD_ID, CONTROLLER, IDENTITY, NOTIFY, SLOT, Card, frame

# The factory parameter block, offsets 0 to 104.
FACTORY = bytes.fromhex(
    "01 03 00 00 00 00 00 3F 5A 99 99 00 00 00 02 00"
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 02"
    "03 04 05 00 00 05 03 00 03 00 07 00 01 00 0C 00"
    "01 00 05 05 05 05 05 05 00 03 01 02 01 02 02 00"
    "00 3C 3C 00 01 00 00 06 00 00 00 00 00 00 00 00"
    "00 00 00 00 08 88 08 89 00")
assert len(FACTORY) == 105


@pytest.fixture
def card(card_root):
    started = []

    def start(**kw):
        c = Card(card_root, **kw).start()
        started.append(c)
        return c

    yield start
    for c in started:
        kill_showing_log(c)


@pytest.mark.parametrize("lines, identity_bytes", [
    ("1", bytes.fromhex("0094006D0462") + b"QRD-6294\x00"),
    ("0", bytes.fromhex("009F00760462") + b"QRD-6394\x00"),
], ids=["QRD-6294", "QRD-6394"])
def test_identity_on_connect_and_status_get(card, lines, identity_bytes):
    c = card(variant_lines=lines)
    peer = c.connect()
    identity = peer.next()
    # Type, id, version 1.3.2 packed as 0x0462, the model, 0; from 0 (no address yet) to 21.
    body = bytes([0x02, 21, 0, 17, 0, 19]) + identity_bytes
    assert identity.raw == body + bytes([sum(body) % 256])

    # Card status: rear 0 is of class 3 (unsupported). Until the first alarm
    # pass the LED colour is 0; then the unsupported rear (alarm 2, severity 3
    # in the factory block) makes it 3.
    seen = []
    deadline = time.monotonic() + patience(10)
    while not seen or (seen[-1] != b"\x1b" and time.monotonic() < deadline):
        peer.send(8)
        ack = peer.next()
        assert (ack.command, ack.destination, ack.source, ack.payload) == (ACK, CONTROLLER, SLOT, b"")
        status = peer.next()
        assert (status.command, status.destination, status.source) == (9, CONTROLLER, SLOT)
        seen.append(status.payload)
        time.sleep(0.1)
    assert set(seen) <= {b"\x03", b"\x1b"} and seen[-1] == b"\x1b", seen


def test_checksum_unknown_command_and_echo(card):
    c = card()
    peer = c.connect()
    peer.next()
    good = frame(SLOT, 16)
    peer.write(good[:-1] + bytes([(good[-1] + 1) % 256]))
    assert peer.answer() == ("NAK", 0)
    assert peer.quiet()
    assert peer.command(4116) == ("NAK", 2)
    peer.send(2)
    echo = peer.next()
    assert (echo.command, echo.destination, echo.payload) == (2, CONTROLLER, b"")
    assert peer.quiet()
    # Every NAK is logged with its code, the command and why.
    log = c.log()
    assert "frame link: NAK 0 to 21 for command 16: checksum error" in log
    assert "frame link: NAK 2 to 21 for command 4116: unknown id" in log


@pytest.mark.parametrize("disabled", [None, "TRUE"], ids=["time-updates", "DISABLE_TIME_UPDATE"])
def test_link_state_3_asks_the_controller_for_the_time(card, disabled):
    c = card(env={"DISABLE_TIME_UPDATE": disabled} if disabled else {})
    peer = c.connect()
    peer.next()
    assert peer.command(12, b"\x03") == ("ACK", None)
    # Notifications of the card's own state may come first; without time
    # updates, a second of quiet says no request comes.
    request = peer.expect(301, 1.0 if disabled else 10.0)
    if disabled:
        assert request is None
    else:
        assert (request.command, request.destination, request.payload) == (301, CONTROLLER, b"")
    # The controller's answer sets the card's clock (a simulated card keeps it in a file).
    assert peer.command(302, struct.pack(">I", 1700000000)) == ("ACK", None)
    peer.command(16)
    assert (c.root / "var/run/clock").read_text().strip() == "1700000000"


def test_a_58_byte_reply_travels_as_57_and_1(card, card_root):
    presets = card_root / "usr/local/zq4/presets"
    presets.mkdir(parents=True)
    (presets / "user1").write_bytes(FACTORY[:57])
    c = card()
    peer = c.connect()
    peer.next()
    assert peer.command(4405, b"\x00") == ("ACK", None)
    first, second = peer.next(), peer.next()
    assert (first.command, first.more, len(first.payload)) == (4406, True, 57)
    assert (second.command, second.more, len(second.payload)) == (4406, False, 1)
    assert first.payload + second.payload == b"\x00" + FACTORY[:57]


def restore_payload(block, card_id=CARD_ID):
    return struct.pack(">H", card_id) + block


def test_backup_and_restore_of_the_block_across_two_fragments(card):
    c = card()
    peer = c.connect()
    peer.next()
    assert peer.command(20) == ("ACK", None)
    first, second = peer.next(), peer.next()
    assert (first.command, first.more, len(first.payload)) == (21, True, 57)
    assert (second.command, second.more, len(second.payload)) == (21, False, 48)
    assert first.payload + second.payload == FACTORY

    changed = bytearray(FACTORY)
    changed[7:15] = bytes([0xFF] * 8)  # alarm levels
    changed[39] = 1                    # reclocker bypass
    assert peer.send_fragmented(22, restore_payload(bytes(changed))) == [("ACK", None), ("ACK", None)]
    assert peer.command(4128) == ("ACK", None)
    assert peer.expect(4129).payload == bytes([0xFF] * 8)
    assert peer.command(4628) == ("ACK", None)
    assert peer.expect(4629).payload == b"\x01\x00"


@pytest.mark.parametrize("between, answer", [
    pytest.param(frame(SLOT, ACK), None, id="controller-ack"),
    pytest.param(frame(SLOT, 4407, bytes(57), more=True), None, id="fragment-of-another-command-ignored"),
    pytest.param(frame(SLOT, 4116), ("NAK", 2), id="unknown-command-refused"),
])
def test_a_restore_survives_what_comes_between_its_fragments(card, between, answer):
    c = card(scale="2")  # the 3 s reassembly limit is 1.5 s here
    peer = c.connect()
    peer.next()
    assert peer.command(12, b"\x03") == ("ACK", None)
    changed = bytearray(FACTORY)
    changed[7:15] = bytes([0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77])
    payload = restore_payload(bytes(changed))
    peer.send(22, payload[:57], more=True)
    assert peer.answer() == ("ACK", None)
    peer.write(between)
    if answer is None:
        assert peer.expect_any((ACK, 1), timeout=0.5) is None
    else:
        assert peer.answer() == answer
    peer.send(22, payload[57:])
    # The last fragment is acknowledged before the restored block is announced.
    first = peer.expect_any((ACK, 1, 4129))
    assert (first.command, first.payload) == (ACK, b"")
    assert peer.expect(4129).payload == changed[7:15]
    assert levels(peer) == changed[7:15]


def test_preset_writes_are_repaired_and_reads_stop_at_the_block(card, card_root):
    presets = card_root / "usr/local/zq4/presets"
    presets.mkdir(parents=True)
    (presets / "user2").write_bytes(FACTORY + bytes(range(256)) * 4096)  # 1 MiB past the block
    c = card()
    peer = c.connect()
    peer.next()
    assert peer.command(4405, b"\x01") == ("ACK", None)
    assert peer.message(4406) == b"\x01" + FACTORY
    # Out of their rules: byte 2 (must be 0) and the high digit of byte 101
    # (0-9); byte 8 has no rule. Written repaired, as a restore would be.
    block = bytearray(FACTORY)
    block[2], block[8], block[101] = 5, 0x42, 0xA3
    repaired = bytearray(FACTORY)
    repaired[8], repaired[101] = 0x42, 0x83
    for preset in (0, 255):
        assert peer.send_fragmented(4407, bytes([preset]) + block) == [("ACK", None), ("ACK", None)]
        assert peer.command(4405, bytes([preset])) == ("ACK", None)
        assert peer.message(4406) == bytes([preset]) + repaired
    assert (presets / "user1").read_bytes() == repaired
    assert "card: preset user1: 2 byte(s) out of their rules" in c.log()


def levels(peer):
    assert peer.command(4128) == ("ACK", None)
    return peer.expect(4129).payload


def test_restore_for_another_card_or_interrupted_is_refused_and_applies_nothing(card):
    c = card(scale="10")
    peer = c.connect()
    peer.next()
    before = levels(peer)
    block = bytes([0x01, 0x03, 0x00] + [0x77] * 102)
    # Another card's id: NAK 5, in one frame or on the first fragment.
    assert peer.command(22, restore_payload(block[:40], 0x76)) == ("NAK", 5)
    assert peer.send_fragmented(22, restore_payload(block, 0x76)) == [("NAK", 5), ("NAK", 5)]
    # The right id, but another command between the fragments.
    payload = restore_payload(block)
    peer.send(22, payload[:57], more=True)
    assert peer.answer() == ("ACK", None)
    assert peer.command(16) == ("ACK", None)
    peer.expect(17)
    peer.send(22, payload[57:])
    assert peer.answer() == ("NAK", 5)
    # The right id, but the rest comes too late (3 s, scaled).
    peer.send(22, payload[:57], more=True)
    assert peer.answer() == ("ACK", None)
    time.sleep(0.6)
    peer.send(22, payload[57:])
    assert peer.answer() == ("NAK", 5)
    assert levels(peer) == before


# The link has no sequence numbers: a controller that missed the card's ACK
# sends the same frame again. A restore is the card id and the block, two
# frames; the block here changes the alarm levels.
RESTORED = FACTORY[:7] + bytes([0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77]) + FACTORY[15:]
FIRST = (restore_payload(RESTORED)[:57], True)
LAST = (restore_payload(RESTORED)[57:], False)
UNFINISHED = (restore_payload(FACTORY[:7] + bytes([0x3F, 0x12] * 4) + FACTORY[15:])[:57], True)
LONGER = restore_payload(RESTORED + bytes(15))


@pytest.mark.parametrize("fragments, answers, applied", [
    pytest.param([FIRST, FIRST, LAST], [("ACK", None)] * 3, True, id="first-fragment-twice"),
    pytest.param([UNFINISHED, FIRST, LAST], [("ACK", None)] * 3, True, id="after-a-restore-that-never-ended"),
    # The block's bytes 55-56 (0, 3) are no card id.
    pytest.param([FIRST, LAST, LAST], [("ACK", None), ("ACK", None), ("NAK", 5)], True, id="last-fragment-twice"),
    pytest.param([(LONGER[:57], True), (LONGER[57:114], True), (LONGER[114:], False)],
                 [("ACK", None), ("NAK", 5), ("NAK", 5)], False, id="more-than-a-block"),
])
def test_a_restore_sent_again_in_part_is_applied_or_refused_never_acknowledged_and_dropped(
        card, fragments, answers, applied):
    c = card(scale="1")  # the 3 s reassembly limit as it is
    peer = c.connect()
    peer.next()
    got = []
    for payload, more in fragments:
        peer.send(22, payload, more=more)
        got.append(peer.answer())
    assert levels(peer) == (RESTORED if applied else FACTORY)[7:15]
    assert got == answers


@pytest.mark.parametrize("order, answers, written", [
    pytest.param([0, 1, 1], [("ACK", None), ("ACK", None), ("NAK", 2)], True, id="last-fragment-twice"),
    pytest.param([0, 0, 1], [("ACK", None), ("ACK", None), ("NAK", 2)], False, id="first-fragment-twice"),
])
def test_a_preset_write_sent_again_in_part_changes_no_other_preset(card, card_root, order, answers, written):
    c = card(scale="1")
    peer = c.connect()
    peer.next()
    # The last fragment alone starts with byte 56 of the block (3), which
    # read as a preset number is user4.
    message = b"\x00" + RESTORED
    fragments = [(message[:57], True), (message[57:], False)]
    got = []
    for index in order:
        peer.send(4407, fragments[index][0], more=fragments[index][1])
        got.append(peer.answer())
    presets = card_root / "usr/local/zq4/presets"
    stored = [(presets / ("user%d" % n)).read_bytes() for n in range(1, 6)]
    assert stored == [RESTORED if written else FACTORY] + [FACTORY] * 4
    assert peer.command(4405, b"\xFF") == ("ACK", None)
    assert peer.message(4406) == b"\xFF" + FACTORY
    assert got == answers


# What the card sends back to each command of a well-formed session in link
# state 0 (answers and replies only), frame by frame, in hexadecimal.
WELL_FORMED = [
    (22, restore_payload(FACTORY[:8] + b"\x42" + FACTORY[9:])),
    (4407, b"\x01" + FACTORY[:8] + b"\x42" + FACTORY[9:]),
    (4407, b"\xFF" + RESTORED),
    (4405, b"\x01"),
    (20, b""),
    (4914, bytes([239, 1, 2, 3, 0x17, 0x70, 239, 1, 2, 4, 0x17, 0x72, 0x06])),
    (4912, b""),
    (70, bytes([10, 0, 0, 9, 255, 255, 0, 0, 10, 0, 0, 1])),
    (68, b""),
    (4405, b"\x07"),
]
GOLDEN = [
    (22, ["02150702000020", "02150702000020"]),
    (4407, ["02150702000020", "02150702000020"]),
    (4407, ["02150702000020", "02150702000020"]),
    (4405, [
        "02150702000020",
        "0215077b113601010300000000003f4299990000000200000000000000000000000000000000000000000000000000000000"
        "00000001020304050000050300b1",
        "0215073311360300070001000c0001000505050505050003010201020200003c3c0001000006000000000000000000000000"
        "088808890079",
    ]),
    (20, [
        "02150702000020",
        "0215077b001501030000000000ff112233445566770000000000000000000000000000000000000000000000000000000000"
        "00000102030405000005030003a7",
        "02150732001500070001000c0001000505050505050003010201020200003c3c000100000600000000000000000000000008"
        "8808890043",
    ]),
    (4914, ["02150702000020"]),
    (4912, ["02150702000020", "0215070f1331ef0102031770ef01020417720672"]),
    (70, ["02150702000020"]),
    (68, ["02150702000020", "021507150045010a000009ffff00000a0000010200006294018e"]),
    (4405, ["0215070300010224"]),
]


def test_answers_to_well_formed_traffic_keep_their_bytes(card):
    c = card()
    peer = c.connect()
    peer.next()
    transcript = []
    for command, payload in WELL_FORMED:
        frames = []
        for offset in range(0, max(len(payload), 1), 57):
            peer.send(command, payload[offset:offset + 57], more=offset + 57 < len(payload))
            frames.append(peer.expect_any((ACK, 1)))
        # Everything queued for the command comes before the probe's reply;
        # the probe's ACK, sent last, is the last ACK.
        peer.send(16)
        while True:
            f = peer.next()
            assert f is not None
            if f.command == 17:
                break
            frames.append(f)
        last_ack = max(i for i, f in enumerate(frames) if f.command == ACK)
        del frames[last_ack]
        transcript.append((command, [f.raw.hex() for f in frames]))
    assert transcript == GOLDEN


def test_a_set_reaches_current_survives_a_restart_and_is_published(card):
    c = card()
    peer = c.connect()
    peer.next()
    assert peer.command(12, b"\x03") == ("ACK", None)
    assert peer.command(4630, b"\x01\x00") == ("ACK", None)
    notification = peer.expect(4629)
    assert (notification.destination, notification.payload) == (NOTIFY, b"\x01\x00")
    # About 10 s (scaled) after the change the block is written and pushed to the controller.
    pushed = peer.message(21, timeout=10)
    assert pushed[39] == 1 and len(pushed) == 105
    assert c.current_block()[39] == 1
    c.kill()  # no orderly shutdown: the block is on disk already

    c2 = card()
    peer = c2.connect()
    peer.next()
    assert peer.command(4628) == ("ACK", None)
    assert peer.expect(4629).payload == b"\x01\x00"


def test_a_stream_of_changes_still_reaches_the_disk_before_a_power_cut(card):
    c = card(scale="10")
    peer = c.connect()
    peer.next()
    # A change every 5 s (0.5 s here) keeps restarting the 10 s wait; the
    # block is written at the latest 30 s after the first unsaved change.
    sent = []
    for value in range(1, 9):
        assert peer.command(4130, bytes([0x3F, value, 0x99, 0x99])) == ("ACK", None)
        sent.append(value)
        time.sleep(0.5)
    c.kill()  # kill -9: no orderly shutdown, only what the flush wrote
    stored = c.current_block()
    assert stored[8] in sent[4:], stored[8]
    assert stored[:8] + stored[9:] == FACTORY[:8] + FACTORY[9:]


CHANGED = FACTORY[:8] + b"\x42" + FACTORY[9:]  # byte 8: an alarm level, no rule


@pytest.mark.parametrize("current, kept", [
    pytest.param(CHANGED[:40], CHANGED, id="current-of-40-bytes"),
    pytest.param(CHANGED + bytes(range(195)), CHANGED + bytes(range(195)), id="current-of-300-bytes"),
])
def test_preset_files_of_the_wrong_size_are_reported_at_start(card, card_root, current, kept):
    presets = card_root / "usr/local/zq4/presets"
    presets.mkdir(parents=True)
    (presets / "current").write_bytes(current)
    (presets / "user1").write_bytes(FACTORY[:50])
    c = card()
    peer = c.connect()
    peer.next()
    root = str(card_root)
    if len(current) < 105:
        c.firmware.wait_log("presets: %s/usr/local/zq4/presets/current holds 40 bytes instead of 105: bytes 40-104 "
                            "taken from the factory block, file written whole" % root)
    else:
        c.firmware.wait_log("presets: %s/usr/local/zq4/presets/current holds 300 bytes: the 195 bytes after the "
                            "105-byte block are kept as they are, unused" % root)
    c.firmware.wait_log("presets: %s/usr/local/zq4/presets/user1 holds 50 bytes instead of 105: completed from the "
                        "factory block in memory only" % root)
    assert c.current_block() == kept
    assert (presets / "user1").read_bytes() == FACTORY[:50]
    # Loading the short preset is refused, and the log names its file.
    assert peer.command(4403, b"\x00") == ("NAK", 2)
    c.firmware.wait_log("presets: preset user1 holds 50 bytes instead of 105, not loaded")


@pytest.mark.parametrize("command, payload", [
    pytest.param(4231, bytes(13), id="downmix-short"),
    pytest.param(4600, b"\x08\x88", id="teletext-short"),
    pytest.param(4600, b"\x0A\x88\x08\x89", id="teletext-magazine-10"),
    pytest.param(4898, bytes([0x57, 0x55, 0x55, 0, 0x13, 0x12, 0x22, 0, 0x3C, 0x3C]), id="encoder-profile-7"),
    pytest.param(4855, b"\x00\x05\x01", id="metadata-line-5"),
    pytest.param(4133, bytes(83), id="report-bits-past-the-block"),
    pytest.param(4175, b"\x05", id="ethcfg-5"),
    pytest.param(4405, b"\x07", id="preset-7"),
    pytest.param(4407, b"\xFF" + FACTORY + b"\x00", id="preset-write-longer-than-the-block"),
    pytest.param(4403, b"\x01", id="preset-load-of-a-short-file"),
    pytest.param(4418, b"bad name", id="hostname-blank"),
    pytest.param(4418, b"ab;rm\x00\x00\x00\x00", id="hostname-semicolon"),
    pytest.param(4418, b"abc", id="hostname-short"),
    pytest.param(302, b"\x01\x02", id="time-short"),
    pytest.param(70, bytes(11), id="network-short"),
    # A block is written whole: one frame holds part of it only.
    pytest.param(4407, b"\xFF" + CHANGED[:56], id="preset-write-of-part-of-a-block"),
    pytest.param(22, restore_payload(CHANGED[:55]), id="restore-of-part-of-a-block"),
    # Values that can only break the card (the stand-in card's are 239.10.10.1:5004,
    # 239.10.10.2:5006 and 192.168.10.62/24 through 192.168.10.1).
    pytest.param(4914, bytes(6) + bytes([239, 10, 10, 2, 0x13, 0x8E]), id="stream-main-0.0.0.0:0"),
    pytest.param(4914, bytes([239, 10, 10, 1, 0x13, 0x8C, 239, 10, 10, 2, 0, 0]), id="stream-proxy-port-0"),
    pytest.param(70, bytes([255, 255, 255, 255, 255, 255, 255, 0, 192, 168, 10, 1]), id="address-255.255.255.255"),
    pytest.param(70, bytes([192, 168, 10, 62, 128, 128, 128, 128, 192, 168, 10, 1]), id="netmask-128.128.128.128"),
    pytest.param(70, bytes([192, 168, 10, 62, 0, 0, 0, 0, 192, 168, 10, 1]), id="netmask-0.0.0.0"),
])
def test_refused_commands_answer_nak_2_and_change_nothing(card, card_root, command, payload):
    presets = card_root / "usr/local/zq4/presets"
    presets.mkdir(parents=True)
    (presets / "user2").write_bytes(FACTORY[:50])
    c = card()
    peer = c.connect()
    peer.next()
    env_before = c.environment()
    assert peer.command(20) == ("ACK", None)
    block_before = peer.message(21)
    answers = peer.send_fragmented(command, payload)
    assert answers[:-1] == [("ACK", None)] * (len(answers) - 1)
    assert answers[-1] == ("NAK", 2)
    assert peer.command(20) == ("ACK", None)
    assert peer.message(21) == block_before
    assert c.environment() == env_before
    assert "frame link: NAK 2 to 21 for command %d: " % command in c.log()


def test_settings_reach_the_boot_loader_environment(card):
    c = card()
    peer = c.connect()
    peer.next()
    stream = bytes([239, 1, 2, 3]) + struct.pack(">H", 6000) + bytes([239, 1, 2, 4]) + struct.pack(">H", 6002)
    assert peer.command(4914, stream + b"\x0E") == ("ACK", None)
    assert peer.command(4418, b"studio-1\x00") == ("ACK", None)
    assert peer.command(4438, b"\x01\x01") == ("ACK", None)
    assert peer.command(4175, b"\x03") == ("ACK", None)
    assert peer.command(70, bytes([10, 0, 0, 9, 255, 255, 0, 0, 10, 0, 0, 1])) == ("ACK", None)
    env = c.environment()
    assert (env["streamhqip"], env["streamhqport"], env["streamlqip"], env["streamlqport"]) == \
        ("239.1.2.3", "6000", "239.1.2.4", "6002")
    assert (env["hostname"], env["updmode"], env["updnoreboot"], env["ethcfg"]) == ("studio-1", "1", "1", "3")
    assert (env["ipaddr"], env["netmask"], env["gatewayip"]) == ("10.0.0.9", "255.255.0.0", "10.0.0.1")
    assert peer.command(4912) == ("ACK", None)
    assert peer.expect(4913).payload == stream + b"\x0E"
    assert peer.command(68) == ("ACK", None)
    assert peer.expect(69).payload[:13] == bytes([1, 10, 0, 0, 9, 255, 255, 0, 0, 10, 0, 0, 1])
    # Eight zero bytes clear the host name: the variable is gone, the parameter all zeros.
    assert peer.command(4418, bytes(8)) == ("ACK", None)
    assert "hostname" not in c.environment()
    assert peer.command(4416) == ("ACK", None)
    assert peer.expect(4417).payload == bytes(9)


@pytest.mark.parametrize("command, payload, recorded", [
    (4904, b"", "init 6"),
    (65440, b"\x01", "sysrestart"),
    (65440, b"", "init 6"),
    (65456, b"", "upgradeUBoot-standalone.sh"),
])
def test_reboots_go_through_the_platform_programs(card, command, payload, recorded):
    c = card()
    peer = c.connect()
    peer.next()
    assert peer.command(command, payload) == ("ACK", None)
    wait_until(lambda: recorded in c.tools_log(), 10, recorded)
    assert c.tools_log().splitlines()[-1].endswith(recorded)
    # The link goes on answering.
    assert peer.command(16) == ("ACK", None)


def test_snapshot_arrives_as_a_real_tar_gz(card):
    c = card()
    peer = c.connect()
    peer.next()
    peer.send(57353)
    assert peer.answer(timeout=30) == ("ACK", None)  # after the snapshot script has run
    blocks = []
    data = b""
    while True:
        f = peer.expect_any((57354, 57355), timeout=10)
        assert f is not None
        if f.command == 57355:
            length = struct.unpack(">I", f.payload)[0]
            break
        assert len(f.payload) <= 57
        data += f.payload[1:]
        if not f.more:
            blocks.append(f.payload[0])
    assert len(data) == length
    assert blocks == [n % 256 for n in range(len(blocks))]
    assert len(blocks) == (length + 999) // 1000
    names = tarfile.open(fileobj=io.BytesIO(data), mode="r:gz").getnames()
    assert "var/log/platform-tools.log" in names
    assert peer.command(16) == ("ACK", None)


def test_the_link_recovers_from_bad_input(card):
    # Real time: the flood below must outrun the 3 s reassembly limit, which
    # the usual time scale makes 0.3 s, less than a loaded machine may take
    # between two fragments.
    c = card(scale="1")
    peer = c.connect()
    peer.next()

    def answers():
        while peer.next(0.3) is not None:  # what the card still had to say
            pass
        peer.send(16)
        return peer.answer() == ("ACK", None) and peer.expect(17) is not None

    # A length beyond 57 payload bytes: NAK 2, never read as a frame.
    peer.write(bytes([0x02, SLOT, CONTROLLER, 0x3F, 0x00, 0x10]))
    assert peer.answer() == ("NAK", 2)
    assert answers()
    # A frame cut short: dropped once its bytes stop coming.
    peer.write(frame(SLOT, 16)[:5])
    time.sleep(1.0)
    assert answers()
    # A message too long for the reassembly: its first fragment and 70 more
    # fill 4053 bytes of the 4096; the 72nd fragment would pass the end and
    # gets NAK 11, and so does every later one, its last included, which
    # ends the reassembly. No part of it starts a message of its own, and a
    # short fragment that would still fit is refused too (the message would
    # go on with a hole).
    results = []
    for _ in range(80):
        peer.send(4407, bytes(57), more=True)
        results.append(peer.answer())
    peer.send(4407, bytes(10), more=True)
    results.append(peer.answer())
    peer.send(4407, bytes(57))
    results.append(peer.answer())
    assert results == [("ACK", None)] * 71 + [("NAK", 11)] * 11
    assert answers()
    # Random bytes (an empty frame closes the connection, as a broken one would).
    rng = random.Random(6294)
    for _ in range(20):
        try:
            peer.write(bytes(rng.randrange(256) for _ in range(200)))
        except OSError:
            break
    time.sleep(0.7)
    if peer.closed or not answers():
        peer = c.connect()
        assert peer.expect(IDENTITY) is not None
        assert answers()
    # A controller that leaves in the middle of a frame; the next one is served.
    peer.write(frame(SLOT, 20)[:4])
    peer.io.close()
    peer = c.connect()
    assert peer.expect(IDENTITY) is not None
    assert answers()
    assert c.process.poll() is None


def test_console_lists_decodes_and_says_who_holds_the_link(card):
    # Unscaled: a controller that spoke keeps the link for 10 s of silence
    # while another client waits.
    c = card(scale="1")
    holder = c.connect()
    holder.ack(holder.next())  # a controller that spoke keeps the link
    out = frame_console("get 4629", wait=1)
    assert out.returncode == 1, out.stdout
    assert ("the card has not introduced itself yet (another client holds the link from 127.0.0.1:%d; "
            "the card serves one controller at a time)" % holder.io.getsockname()[1]) in out.stdout
    holder.io.close()

    out = frame_console("list; get 4629; get 4129; get 7; get 4621; help", wait=5)
    assert out.returncode == 0, out.stdout
    assert "  4629   4628   4630   reclocker bypass" in out.stdout
    assert "  7      13     -      card alarm state" in out.stdout
    assert "4629 = 00 00  reclocker ON" in out.stdout
    assert "4129 = 3f 5a 99 99 00 00 00 02  0 FLASHING RED, 1 FLASHING RED, 2 FLASHING RED, 3 GREEN, 4 RED" in out.stdout
    assert "7 = 00  card alarm off" in out.stdout
    assert "4621 = 01 00 ff 00  electrical no lock, optical no usable optical module" in out.stdout
    assert "list  " in out.stdout
    # Not quiet, it shows what the card sends besides the replies: its
    # introduction once, in words, not again as a raw message.
    out = subprocess.run([str(BIN / "frame-console"), "-w", "5", "-e", "get 4629"], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stdout
    assert out.stdout.startswith("console: card QRD-6"), out.stdout
    assert not re.search(r"^card \w+ 19 ", out.stdout, re.M), out.stdout


def test_console_status_reads_the_firmwares_log_in_a_bounded_time(card, card_root):
    """`status` takes what the firmware's log last said from its tail, in a
    time bounded whatever the log's size: a log of 300 MB without a newline
    (read in quadratic time before, no end in 300 s), and the firmware's
    line after one of 20 MB."""
    c = card()
    log = card_root / "var/log/qrd6294-firmware.log"
    log.parent.mkdir(parents=True, exist_ok=True)
    with open(log, "wb") as f:
        f.truncate(300 << 20)  # zeros, no newline
    env = {"QRD_ROOT": str(card_root), "PATH": os.environ.get("PATH", "")}

    def codec_line():
        out = subprocess.run([str(BIN / "frame-console"), "-q", "-w", "15", "-e", "status"], capture_output=True,
                             text=True, env=env, timeout=60)
        assert out.returncode == 0, out.stdout + out.stderr
        lines = [line for line in out.stdout.splitlines() if line.startswith("codec:")]
        assert len(lines) == 1, out.stdout
        return lines[0]

    assert "since" not in codec_line()
    log.write_bytes(b"x" * (20 << 20) + b"\n00:00:01.000 codec control: codec connected\n")
    assert "00:00:01" in codec_line()
    assert c.process.poll() is None


def test_card_run_console_reads_changes_and_keeps_a_setting(card_root):
    # The whole card starts its codec and streaming service first: the link
    # opens once the firmware is up.
    first = run_card(card_root)
    try:
        wait_listening(5100, 60)
        out = frame_console("identity; get 4417; get 4629; set 4629 1 0; get 4629")
        assert out.returncode == 0, out.stdout + out.stderr
        assert "identity: QRD-6" in out.stdout
        assert '4417 = 71 72 64 36 32 39 34 00 00  host name "qrd6294"' in out.stdout
        assert out.stdout.index("4629 = 00 00") < out.stdout.index("set 4629: ACK") < out.stdout.index("4629 = 01 00")
    finally:
        output = stop_card(first, timeout=30)
    assert "./card exec frame-console" in output

    second = run_card(card_root)
    try:
        wait_listening(5100, 60)
        out = frame_console("get 4629")
        assert "4629 = 01 00" in out.stdout, out.stdout
    finally:
        stop_card(second, timeout=30)
