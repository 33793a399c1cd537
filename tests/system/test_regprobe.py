"""regprobe, black box, against a scripted register debug server on
127.0.0.1:8989 that records every request byte for byte. Its 16-bit words
travel low byte first, as the card firmware's server sends and takes them.
CRCs come from
Python's binascii.crc_hqx (CRC-16/CCITT-FALSE from 0xFFFF). Also: the
shared-memory snapshot (in an IPC namespace of this test's own, so that
System V key 5680 is private) and the SPI FPGA emulator on TCP 5131."""
import binascii
import ctypes
import os
import resource
import signal
import socket
import stat
import struct
import subprocess
import threading
import time

import pytest

from conftest import BIN, connect, recv_exact

REGPROBE = str(BIN / "regprobe")
BYTE_DEVICES = {9}
NO_SERVER = "ryn-firmware is probably not running. Exiting\n"


def request(cmd, device, address, size, data=b""):
    head = bytes([0x7F, cmd, device]) + struct.pack(">I", address) + bytes([size])
    return head + struct.pack(">H", binascii.crc_hqx(head, 0xFFFF)) + data


def regprobe(*args, env=None, timeout=30):
    full_env = {"PATH": os.environ.get("PATH", ""), "QRD_TIME_SCALE": "10"}
    full_env.update(env or {})
    return subprocess.run([REGPROBE, *args], capture_output=True, text=True, timeout=timeout, env=full_env)


class ScriptedServer:
    """A register debug server with a 16-bit register image per device
    (bytes for the byte-aligned device 9, which reads answer byte-wide). It
    keeps the bytes of every request (header and data) in `requests`.
    `answer(header)` may replace the reply: bytes to send, or a tuple
    (bytes, "close") to send them and close the connection."""

    def __init__(self):
        self.image = {}
        self.requests = []
        self.answer = None
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 8989))
        self.listener.listen(5)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                try:
                    self.serve_client(client)
                except OSError:
                    pass  # the tool closed with a reply unread

    def serve_client(self, client):
        while True:
            head = recv_exact(client, 10)
            if len(head) < 10:
                return
            cmd, device, address, size = head[1], head[2], struct.unpack(">I", head[3:7])[0], head[7]
            data = b""
            if cmd == 2:
                data = recv_exact(client, 2 * size)
            elif cmd == 3:
                data = recv_exact(client, size)
            self.requests.append(head + data)
            reply = self.answer(head) if self.answer else self.normal_reply(cmd, device, address, size, data)
            if isinstance(reply, tuple):
                client.sendall(reply[0])
                return
            client.sendall(reply)

    def normal_reply(self, cmd, device, address, size, data):
        if cmd == 1 and device in BYTE_DEVICES:
            return b"\x00" + bytes(self.image.get((device, address + i), 0) for i in range(size))
        if cmd == 1:
            words = [self.image.get((device, address + i), 0) for i in range(size)]
            return b"\x00" + b"".join(struct.pack("<H", w) for w in words)
        if cmd == 2:
            for i in range(size):
                self.image[(device, address + i)] = struct.unpack("<H", data[2 * i:2 * i + 2])[0]
            return b"\x00"
        if cmd == 3:
            for i, byte in enumerate(data):
                self.image[(device, address + i)] = byte
            return b"\x00"
        return b"\xff"

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=5)


@pytest.fixture
def server():
    s = ScriptedServer()
    s.image.update({(1, 0x10): 0x1234, (1, 0x11): 0xBEEF, (1, 0x80E): 0x0102})
    s.image.update({(9, 0x10 + i): b for i, b in enumerate(b"\xde\xad\xbe\xef")})
    yield s
    s.close()


def reads(device, first, end):
    return [request(1, device, a, 1) for a in range(first, end)]


PCODE = "0a 01 00 0c 00 00 ee 00 02 00 00 00 01 00 00 00".split()

# (name, arguments, exit status, standard output, requests seen by the server)
COMMAND_LINES = [
    ("read once", ["-i", "1", "-r", "10"], 0, "0x0010 : 0x1234 [4660]\n", reads(1, 0x10, 0x11)),
    ("device id from the last -i", ["-i", "9", "-r", "10", "-i", "1"], 0, "0x0010 : 0x1234 [4660]\n",
     reads(1, 0x10, 0x11)),
    ("-d has no effect", ["-d", "5", "-i", "1", "-r", "0x10"], 0, "0x0010 : 0x1234 [4660]\n", reads(1, 0x10, 0x11)),
    ("read twice", ["-i", "1", "-r", "11", "-c", "2"], 0, "0x0011 : 0xBEEF [48879]\n" * 2,
     reads(1, 0x11, 0x12) * 2),
    ("count 0 reads nothing", ["-i", "1", "-r", "10", "-c", "0"], 0, "", []),
    ("negative count reads nothing", ["-i", "1", "-r", "10", "-c", "-3"], 0, "", []),
    ("range of 20", ["-i", "1", "-r", "10", "-n", "20"], 0,
     "0x0010 : 0x1234[4660] 0xbeef[48879] " + "0x0000[0] " * 6 + "  " + "0x0000[0] " * 8
     + "\n0x0020 : " + "0x0000[0] " * 4 + "\n", reads(1, 0x10, 0x24)),
    ("range of 16 has one line", ["-i", "2", "-r", "0", "-n", "16"], 0,
     "0x0000 : " + "0x0000[0] " * 8 + "  " + "0x0000[0] " * 8 + "\n", reads(2, 0, 16)),
    ("unparsable register keeps 0", ["-i", "1", "-r", "zz"], 0,
     "input error: zz cannot be parsed as an hex number\n0x0000 : 0x0000 [0]\n", reads(1, 0, 1)),
    ("register beyond 32 bits", ["-i", "1", "-r", "123456789"], 0,
     "input error: 123456789 cannot be parsed as an hex number\n0x0000 : 0x0000 [0]\n", reads(1, 0, 1)),
    ("text as size gives 0", ["-i", "1", "-r", "10", "-n", "abc"], 0, "0x0010 : 0x1234 [4660]\n",
     reads(1, 0x10, 0x11)),
    ("write", ["-i", "1", "-w", "20", "-v", "12345"], 0, "writing 0x12345 to 0x20\n",
     [request(2, 1, 0x20, 1, b"\x45\x23")]),
    ("burst write three times", ["-i", "1", "-w", "10", "-v", "1234", "-b", "-n", "2", "-c", "3"], 0,
     " devid=1, offset=16, size=2, count=3, Burst.\n", [request(3, 1, 0x10, 2, b"\x12\x34")] * 3),
    ("burst write of 4 bytes", ["-i", "9", "-w", "64", "-v", "a1b2c3d4", "-b", "-n", "4"], 0,
     " devid=9, offset=100, size=4, count=1, Burst.\n", [request(3, 9, 0x64, 4, b"\xa1\xb2\xc3\xd4")]),
    ("burst write of 5 bytes", ["-i", "1", "-w", "10", "-b", "-n", "5"], 0,
     " devid=1, offset=16, size=5, count=1, Burst.\nERROR, size must be between 1-4 bytes!\n", []),
    ("burst read", ["-i", "9", "-r", "10", "-b", "-n", "4"], 0,
     " devid=9, offset=16, size=4, count=1, Burst.\n0xDEADBEEF\n", [request(1, 9, 0x10, 4)]),
    ("burst read of 256 asks 255", ["-i", "9", "-r", "100", "-b", "-n", "256"], 0,
     " devid=9, offset=256, size=256, count=1, Burst.\nError Burst size limit reached 256 bytes. Changing to 255.\n"
     "0x" + "00" * 255 + "\n", [request(1, 9, 0x100, 255)]),
    ("burst read above 256", ["-i", "1", "-r", "10", "-b", "-n", "300"], 0,
     " devid=1, offset=16, size=300, count=1, Burst.\nERROR, cant burst more than 256 bytes!\n", []),
    ("pcode", ["-p", *PCODE], 0, "pcode: " + "".join("0x%x " % int(b, 16) for b in PCODE) + "\n",
     [request(2, 20, 0, 8, bytes(int(b, 16) for b in PCODE))]),
    ("pcode with -i after -p, at -w's register", ["-w", "2", "-p", "-i", "4", "0a", "03", "0", "0", "7"], 0,
     "pcode: 0xa 0x3 0x0 0x0 0x7 \n", [request(2, 4, 2, 2, b"\x0a\x03\x00\x00")]),
    ("pcode bytes out of range", ["-p", "100", "zz", "ff"], 0,
     "input error: 100 is larger than 0xff (255)\ninput error: zz cannot be parsed as an hex number\n"
     "pcode: 0x0 0x0 0xff \n", [request(2, 20, 0, 1, b"\x00\x00")]),
    ("no command", ["-i", "1"], 1, None, []),
    ("no device id", ["-r", "10"], 1, None, []),
    ("device id 6 is the list end", ["-i", "6", "-r", "10"], 1, None, []),
    ("script without a file cannot be given", ["-i", "1", "-s"], 1, None, []),
]


@pytest.mark.parametrize("name, args, status, out, sent", COMMAND_LINES, ids=[c[0] for c in COMMAND_LINES])
def test_command_lines_print_and_send_exactly(server, name, args, status, out, sent):
    r = regprobe(*args)
    assert r.returncode == status, r.stdout + r.stderr
    if out is None:
        assert r.stdout.startswith("usage: %s [-i deviceId]" % REGPROBE)
    else:
        assert r.stdout == out
    assert server.requests == sent


def test_help_and_usage_exit_statuses():
    assert regprobe("-h").returncode == 0
    r = regprobe()
    assert r.returncode == 1 and r.stdout == regprobe("-h").stdout


def test_without_a_server_it_says_so_and_fails():
    r = regprobe("-i", "1", "-r", "10")
    assert (r.returncode, r.stdout) == (1, NO_SERVER)


# (name, the server's reply to the read of 0x10, exit status, what regprobe
# prints, what it says on standard error). A reply that does not come whole
# is a failure of the run, not a register of all bits set.
REPLIES = [
    ("refusal", b"\xff", 0, "failed read 0x10\n0x0010 : 0xFFFFFFFF [-1]\n", ""),
    ("little-endian acknowledge", b"\x01\x34\x12", 0, "0x0010 : 0x1234 [4660]\n", ""),
    ("unknown status", b"\x42\x12\x34", 0, "failed read 0x10\n0x0010 : 0xFFFFFFFF [-1]\n", ""),
    ("closed mid-reply", (b"\x00\x12", "close"), 1, "0x0010 : 0xFFFFFFFF [-1]\n",
     "register debug server: the connection ended before the reply (request for 0x10); "
     "no further requests are sent\n"),
    # The first request on a connection may wait for the server's turn: the
    # reply limit and the server's 10 s idle drop (an answer limit, not
    # scaled by the time scale).
    ("no reply at all", b"", 1, "0x0010 : 0xFFFFFFFF [-1]\n",
     "register debug server: no reply within 15000 ms (request for 0x10); no further requests are sent\n"),
]


@pytest.mark.parametrize("name, reply, status, out, err", REPLIES, ids=[r[0] for r in REPLIES])
def test_server_replies_good_and_bad(server, name, reply, status, out, err):
    server.answer = lambda head: reply
    r = regprobe("-i", "1", "-r", "10")
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)


def listen_queue_length(port):
    """The connections waiting in the queue of the TCP listener at `port`
    (ss: Recv-Q of a listening socket)."""
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True, check=True).stdout
    return int(out.split()[1]) if out.strip() else 0


def test_beside_a_full_queue_of_waiting_clients_it_gives_up_within_its_first_answer_wait():
    """A server that takes no client while its queue of waiting clients is
    full (backlog 5, six waiting): the kernel drops regprobe's connection
    attempt and would try it again for about two minutes. regprobe gives up
    once the first-answer wait has passed, says why and ends as without a
    server."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8989))
    listener.listen(5)
    waiting = []
    try:
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 8989))
            waiting.append(s)
        deadline = time.monotonic() + 30
        while listen_queue_length(8989) < 6:
            assert time.monotonic() < deadline, "the queue never filled"
            time.sleep(0.05)
        start = time.monotonic()
        r = regprobe("-i", "1", "-r", "10", timeout=60)
        took = time.monotonic() - start
    finally:
        for s in waiting:
            s.close()
        listener.close()
    assert (r.returncode, r.stdout) == (1, NO_SERVER)
    assert r.stderr == ("register debug server: no connection to 127.0.0.1:8989 within 15000 ms "
                        "(its queue of waiting clients may be full)\n")
    assert took >= 14.9, "it waited for its turn first"


def answering_at(server, address, reply):
    """An answer that replaces the server's reply to the requests at `address`
    (bytes, or a function that gives them)."""
    def answer(head):
        cmd, device, at, size = head[1], head[2], struct.unpack(">I", head[3:7])[0], head[7]
        if at != address:
            return server.normal_reply(cmd, device, at, size, b"")
        return reply() if callable(reply) else reply
    return answer


@pytest.mark.parametrize("delay", [6, None], ids=["late", "never"])
def test_a_late_reply_is_never_taken_for_the_next_register(server, delay):
    """The reply to 0x11 comes after the client's limit, or never (the server
    has answered 0x10, so the connection waits for no turn): the registers
    after it are not read on that connection (their replies could not be
    told from the late one), and the run fails at once rather than after a
    limit per register."""
    def late():
        if delay is None:
            return b""
        time.sleep(delay)
        return b"\x00\x34\x12"

    server.answer = answering_at(server, 0x11, late)
    r = regprobe("-i", "1", "-r", "10", "-n", "4")
    assert r.returncode == 1
    assert r.stdout == "0x0010 : 0x1234[4660] " + "0xffffffff[-1] " * 3 + "\n"
    assert r.stderr == ("register debug server: no reply within 5000 ms (request for 0x11); "
                        "no further requests are sent\n")
    assert server.requests == reads(1, 0x10, 0x12)


# (name, arguments, the server's reply at 0x10, what regprobe prints, bytes
# dropped). Bytes beyond a reply are dropped before the next request, so the
# replies after it are read from their first byte.
LONG_REPLIES = [
    ("read reply with two more bytes", ["-i", "1", "-r", "10", "-n", "3"], b"\x00\x34\x12\xaa\xbb",
     "0x0010 : 0x1234[4660] 0xbeef[48879] 0x0000[0] \n", 2),
    ("refusal with data", ["-i", "1", "-r", "10", "-n", "3"], b"\xff\x34\x12\x56\x78",
     "0x0010 : failed read 0x10\n0xffffffff[-1] 0xbeef[48879] 0x0000[0] \n", 2),
    ("byte burst answered in words", ["-i", "9", "-r", "10", "-b", "-n", "2", "-c", "2"], b"\x00\xde\x00\xad\x00",
     " devid=9, offset=16, size=2, count=2, Burst.\n0xDE00\n0xDE00\n", 2),
]


@pytest.mark.parametrize("name, args, reply, out, dropped", LONG_REPLIES, ids=[c[0] for c in LONG_REPLIES])
def test_bytes_beyond_a_reply_do_not_shift_the_next(server, name, args, reply, out, dropped):
    server.answer = answering_at(server, 0x10, reply)
    r = regprobe(*args)
    assert (r.returncode, r.stdout) == (0, out), r.stderr
    assert r.stderr == "register debug server: %d bytes beyond its last reply dropped\n" % dropped


def test_a_slow_reply_is_waited_for_whatever_the_time_scale(server):
    """The reply limit is an answer limit: the time scale (10 here) does not
    cut it to half a second, so a server that answers late, as on a loaded
    machine, still gives the register's value."""
    def late(head):
        time.sleep(1.5)
        return b"\x00\x34\x12"

    server.answer = late
    r = regprobe("-i", "1", "-r", "10")
    assert (r.returncode, r.stdout) == (0, "0x0010 : 0x1234 [4660]\n")


def test_refused_writes_and_bursts_say_so(server):
    server.answer = lambda head: b"\xff"
    assert regprobe("-i", "1", "-w", "10", "-v", "1").stdout == "writing 0x1 to 0x10\nfailed write 0x10\n"
    assert regprobe("-i", "1", "-w", "10", "-v", "1", "-b").stdout == (
        " devid=1, offset=16, size=1, count=1, Burst.\nfailed write to address 0x00000010\n")
    assert regprobe("-p", "1", "2").stdout == "pcode: 0x1 0x2 \nfailed write 0x0\n"
    assert regprobe("-i", "9", "-r", "10", "-b", "-n", "2").stdout == (
        " devid=9, offset=16, size=2, count=1, Burst.\nfailed read 0x10\n")


# ---- Register scripts ----

EXPECTED_NUMBER = "unexpected character '%s', expected number (integer)"

# (name, script, standard output, the scanner's messages on standard error, requests)
SCRIPTS = [
    ("reads and a range", "read { 0x80D 0x80E [ 0x810 0x820 ] }",
     "0x080D : 0x0000 [0]\n0x080E : 0x0102 [258]\n0x0810 : " + "0x0000[0] " * 8 + "  " + "0x0000[0] " * 8 + "\n",
     [], reads(1, 0x80D, 0x80F) + reads(1, 0x810, 0x820)),
    ("writes from a register on", "write {\n  # comment\n  0x4 [0x8010 0x0102 0x0304] /* more */ }",
     "writing 0x8010 to 0x4\nwriting 0x102 to 0x5\nwriting 0x304 to 0x6\n", [],
     [request(2, 1, 4, 1, b"\x10\x80"), request(2, 1, 5, 1, b"\x02\x01"), request(2, 1, 6, 1, b"\x04\x03")]),
    ("parentheses, two lists, decimal and octal", "write ( 16 [ 1 ] [ 2 ] 010 [ 3 ] )",
     "writing 0x1 to 0x10\nwriting 0x2 to 0x11\nwriting 0x3 to 0x8\n", [],
     [request(2, 1, 16, 1, b"\x01\x00"), request(2, 1, 17, 1, b"\x02\x00"), request(2, 1, 8, 1, b"\x03\x00")]),
    ("a digit string with letters is refused, 810 is decimal", "read { 80D 810 }",
     "0x032A : 0x0000 [0]\n", ["scanner: unknown error"], reads(1, 810, 811)),
    ("read followed by an integer", "read 5 read { 0x10 }", "got type 261\n0x0010 : 0x1234 [4660]\n",
     ["unexpected number '5', expected character '('"], reads(1, 0x10, 0x11)),
    ("write without an opener ends the script", "write 5 read { 0x10 }", "",
     ["unexpected number '5', expected character '('"], []),
    ("a list before any register", "write { [ 0x10 [ 7 ] }", "writing 0x7 to 0x10\n", [EXPECTED_NUMBER % "["],
     [request(2, 1, 0x10, 1, b"\x07\x00")]),
    ("a bad token ends a write list", "write { 0x10 [ 1 x 2 ] }", "writing 0x1 to 0x10\n",
     [EXPECTED_NUMBER % "x", EXPECTED_NUMBER % "]"],
     [request(2, 1, 0x10, 1, b"\x01\x00")]),
    ("a range missing its end reads nothing", "read { [ 0x10 ] ] 0x11 }", "0x0011 : 0xBEEF [48879]\n",
     [EXPECTED_NUMBER % "]"], reads(1, 0x11, 0x12)),
    ("end of file inside a block", "read { 0x10 0x11", "0x0010 : 0x1234 [4660]\n0x0011 : 0xBEEF [48879]\n", [],
     reads(1, 0x10, 0x12)),
    ("other words are skipped", "hello 12 ; read { 0x11 }", "0x0011 : 0xBEEF [48879]\n", [], reads(1, 0x11, 0x12)),
    ("binary garbage", "\x00\x01\xfe{[)read(", "", [], []),
]


@pytest.mark.parametrize("name, text, out, warnings, sent", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_scripts_send_exactly_their_requests(server, tmp_path, name, text, out, warnings, sent):
    script = tmp_path / "script.txt"
    script.write_bytes(text.encode("latin-1"))
    r = regprobe("-i", "1", "-s", str(script))
    assert (r.returncode, r.stdout) == (0, out), r.stderr
    assert r.stderr.splitlines() == ["%s:1: %s" % (script, message) for message in warnings]
    assert server.requests == sent


def test_a_missing_script_file(server, tmp_path):
    r = regprobe("-i", "1", "-s", str(tmp_path / "none"))
    assert (r.returncode, r.stdout) == (0, 'Failed to open file "%s".\n' % (tmp_path / "none"))
    assert server.requests == []


# ---- Data files ----

def data_file_out(path, data, line):
    return ('Opened file "%s".\nSize of data to write is %d bytes\nThe data to be written is \n%s\n%s'
            % (path, len(data), "".join("%02X " % b for b in data), line))


def test_data_files_as_bursts_and_as_registers(server, tmp_path):
    data = tmp_path / "data.txt"
    data.write_text("0x12, 0x34\n")
    three = bytes([0x01, 0x20, 0x34])
    # A burst: one request with the three bytes.
    r = regprobe("-i", "9", "-w", "40", "-f", str(data), "-b")
    assert r.stdout == data_file_out(data, three, " devid=9, offset=64, size=1 Burst.\n")
    assert server.requests == [request(3, 9, 0x40, 3, three)]
    # One register per byte, the byte in the upper half.
    server.requests.clear()
    r = regprobe("-i", "1", "-w", "40", "-f", str(data))
    assert r.stdout == data_file_out(data, three, " devid=1, offset=64, size=1 \n") + (
        "writing 0x100 to 0x40\nwriting 0x2000 to 0x41\nwriting 0x3400 to 0x42\n")
    assert server.requests == [request(2, 1, 0x40 + i, 1, bytes([0, b])) for i, b in enumerate(three)]
    # -n 2 writes two of five bytes; the unpaired last digit is dropped.
    data.write_text("aa bb\ncc,dd:ee f")
    server.requests.clear()
    r = regprobe("-i", "9", "-w", "0", "-f", str(data), "-b", "-n", "2")
    assert r.stdout == data_file_out(data, bytes([0xAA, 0xBB, 0xCC, 0xDD, 0xEE]), " devid=9, offset=0, size=2 Burst.\n")
    assert server.requests == [request(3, 9, 0, 2, b"\xaa\xbb")]


def test_data_files_too_big_for_a_burst_or_the_tool(server, tmp_path):
    data = tmp_path / "big.txt"
    data.write_text("5a" * 1025)
    r = regprobe("-i", "9", "-w", "0", "-f", str(data), "-b")
    assert "ERROR, The file is too big!!!  Not reading any more.\n" in r.stdout
    assert "Size of data to write is 1024 bytes\n" in r.stdout
    # 1024 bytes do not fit the size byte of one request: refused, not cut.
    assert r.stdout.endswith(" devid=9, offset=0, size=1 Burst.\n"
                             "burst write of 1024 bytes to address 0x00000000 refused: one request carries at most "
                             "255 bytes\n")
    assert server.requests == []
    data.write_text("5a" * 255)
    assert regprobe("-i", "9", "-w", "0", "-f", str(data), "-b").returncode == 0
    assert server.requests == [request(3, 9, 0, 255, b"\x5a" * 255)]
    r = regprobe("-i", "9", "-w", "0", "-f", str(tmp_path / "none"))
    assert r.stdout == 'Failed to open file "%s".\n' % (tmp_path / "none")


# (kind of node the data file path names)
NOT_A_DATA_FILE = ["character device", "directory", "socket"]


@pytest.mark.parametrize("kind", NOT_A_DATA_FILE)
def test_data_file_that_is_no_file_is_refused(server, tmp_path, kind):
    """A device (here one with the zero device's numbers, which never ends),
    a directory or a socket is refused before a byte is read or sent."""
    path = tmp_path / "data"
    if kind == "character device":
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 5))
    else:
        make_node(kind, path)
    r = regprobe("-i", "9", "-w", "0", "-f", str(path), "-b")
    assert (r.returncode, r.stdout) == (
        1, '"%s" is not a regular file or a pipe; nothing read, nothing written.\n' % path)
    assert server.requests == []


def test_data_file_from_a_pipe(server, tmp_path):
    """A pipe ends when its writer does: its bytes are written as a file's."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_text("12 34"))
    writer.start()
    r = regprobe("-i", "9", "-w", "40", "-f", str(fifo), "-b")
    writer.join()
    assert r.returncode == 0
    assert r.stdout == data_file_out(fifo, b"\x12\x34", " devid=9, offset=64, size=1 Burst.\n")
    assert server.requests == [request(3, 9, 0x40, 2, b"\x12\x34")]


# ---- Shared-memory snapshot ----

IPC_CREAT, IPC_RMID = 0o1000, 0
SHM_KEY, SHM_SIZE = 5680, 33792


@pytest.fixture
def ipc():
    """A System V IPC namespace of this process's own (inherited by the
    programs it starts) and libc's shared-memory calls."""
    os.unshare(os.CLONE_NEWIPC)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    return libc


def test_snapshot_of_a_segment_the_test_fills(ipc, tmp_path):
    shm = ipc.shmget(SHM_KEY, SHM_SIZE, IPC_CREAT | 0o660)
    assert shm >= 0
    memory = bytes((i * 13 + 7) % 256 for i in range(SHM_SIZE))
    at = ipc.shmat(shm, None, 0)
    ctypes.memmove(at, memory, SHM_SIZE)
    header = struct.pack("<iii5i", 0, 0, SHM_SIZE, -1, -1, -1, -1, -1)

    out = tmp_path / "f.bin"
    r = regprobe("-i", "1", "-g", str(out))
    assert r.returncode == 0 and r.stdout.startswith("time: "), r.stdout + r.stderr
    content = out.read_bytes()
    assert len(content) == 33824
    assert content[:32] == bytes.fromhex("00000000" "00000000" "00840000") + b"\xff" * 20 == header
    assert content[32:] == memory
    assert stat.S_IMODE(out.stat().st_mode) == 0o444

    # Three frames replace the read-only file: sequence numbers 0, 1, 2, about 0.1 s.
    r = regprobe("-i", "1", "-g", str(out), "-c", "3")
    assert r.returncode == 0
    assert 0.09 < float(r.stdout.split()[1]) < 1.0
    content = out.read_bytes()
    assert len(content) == 3 * 33824
    assert [struct.unpack("<i", content[f * 33824:f * 33824 + 4])[0] for f in range(3)] == [0, 1, 2]
    assert all(content[f * 33824 + 4:f * 33824 + 32] == header[4:] for f in range(3))
    assert stat.S_IMODE(out.stat().st_mode) == 0o444

    # A write that falls short (here the file size limit; a full disk alike)
    # leaves the snapshot before it as it was, and the tool fails.
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    r = subprocess.run([REGPROBE, "-i", "1", "-g", str(out)], capture_output=True, text=True, timeout=30,
                       env={"PATH": os.environ.get("PATH", ""), "QRD_TIME_SCALE": "10"}, preexec_fn=limited)
    assert r.returncode != 0 and "write error" in r.stderr, r.stdout + r.stderr
    assert out.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.bin"]
    ipc.shmdt(ctypes.c_void_p(at))
    ipc.shmctl(shm, IPC_RMID, None)


def test_snapshot_refusals(ipc, tmp_path):
    out = tmp_path / "f.bin"
    assert regprobe("-i", "1", "-g").stdout.startswith("usage:")  # -g needs its file
    # Counts whose file would not fit: refused before anything is allocated,
    # and the tool ends with a failure.
    r = regprobe("-i", "1", "-g", str(out), "-c", "4000000")
    assert r.returncode == 1 and "cannot allocate memory\n" in r.stderr and not out.exists()
    r = regprobe("-i", "1", "-g", str(out), "-c", "0")
    assert r.returncode == 0 and out.read_bytes() == b""
    r = regprobe("-i", "1", "-g", str(tmp_path / "none" / "g.bin"))
    assert "cannot open file for writing %s, errno 2\n" % (tmp_path / "none" / "g.bin") in r.stderr
    # A segment of the key that is too small: a clear error, no file.
    ipc.shmctl(ipc.shmget(SHM_KEY, 0, 0), IPC_RMID, None)
    small = ipc.shmget(SHM_KEY, 100, IPC_CREAT | 0o660)
    assert small >= 0
    r = regprobe("-i", "1", "-g", str(tmp_path / "h.bin"))
    assert r.returncode == 1
    assert "the segment of key 5680 is smaller than 33792 bytes" in r.stdout
    assert not (tmp_path / "h.bin").exists()
    ipc.shmctl(small, IPC_RMID, None)


def make_node(kind, path):
    """A node of `kind` at `path`, made here; what a second look at it must
    find the same."""
    if kind == "character device":
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the null device's numbers
    elif kind == "directory":
        os.mkdir(path)
        (path / "inside").write_text("kept")
    elif kind == "FIFO":
        os.mkfifo(path)
    elif kind == "socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
    elif kind == "link to a device":
        make_node("character device", path.parent / "device")
        os.symlink(path.parent / "device", path)
    elif kind == "link to a file":
        (path.parent / "file").write_text("kept")
        os.symlink(path.parent / "file", path)
    elif kind == "file of another user":
        path.write_text("kept")
        os.chown(path, 65534, 65534)


def looks(directory):
    """Every entry of `directory` (recursively): its kind, inode, device
    numbers, owner and content."""
    seen = {}
    for at in sorted(directory.rglob("*")):
        st = at.lstat()
        content = at.read_bytes() if stat.S_ISREG(st.st_mode) else None
        seen[at.name] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_rdev, st.st_uid, content)
    return seen


# (kind of node the dump path names, what the refusal calls it)
NOT_A_SNAPSHOT = [
    ("character device", "a character device"),
    ("directory", "a directory"),
    ("FIFO", "a FIFO"),
    ("socket", "a socket"),
    ("link to a device", "a symbolic link"),
    ("link to a file", "a symbolic link"),
    ("file of another user", None),
]


@pytest.mark.parametrize("kind, called", NOT_A_SNAPSHOT, ids=[c[0] for c in NOT_A_SNAPSHOT])
def test_snapshot_replaces_nothing_but_a_regular_file_of_its_own(ipc, tmp_path, kind, called):
    """The dump path names a node made here: it stays as it was (never
    unlinked, not replaced, not written through), nothing else appears
    beside it, and the tool fails saying why."""
    assert os.geteuid() == 0, "device nodes and other users' files are made as root"
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    target = scratch / "f.bin"
    make_node(kind, target)
    before = looks(scratch)
    r = regprobe("-i", "1", "-g", str(target))
    assert r.returncode == 1, r.stdout + r.stderr
    if called:
        assert r.stderr == ("snapshot not written: %s is %s, not a regular file; it is left as it is\n"
                            % (target, called))
    else:
        assert r.stderr == ("snapshot not written: %s belongs to user 65534, not to this one; it is left as it is\n"
                            % target)
    assert looks(scratch) == before
    # A path of nothing, or the tool's own read-only snapshot: written, and
    # nothing is left beside it.
    ours = scratch / "ours.bin"
    for _ in range(2):
        r = regprobe("-i", "1", "-g", str(ours))
        assert (r.returncode, r.stderr) == (0, ""), r.stdout
        assert stat.S_IMODE(ours.stat().st_mode) == 0o444 and ours.stat().st_size == 33824
    assert set(looks(scratch)) == set(before) | {"ours.bin"}


# ---- SPI FPGA emulator ----

def spi_header(command, register, count):
    return struct.pack("<I", command << 30 | register << 16 | count)


def test_spi_emulator_serves_its_register_image():
    emulator = subprocess.Popen([REGPROBE, "-S"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        s = connect(5131)
        assert spi_header(2, 0, 1) == bytes.fromhex("01000080")
        s.sendall(spi_header(2, 0, 1))
        assert recv_exact(s, 4) == bytes.fromhex("99038000")
        s.sendall(spi_header(2, 512, 2))
        assert recv_exact(s, 8) == bytes.fromhex("9903800000008000")
        s.sendall(spi_header(2, 4, 1))
        assert recv_exact(s, 4) == bytes(4)
        # A write of two registers at 0x10 (header 01 00 10 00), sent in pieces.
        assert spi_header(0, 0x10, 1) == bytes.fromhex("01001000")
        s.sendall(spi_header(0, 0x10, 1)[:2])
        s.sendall(spi_header(0, 0x10, 1)[2:] + b"\xca")
        s.sendall(b"\xfe\xba\xbe")
        s.sendall(spi_header(1, 0, 1))  # repeat write: refused, the next header follows
        s.sendall(spi_header(2, 0x0F, 2))
        assert recv_exact(s, 8) == bytes.fromhex("0000cafebabe0000")
        # The highest first register with the largest count still fits.
        s.sendall(spi_header(2, 0x3FFF, 0xFFF))
        assert len(recv_exact(s, 0xFFF * 4)) == 0xFFF * 4
        s.close()
        out, err = emulator.communicate(timeout=10)
    finally:
        emulator.kill()
    assert out.startswith("SPI emulator\nSPI emulator: got connection\nusage: ")
    assert "invalid command 1\n" in err and "read error" in err
    assert emulator.returncode == 1  # -S alone: the emulator, then the usage text


def test_spi_emulator_without_its_port_says_so():
    taken = socket.socket()
    taken.bind(("0.0.0.0", 5131))
    taken.listen(1)
    try:
        r = regprobe("-S")
    finally:
        taken.close()
    assert r.returncode == 1
    assert r.stdout.startswith("SPI emulator\nSPI emulator: cannot listen on TCP port 5131; no emulator\nusage: ")
    assert "cannot bind socket: Address already in use" in r.stderr
