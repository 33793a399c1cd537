"""Shared helpers of the black-box tests: where the built programs are, a
private QRD_ROOT per test, the firmware as a process and its configuration."""
import os
import pathlib
import signal
import subprocess
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QRD_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("QRD_BINARY_DIR", SOURCE_DIR / "build"))
BIN = BINARY_DIR / "bin"


@pytest.fixture
def card_root(tmp_path):
    """An empty card file system for one test."""
    root = tmp_path / "root"
    root.mkdir()
    return root


@pytest.fixture(scope="session")
def media():
    """The directory of the ffmpeg-made media fixtures."""
    out = subprocess.run([str(SOURCE_DIR / "tests/media/make-fixtures.sh"), str(BINARY_DIR / "media")],
                         check=True, capture_output=True, text=True).stdout.strip()
    return pathlib.Path(out)


# The firmware's 16 services, in table order.
SERVICES = ["deviceManager", "probing", "pcodeProcessor", "debuger", "platformLed", "configManager",
            "MonitoringWatchDogMG1", "MonitoringWatchDogSM", "pcodeServer", "cat55xHandler", "go29xxHandler",
            "platformEth", "halvex", "platformAlarms", "platformCodec", "platformCodecMonitor"]


def configuration(items=None, disabled=()):
    """A configuration.xml text: every service enabled at stage 0, except the
    `disabled` ones; items[name] replaces a service's items."""
    items = items or {}
    groups = "".join("<service><name>%s</name>%s</service>" % (
        name, items.get(name, "<enable>%d</enable><postponeStartup>0</postponeStartup>"
                        % (0 if name in disabled else 1))) for name in SERVICES)
    return "<?xml version=\"1.0\"?><configuration><version>1.0</version>%s</configuration>" % groups


class FirmwareProcess:
    """qrd6294-firmware on a card root, its output in <root>/firmware.log."""

    def __init__(self, root, scale="10", env=None, append=False):
        self.root = pathlib.Path(root)
        self.log_path = self.root / "firmware.log"
        full_env = {"QRD_ROOT": str(self.root), "QRD_TIME_SCALE": scale, "PATH": os.environ.get("PATH", "")}
        full_env.update(env or {})
        with open(self.log_path, "a" if append else "w") as out:
            self.process = subprocess.Popen([str(BIN / "qrd6294-firmware")], stdout=out, stderr=subprocess.STDOUT,
                                            env=full_env)

    def log(self):
        return self.log_path.read_text()

    def wait_log(self, text, timeout=15, count=1):
        """Waits until `text` stands `count` times in the log; fails if the firmware ends first."""
        deadline = time.monotonic() + timeout
        while self.log().count(text) < count:
            assert self.process.poll() is None, "firmware ended:\n" + self.log()
            assert time.monotonic() < deadline, "no %r in the log:\n%s" % (text, self.log())
            time.sleep(0.05)
        return True

    def stop(self, sig=signal.SIGINT, timeout=30):
        """Sends the stop signal and waits; a firmware that does not end is killed and the test fails."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def recv_exact(s, n):
    """n bytes from the socket, fewer only if the peer closed."""
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            break
        data += part
    return data
