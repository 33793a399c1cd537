"""The frame controller's end of the card's frame link, written from the
link's frame layout, and a simulated card to talk to.

Frame: 0x02, destination, source, L (bits 0-5: payload length + 2; bit 6:
more fragments follow), command (16 bits, big-endian), payload (at most 57
bytes), checksum (sum of all bytes before it, modulo 256)."""
import os
import pathlib
import select
import socket
import subprocess
import time

from conftest import SOURCE_DIR, FirmwareProcess, boot_environment, install_configuration, patience

CONTROLLER = 21
NOTIFY = 24
SLOT = 7
ACK = 0
NAK = 1
IDENTITY = 19
CARD_ID = 0x6D


# How long the peer waits for a frame it expects: long enough for a loaded
# machine running sanitizer builds; only a failing test waits it out.
WAIT = 15.0


def frame(destination, command, payload=b"", source=CONTROLLER, more=False, checksum=None):
    payload = bytes(payload)
    head = bytes([0x02, destination, source, (len(payload) + 2) | (0x40 if more else 0), command >> 8, command & 0xFF])
    body = head + payload
    return body + bytes([sum(body) % 256 if checksum is None else checksum])


class Frame:
    def __init__(self, raw):
        self.raw = raw
        self.destination = raw[1]
        self.source = raw[2]
        self.more = bool(raw[3] & 0x40)
        self.command = raw[4] << 8 | raw[5]
        self.payload = raw[6:-1]
        self.checksum_ok = sum(raw[:-1]) % 256 == raw[-1]

    def __repr__(self):
        return "Frame(%d->%d cmd %d%s %s)" % (self.source, self.destination, self.command,
                                             " more" if self.more else "", self.payload.hex())


class Peer:
    """Reads and writes frames on a socket or a pseudo-terminal's master."""

    def __init__(self, fd_or_socket, address=CONTROLLER):
        self.io = fd_or_socket
        self.address = address
        self.buffer = b""
        self.closed = False

    def fileno(self):
        return self.io if isinstance(self.io, int) else self.io.fileno()

    def write(self, data):
        if isinstance(self.io, int):
            os.write(self.io, data)
        else:
            self.io.sendall(data)

    def send(self, command, payload=b"", destination=SLOT, **kw):
        self.write(frame(destination, command, payload, source=self.address, **kw))

    def ack(self, received):
        self.write(frame(received.source, ACK, b"", source=self.address))

    def nak(self, received, code):
        self.write(frame(received.source, NAK, bytes([code]), source=self.address))

    def _fill(self, timeout):
        ready, _, _ = select.select([self.fileno()], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            data = os.read(self.io, 4096) if isinstance(self.io, int) else self.io.recv(4096)
        except (ConnectionResetError, OSError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def next(self, timeout=WAIT):
        """The next frame, or None."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.buffer.find(b"\x02")
            if start < 0:
                self.buffer = b""
            else:
                self.buffer = self.buffer[start:]
                if len(self.buffer) >= 4:
                    size = (self.buffer[3] & 0x3F) + 5
                    if len(self.buffer) >= size:
                        raw, self.buffer = self.buffer[:size], self.buffer[size:]
                        return Frame(raw)
            if self.closed or not self._fill(deadline - time.monotonic()):
                if time.monotonic() >= deadline or self.closed:
                    return None

    def expect(self, command, timeout=WAIT, seen=None):
        """The next frame with that command; others go to `seen`."""
        return self.expect_any((command,), timeout, seen)

    def answer(self, timeout=WAIT):
        """The card's ACK or NAK: ("ACK", None) or ("NAK", code), or None."""
        f = self.expect_any((ACK, NAK), timeout)
        if f is None:
            return None
        return ("ACK", None) if f.command == ACK else ("NAK", f.payload[0])

    def expect_any(self, commands, timeout=WAIT, seen=None):
        """The next frame with one of the commands, or None; others go to `seen`."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.next(deadline - time.monotonic())
            if f is None or f.command in commands:
                return f
            if seen is not None:
                seen.append(f)

    def command(self, command, payload=b"", **kw):
        self.send(command, payload, **kw)
        return self.answer()

    def send_fragmented(self, command, payload, **kw):
        """Sends 57-byte fragments (one empty frame for an empty payload),
        each after the card's answer to the one before; the answers of every
        fragment."""
        answers = []
        for offset in range(0, max(len(payload), 1), 57):
            self.send(command, payload[offset:offset + 57], more=offset + 57 < len(payload), **kw)
            answers.append(self.answer())
        return answers

    def message(self, command, timeout=WAIT):
        """A whole message: the payloads of its fragments (acknowledged) joined."""
        data = b""
        while True:
            f = self.expect(command, timeout)
            if f is None:
                return None
            data += f.payload
            if not f.more:
                return data

    def quiet(self, seconds=0.5):
        return self.next(seconds) is None


class Card:
    """qrd6294-firmware in a card root of its own, with the simulated card's
    data and platform tools, the board variant lines GPIO 16 and 17 (high:
    the QRD-6294; low: the sister card QRD-6394) and every service enabled."""

    def __init__(self, root, scale="10", env=None, network=True, variant_lines="1"):
        self.root = pathlib.Path(root)
        install_configuration(self.root, (SOURCE_DIR / "sim/configuration.xml").read_text())
        (self.root / "dev").mkdir(parents=True, exist_ok=True)
        subprocess.run([str(SOURCE_DIR / "sim/carddata/setup-card-data.sh"), str(self.root)], check=True,
                       capture_output=True)
        subprocess.run([str(SOURCE_DIR / "sim/platformTools/install.sh"), str(self.root)], check=True)
        for line in (16, 17):
            gpio = self.root / ("sys/class/gpio/gpio%d" % line)
            gpio.mkdir(parents=True, exist_ok=True)
            (gpio / "value").write_text(variant_lines)
        self.scale = scale
        self.env = dict(env or {})
        self.network = network
        self.firmware = None
        self.process = None
        self.log_path = self.root / "firmware.log"

    def start(self):
        """Starts (or restarts) the firmware; the log goes on in the same file."""
        env = {"USE_NETWORK": "1"} if self.network else {}
        env.update(self.env)
        self.firmware = FirmwareProcess(self.root, self.scale, env, append=True)
        self.process = self.firmware.process
        return self

    def log(self):
        return self.log_path.read_text()

    def kill(self):
        if self.firmware is not None:
            self.firmware.kill()

    def connect(self, timeout=15):
        """A controller on TCP 5100, once the card serves it."""
        deadline = time.monotonic() + patience(timeout)
        while True:
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", 5100))
                return Peer(s)
            except ConnectionRefusedError:
                s.close()
                assert self.process.poll() is None, "firmware ended:\n" + self.log()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def environment(self):
        return boot_environment(self.root)

    def current_block(self):
        return (self.root / "usr/local/zq4/presets/current").read_bytes()

    def tools_log(self):
        path = self.root / "var/log/platform-tools.log"
        return path.read_text() if path.exists() else ""
