"""Upgrades of qrd6294-firmware over the frame link (command 23 and its
sub-commands, the legacy chunks of command 24), driven by an independent
frame controller against the simulated card's stand-in scripts
(/upgrade/upgrade.sh, /upgrade/legacy_upgrade.sh, /etc/init.d/vsftpd, whose
plan file chooses success or failure). Progress arrives as notifications
with command 339: status, progress, then the text and its zero."""
import io
import os
import random
import tarfile
import time

import pytest

from conftest import wait_until
from framepeer import NOTIFY, Card

UPGRADE = 23
CHUNK = 24
STATUS = 339


def package_bytes(size=700):
    """A gzip tar the stand-in upgrade script accepts."""
    data = random.Random(size).randbytes(size)
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        info = tarfile.TarInfo("vidpack/firmware.bin")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def text(t):
    return t.encode() + b"\x00"


class UpgradeCard:
    """A card in link state 3 with the upgrade plan `plan`."""

    def __init__(self, root, plan="", status_file=None):
        self.card = Card(root)
        self.root = self.card.root
        sim = self.root / "var/lib/qrd6294-sim"
        sim.mkdir(parents=True, exist_ok=True)
        (sim / "upgrade-plan").write_text("step=0.2\n" + plan)
        if status_file is not None:
            (self.root / "var/log").mkdir(parents=True, exist_ok=True)
            (self.root / "var/log/upgrade_status").write_text(status_file)
        self.card.start()
        self.peer = self.card.connect()
        self.peer.next()
        assert self.peer.command(12, b"\x03") == ("ACK", None)

    def sub(self, sub):
        return self.peer.command(UPGRADE, bytes([sub]))

    def reports(self, until, timeout=10):
        """Status notifications up to the first whose status is in `until`."""
        seen = []
        deadline = time.monotonic() + timeout
        while not seen or seen[-1][0] not in until:
            f = self.peer.expect(STATUS, deadline - time.monotonic())
            assert f is not None, "no status %s; got %s" % (until, seen)
            assert f.destination == NOTIFY
            seen.append(bytes(f.payload))
        return seen

    def tools(self):
        return self.card.tools_log()

    def release(self):
        (self.root / "var/lib/qrd6294-sim/upgrade-release").touch()
        self.card.kill()


@pytest.fixture
def upgrade_card(card_root):
    cards = []

    def make(**kw):
        cards.append(UpgradeCard(card_root, **kw))
        return cards[-1]

    yield make
    for c in cards:
        c.release()


def test_ftp_upgrade_reports_its_stages_and_reboots_when_leaving(upgrade_card):
    c = upgrade_card()
    # A marker left by an earlier upgrade does not finish this one at once.
    (c.root / "var/log/reboot").touch()
    assert c.sub(1) == ("NAK", 10)
    assert c.sub(2) == ("ACK", None)
    assert c.reports({1}) == [b"\x01\x00"]
    assert c.sub(1) == ("NAK", 10)
    assert c.sub(16) == ("ACK", None)
    assert c.reports({1}) == [b"\x01\x00"]
    assert c.sub(16) == ("ACK", None)
    assert c.reports({1}) == [b"\x01\x00"]
    assert c.tools().count("vsftpd start") == 1
    (c.root / "var/run/ftp/in/vidpack.tar.gz").write_bytes(package_bytes())

    assert c.sub(1) == ("ACK", None)
    seen = c.reports({240})
    assert seen[0] == b"\x02\x00"
    done = text("Upgrade done, reboot needed.")
    distinct = [r for i, r in enumerate(seen) if (i == 0 or r != seen[i - 1]) and r != b"\x02\x64" + done]
    assert distinct == [b"\x02\x00", b"\x02\x0a" + text("Checking package"), b"\x02\x32" + text("Installing"),
                        b"\x02\x5a" + text("Finishing"), b"\xf0\x64" + done], seen
    log = c.tools()
    assert log.index("vsftpd stop") < log.index("upgrade.sh installs vidpack/firmware.bin")
    assert "init 6" not in log

    assert c.sub(10) == ("ACK", None)
    assert c.reports({0}) == [b"\x00\x00"]
    wait_until(lambda: "init 6" in c.tools(), 10, "the reboot")
    c.peer.send(338)
    assert c.peer.expect(STATUS).payload == b"\x00"


@pytest.mark.parametrize("plan, prepare, sub, expected", [
    ("ftp=fail\n", None, 16, b"\xf1\x00" + text("Failed to start FTP server.")),
    ("upgrade=fail\n", None, 1, b"\xf2\x0a" + text("Package is not valid.")),
    ("upgrade=crash\n", None, 1, b"\xf1\x0a" + text("Upgrade failed, script ended with 3.")),
    ("", "remove", 1, b"\xf1\x00" + text("Upgrade failed, script did not start.")),
], ids=["ftp-fails", "package-refused", "script-dies", "script-missing"])
def test_failures_are_reported_with_their_texts_and_never_reboot(upgrade_card, plan, prepare, sub, expected):
    c = upgrade_card(plan=plan)
    if prepare == "remove":
        os.chmod(c.root / "upgrade/upgrade.sh", 0o644)
    assert c.sub(2) == ("ACK", None)
    assert c.sub(16) == ("ACK", None)
    if sub == 1:
        assert c.reports({1}) == [b"\x01\x00"]
        assert c.sub(1) == ("ACK", None)
    seen = c.reports({expected[0]})
    assert seen[-1] == expected, seen
    # Back in upgrade mode: no upload open, nothing to reboot for.
    wait_until(lambda: c.sub(1) == ("NAK", 10), 5, "upgrade mode")
    assert c.sub(10) == ("ACK", None)
    c.reports({0})
    time.sleep(0.5)
    assert "init 6" not in c.tools()


def test_a_hanging_script_is_cancelled_and_the_link_keeps_answering(upgrade_card):
    c = upgrade_card(plan="upgrade=hang\n")
    for sub in (2, 16):
        assert c.sub(sub) == ("ACK", None)
    assert c.sub(1) == ("ACK", None)
    c.reports({2})
    wait_until(lambda: (c.root / "var/log/upgrade_status").exists(), 10, "the script's status")
    # Out of order while it runs: refused, and the link answers at once.
    assert c.sub(2) == ("NAK", 10)
    assert c.sub(16) == ("NAK", 10)
    assert c.sub(10) == ("NAK", 10)
    assert c.peer.command(16) == ("ACK", None)
    assert c.sub(0) == ("ACK", None)
    seen = c.reports({1})
    assert seen[-2:] == [b"\xf4\x64" + text("Upgrade failed, cancelled."), b"\x01\x00"], seen
    assert c.peer.command(UPGRADE, b"") == ("NAK", 2)
    # An unknown sub-command gets no answer at all; the link goes on.
    c.peer.send(UPGRADE, b"\x63")
    assert c.peer.answer(timeout=0.5) is None
    assert c.peer.command(16) == ("ACK", None)


def test_after_a_restart_a_silent_status_file_ends_as_no_progress(upgrade_card):
    # Left by an upgrade the card restarted in; the progress line is garbage.
    c = upgrade_card(status_file="2\nInstalling\nfour\n")
    seen = c.reports({245}, timeout=15)
    assert seen[-1] == b"\xf5\x00" + text("Installing"), seen
    # The watcher's first report (progress 100) may come before link state 3.
    assert set(seen[:-1]) <= {b"\x02\x64", b"\x02\x00" + text("Installing")}, seen


def test_legacy_chunks_build_the_package_and_install_it(upgrade_card):
    c = upgrade_card()
    package = package_bytes(2000)
    assert c.peer.command(CHUNK, b"\x00\x00\x00abc") == ("ACK", None)  # no legacy upgrade: ACK only
    assert c.sub(17) == ("ACK", None)
    assert "legacy_upgrade.sh start" in c.tools()
    assert c.sub(17) == ("NAK", 6)
    first = b"\x00\x00\x00" + package[:50]
    assert c.peer.send_fragmented(CHUNK, first)[-1] == ("ACK", None)
    # The same chunk again overwrites itself; a wrong offset and a payload
    # without room for its offset are refused.
    assert c.peer.send_fragmented(CHUNK, first)[-1] == ("ACK", None)
    assert c.peer.command(CHUNK, b"\x00\x00\x0a" + package[10:60]) == ("NAK", 10)
    assert c.peer.command(CHUNK, b"\x00\x00") == ("NAK", 2)
    position = 50
    for size in (300, 255, 57):  # chunks longer than 255 bytes are written whole
        while position < len(package) - size:
            chunk = position.to_bytes(3, "big") + package[position:position + size]
            assert c.peer.send_fragmented(CHUNK, chunk)[-1] == ("ACK", None)
            position += size
    last = position.to_bytes(3, "big") + package[position:]
    assert c.peer.send_fragmented(CHUNK, last)[-1] == ("ACK", None)
    assert c.sub(0) == ("ACK", None)
    wait_until(lambda: "init 6" in c.tools(), 10, "the reboot after the install")
    assert (c.root / "var/run/ftp/in/vidpack.tar.gz").read_bytes() == package
    assert "upgrade.sh installs vidpack/firmware.bin" in c.tools()


def test_legacy_upgrade_without_data_for_30_s_stops(upgrade_card):
    c = upgrade_card()
    assert c.sub(17) == ("ACK", None)
    assert c.peer.command(CHUNK, b"\x00\x00\x00" + b"x" * 40) == ("ACK", None)
    # 30 s at the card's time scale of 10.
    wait_until(lambda: "legacy_upgrade.sh stop" in c.tools(), 10, "the legacy time-out")
    # The link answers 24 itself again and 23/0 is the upgrade procedure's.
    assert c.peer.command(CHUNK, b"\x00\x00\x28" + b"y" * 10) == ("ACK", None)
    assert c.sub(0) == ("ACK", None)
    assert c.reports({1}) == [b"\x01\x00"]
    assert (c.root / "var/run/ftp/in/vidpack.tar.gz").read_bytes() == b"x" * 40
    assert "upgrade.sh" not in c.tools().replace("legacy_upgrade.sh", "")
