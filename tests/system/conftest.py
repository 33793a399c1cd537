"""Shared helpers of the black-box tests: where the built programs are, a
private QRD_ROOT per test, the firmware, the hardware model and the whole
simulated card as processes, the firmware's configuration, and waiting for
what they do."""
import datetime
import http.client
import os
import pathlib
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest

# A sanitizer build on a loaded two-core machine answers late: every wait
# for a condition, a log line, a listener or a program's end lasts at least
# this long before the test fails. A wait ends as soon as its condition
# holds, so a passing test is no slower.
MIN_WAIT = 60


def patience(timeout):
    """The time to wait before giving up on something that `timeout` seconds
    would do on an idle machine."""
    return max(timeout, MIN_WAIT)


SOURCE_DIR = pathlib.Path(os.environ.get("QRD_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("QRD_BINARY_DIR", SOURCE_DIR / "build"))
BIN = BINARY_DIR / "bin"

# The simulated card's programs, which nearly every black-box test starts.
BUILT_PROGRAMS = ("hwmodel", "codec-processor", "flowhost", "qrd6294-firmware")


def pytest_configure(config):
    # Said at once: on a clone that has only run the card (build-run/ alone)
    # a test would make a minute of media first, then fail to start a program.
    missing = [name for name in BUILT_PROGRAMS if not (BIN / name).exists()]
    if missing:
        raise pytest.UsageError("no test build in %s (bin/%s is missing): run ./card build first"
                                % (BINARY_DIR, missing[0]))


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


def install_configuration(root, text):
    """The directories the firmware writes to in the card root, and its
    configuration.xml with `text` (none when text is None)."""
    firmware_dir = pathlib.Path(root) / "usr/local/zq4/firmware"
    firmware_dir.mkdir(parents=True, exist_ok=True)
    (pathlib.Path(root) / "var/run").mkdir(parents=True, exist_ok=True)
    if text is not None:
        (firmware_dir / "configuration.xml").write_text(text)


# How much of a failed stand-in's output its failure shows.
TAIL_LINES = 200


def how_ended(returncode):
    """"exit status 1" / "killed by signal KILL" of a Popen returncode."""
    if returncode < 0:
        try:
            return "killed by signal " + signal.Signals(-returncode).name[3:]
        except ValueError:
            return "killed by signal %d" % -returncode
    return "exit status %d" % returncode


class LogFile:
    """A stand-in's output written to a file."""

    def __init__(self, path):
        self.path = pathlib.Path(path)

    def text(self):
        try:
            return self.path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def where(self):
        return "all of it in %s" % self.path


class KeptOutput:
    """Every line of a stand-in's piped output, read as it comes (a pipe
    left unread fills and stops the program) and kept for its failure;
    next_line() hands the lines in turn to a test that reads its answers."""

    def __init__(self, stream):
        self.lines = []
        self.unread = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        try:
            with stream:
                for line in stream:
                    self.lines.append(line)
                    self.unread.put(line)
        except (OSError, ValueError) as error:
            self.lines.append("(its output could not be read on: %s)\n" % error)
        finally:
            self.unread.put("")  # the end, as readline() says it

    def next_line(self):
        """The next line not yet taken ("" at the end of the output), as
        readline() on the pipe gives it."""
        line = self.unread.get()
        if line == "":
            self.unread.put("")
        return line

    def text(self):
        self.thread.join(timeout=10)  # the rest, once the program has ended
        return "".join(self.lines)

    def where(self):
        return "kept by the test, not in a file"


class ExitStatus(int):
    """A stand-in's exit status as its stop() returns it: an int (a test
    compares it with 0), named with its program and how it ended."""

    def __new__(cls, returncode, who):
        status = super().__new__(cls, returncode)
        status.who = who
        return status

    def __repr__(self):
        if self == 0:
            return "0"
        return "%d (%s %s; its output is printed below)" % (self, self.who, how_ended(self))


def show_output(who, output, what):
    """Prints the end of a stand-in's output under a line saying `what`
    happened to it; pytest shows it with the test's failure."""
    lines = output.text().splitlines()
    print("---- %s %s: the last %d of its %d lines of output (%s) ----\n%s\n---- end of %s's output ----"
          % (who, what, min(len(lines), TAIL_LINES), len(lines), output.where(), "\n".join(lines[-TAIL_LINES:]),
             who))


def exit_status(process, who, output):
    """The ExitStatus of an ended stand-in; one that failed (a status other
    than 0, or killed) has its output shown."""
    if process.returncode != 0:
        show_output(who, output, "ended with " + how_ended(process.returncode))
    return ExitStatus(process.returncode, who)


class FirmwareProcess:
    """qrd6294-firmware on a card root, its output in <root>/firmware.log."""

    def __init__(self, root, scale="10", env=None, append=False):
        self.root = pathlib.Path(root)
        self.log_path = self.root / "firmware.log"
        self.output = LogFile(self.log_path)
        full_env = {"QRD_ROOT": str(self.root), "QRD_TIME_SCALE": scale, "PATH": os.environ.get("PATH", "")}
        full_env.update(env or {})
        with open(self.log_path, "a" if append else "w") as out:
            self.process = subprocess.Popen([str(BIN / "qrd6294-firmware")], stdout=out, stderr=subprocess.STDOUT,
                                            env=full_env)

    def log(self):
        return self.log_path.read_text()

    def wait_log(self, text, timeout=15, count=1):
        """Waits until `text` stands `count` times in the log; fails if the firmware ends first."""
        deadline = time.monotonic() + patience(timeout)
        while self.log().count(text) < count:
            assert self.process.poll() is None, "firmware ended:\n" + self.log()
            assert time.monotonic() < deadline, "no %r in the log:\n%s" % (text, self.log())
            time.sleep(0.05)
        return True

    def stop(self, sig=signal.SIGINT, timeout=30):
        """Sends the stop signal and waits; a firmware that does not end is
        killed and the test fails. Its ExitStatus (its log shown when it failed)."""
        return end_process(self.process, lambda: self.process.send_signal(sig), timeout, "qrd6294-firmware",
                           self.output)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def kill_showing_log(firmware):
    """Kills a firmware (FirmwareProcess, or anything with kill() and log())
    and prints the end of its log, which pytest shows with a failure."""
    firmware.kill()
    print("---- firmware log ----\n" + firmware.log()[-6000:])


def recv_exact(s, n):
    """n bytes from the socket, fewer only if the peer closed."""
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            break
        data += part
    return data


def end_process(process, ask, timeout, who, output):
    """Asks a running stand-in `who` to end (`ask()`) and waits; one that
    does not end in time is killed and the test fails. Its ExitStatus; a
    stand-in that failed or was killed has its `output` (KeptOutput or
    LogFile) shown."""
    if process.poll() is None:
        ask()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            show_output(who, output, "did not end within %s s of its stop; killed" % timeout)
            raise
    if process.stdin is not None:
        try:
            process.stdin.close()
        except OSError:
            pass  # input it did not read, to a program that has gone
    return exit_status(process, who, output)


class HardwareModel:
    """The card's devices and GPIO lines (sim/hwmodel) as a process serving on
    `address` (a socket path or "@name"), its state kept in `state_file` when
    one is given. Ready once constructed."""

    def __init__(self, address, state_file=None):
        self.socket = str(address)
        command = [str(BIN / "hwmodel"), "-s", self.socket]
        if state_file is not None:
            command += ["-f", str(state_file)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        errors="replace")
        self.output = KeptOutput(self.process.stdout)
        while True:
            line = self.output.next_line()
            if line.startswith("hwmodel: serving on"):
                break
            if not line:
                raise AssertionError("the hardware model did not start (%s):\n%s"
                                     % (how_ended(self.process.wait()), self.output.text()))

    def ctl(self, *command):
        """hwmodel-ctl with one command; the completed process."""
        return subprocess.run([str(BIN / "hwmodel-ctl"), "-s", self.socket, *command], capture_output=True,
                              text=True, timeout=30)

    def stop(self, sig=signal.SIGINT, timeout=30):
        """Sends the stop signal and waits; a model that does not end is
        killed and the test fails. Its ExitStatus (its output shown when it failed)."""
        return end_process(self.process, lambda: self.process.send_signal(sig), timeout, "hwmodel", self.output)


class CardOnModel:
    """The hardware model process (its state in <root>/hwmodel.state) and
    qrd6294-firmware on it, in one card root with every service enabled;
    ready once the register debug server listens. `name` tells the model's
    abstract socket apart; `env` adds to the firmware's environment."""

    def __init__(self, root, name, env=None, scale="10"):
        self.root = pathlib.Path(root)
        self.model = HardwareModel("@qrd-%s-%s" % (name, uuid.uuid4().hex), self.root / "hwmodel.state")
        install_configuration(self.root, configuration())
        (self.root / "usr/local/zq4/presets").mkdir(parents=True, exist_ok=True)
        self.env = {"QRD_HWMODEL": self.model.socket}
        self.env.update(env or {})
        self.scale = scale
        self.start()

    def start(self, append=False):
        """Starts (or restarts) the firmware; with `append` its log goes on in the same file."""
        self.firmware = FirmwareProcess(self.root, self.scale, self.env, append=append)
        self.firmware.wait_log("debuger: listening on TCP port 8989")

    def log(self):
        return self.firmware.log()

    def wait_log(self, text, timeout=15, count=1):
        return self.firmware.wait_log(text, timeout, count)

    def ctl(self, *command):
        """hwmodel-ctl with one command, which must succeed; the completed process."""
        result = self.model.ctl(*command)
        assert result.returncode == 0, " ".join(command) + ": " + result.stdout + result.stderr
        return result

    def stop(self):
        """Stops the firmware, then the model; the firmware's exit status."""
        try:
            return self.firmware.stop()
        finally:
            self.model.stop(timeout=20)


# The cards run_card started in the running test; none outlives it.
_cards = []


def run_card(root, scale="10", session=False, extra_env=None):
    """sim/run-card.sh, as ./card run starts it, on the card root `root`
    (time scale `scale`, none for real time); its output piped. With
    `session` it leads a process group of its own, as a terminal's
    foreground job does (os.killpg then stands for Ctrl-C). A card the test
    leaves running is ended after it (end_card). `extra_env`: further
    variables (QRD_FLOWHOST_MODE ...)."""
    env = {"QRD_ROOT": str(root), "QRD_BINARY_DIR": str(BINARY_DIR), "PATH": os.environ.get("PATH", "")}
    env.update(extra_env or {})
    if scale is not None:
        env["QRD_TIME_SCALE"] = scale
    card = subprocess.Popen(["bash", str(SOURCE_DIR / "sim/run-card.sh")], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env, start_new_session=session)
    _cards.append(card)
    return card


def end_card(card, timeout=60):
    """Ends a card from run_card in whatever state a test left it: SIGTERM,
    on which the card stops its programs in order (bounded), and SIGKILL
    only when the script itself does not end. (A SIGKILL alone would end the
    script and leave the card's programs, each in a session of its own,
    running.) Its output is printed: pytest shows it with a failure."""
    if card.poll() is not None:
        return
    card.send_signal(signal.SIGTERM)
    try:
        output, _ = card.communicate(timeout=patience(timeout))
    except subprocess.TimeoutExpired:
        card.kill()
        output, _ = card.communicate()
    print("---- the card's output ----\n" + (output or ""))


@pytest.fixture(autouse=True)
def _no_card_outlives_its_test():
    # Only the cards this test started: a card of a module's fixture, set up
    # before this, lives on for the module's other tests.
    before = len(_cards)
    yield
    while len(_cards) > before:
        end_card(_cards.pop())


@pytest.fixture(autouse=True, scope="session")
def _no_card_outlives_the_session():
    yield
    while _cards:
        end_card(_cards.pop())


def stop_card(card, timeout=60):
    """Ctrl-C to a card from run_card; its whole output. The card must end with 0."""
    card.send_signal(signal.SIGINT)
    try:
        output, _ = card.communicate(timeout=patience(timeout))
    except subprocess.TimeoutExpired:
        end_card(card)
        raise
    assert card.returncode == 0, output
    return output


def descendants(pid):
    """Every process below `pid`, children first. A process may end while it
    is read (its /proc entry gone, or ESRCH from a zombie's files)."""
    try:
        children = [int(p) for p in pathlib.Path("/proc/%d/task/%d/children" % (pid, pid)).read_text().split()]
    except OSError:
        children = []
    return [d for child in children for d in [child] + descendants(child)]


def program(pid):
    """The name of the program `pid` runs, "" once it has ended."""
    try:
        return pathlib.Path(pathlib.Path("/proc/%d/cmdline" % pid).read_bytes().split(b"\0")[0].decode()).name
    except (OSError, IndexError):
        return ""


def boot_environment(root):
    """The boot loader's environment of a card root, as fw_printenv reads it."""
    out = subprocess.run(["fw_printenv", "-c", str(pathlib.Path(root) / "etc/fw_env.config")], check=True,
                         capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def wait_until(condition, timeout=30, what="condition"):
    """Polls `condition` until it gives a true value, which is returned; fails
    the test after `timeout` seconds (at least MIN_WAIT)."""
    deadline = time.monotonic() + patience(timeout)
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def wait_listening(port, timeout=30):
    """Waits until something listens on TCP `port` here (without connecting)."""
    wait_until(lambda: subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True,
                                      text=True).stdout.strip(), timeout, "a listener on TCP %d" % port)


def connect(port, source=None, timeout=30):
    """A TCP connection to 127.0.0.1:`port` (from the address `source` when
    given), retried while the port is not open yet; 5 s socket time-out."""
    deadline = time.monotonic() + patience(timeout)
    while True:
        s = socket.socket()
        if source:
            s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
            s.settimeout(5)
            return s
        except ConnectionRefusedError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def closed_by_firmware(s, timeout=10):
    """True when the peer closes (or resets) the connection within `timeout` seconds."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def frame_console(commands, wait=15):
    """frame-console in scripted mode on the card's TCP link, quiet: the
    completed process (its output in stdout)."""
    return subprocess.run([str(BIN / "frame-console"), "-q", "-w", str(wait), "-e", commands], capture_output=True,
                          text=True, timeout=60)


def cpu_waited_ns(pid, tid):
    """Nanoseconds thread `tid` of process `pid` has spent runnable but
    waiting for a CPU (the kernel's scheduler count); OSError once gone."""
    with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as stat:
        return int(stat.read().split()[1])


class CpuWaits:
    """The time the kernel keeps threads runnable but waiting for a CPU (its
    scheduler's count, /proc/<pid>/task/<tid>/schedstat), sampled every
    `period` s in a thread of this process while started: the share of a
    stall that a loaded machine, not the program, made. Watches all threads
    of the processes `pids`, or, when `pids` is a function, the (pid, tid)
    it returns at each sample (processes that come and go)."""

    def __init__(self, pids, period=0.1):
        self.pids, self.period = pids, period
        self.samples = []  # [(time.time(), {(pid, tid): ns waited so far})]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def _threads(self):
        if callable(self.pids):
            return self.pids()
        threads = []
        for pid in self.pids:
            try:
                threads += [(pid, int(tid)) for tid in os.listdir("/proc/%d/task" % pid)]
            except OSError:
                continue
        return threads

    def _run(self):
        while not self.stopping.is_set():
            waited = {}
            for pid, tid in self._threads():
                try:
                    waited[(pid, tid)] = cpu_waited_ns(pid, tid)
                except (OSError, ValueError, IndexError):
                    pass
            self.samples.append((time.time(), waited))
            self.stopping.wait(self.period)

    def withheld(self, pids, start, end):
        """Seconds of [start, end] (time.time()) in which a thread of `pids`
        waited for a CPU: for each sampling interval, the longest wait of one
        of those threads in it (threads that wait at the same moment are
        counted once; a program starved in turn by stages counts each),
        taken for the part of the interval inside the window. An interval
        that a late sample stretched is taken whole, so this can only fall
        short of the time withheld. `pids` None: every thread watched."""
        total = 0.0
        for (t0, w0), (t1, w1) in zip(self.samples, self.samples[1:]):
            inside = min(t1, end) - max(t0, start)
            if inside <= 0 or t1 <= t0:
                continue
            longest = max([(w1[k] - w0[k]) / 1e9 for k in w1 if (pids is None or k[0] in pids) and k in w0] or [0.0])
            total += min(longest, t1 - t0) * inside / (t1 - t0)
        return total


class CodecRtspServer:
    """The codec processor's RTSP server (sim/codec/rtsp, codec-rtsp-server)
    serving "hiProxy" and "loProxy" on `address`:`port`, H.264 plus `audio`
    ("aac", "mpa", "ac3", "l16", "none"; `lo_audio` for "loProxy" when given),
    its `video` "plain", "bframes", "opengop" or "intrarefresh", played `once`
    or looping. Ready once
    constructed; control() drives its control seam ("disable hiProxy",
    "pause loProxy" ...)."""

    def __init__(self, media, audio="aac", lo_audio=None, once=False, address="127.0.0.2", port=554,
                 video="plain"):
        self.address, self.port = address, port
        command = [str(BIN / "codec-rtsp-server"), "-m", str(media), "-a", address, "-p", str(port), "-A", audio,
                   "-V", video]
        if lo_audio:
            command += ["-L", lo_audio]
        if once:
            command.append("-1")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, errors="replace")
        self.output = KeptOutput(self.process.stdout)
        line = self.output.next_line()
        if not line.startswith("codec-rtsp-server: serving"):
            raise AssertionError("the codec RTSP server did not start: " + self.output.text())

    def url(self, name):
        return "rtsp://%s%s/%s" % (self.address, "" if self.port == 554 else ":%d" % self.port, name)

    def control(self, command):
        """One control line; True when the server answers "ok"."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.output.next_line().strip() == "ok"

    def stop(self, timeout=30):
        """"quit" and a wait; a server that does not end is killed and the
        test fails. Its ExitStatus (its output shown when it failed)."""
        def quit():
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
        return end_process(self.process, quit, timeout, "codec-rtsp-server", self.output)


def logged_at(line):
    """The time (time.time()) flowhost stamped a line of its log with;
    ValueError for a line without a stamp."""
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()


class FlowhostProcess:
    """The streaming service flowhost on `http_port`, its output in
    <root>/flowhost.log; ready (listening) once constructed."""

    def __init__(self, root, http_port=8888, scale="20", args=(), env=None):
        self.root = pathlib.Path(root)
        self.port = http_port
        self.log_path = self.root / "flowhost.log"
        self.output = LogFile(self.log_path)
        full_env = {"QRD_ROOT": str(self.root), "QRD_NO_SCHED_FIFO": "1", "PATH": os.environ.get("PATH", "")}
        if scale is not None:
            full_env["QRD_TIME_SCALE"] = scale
        full_env.update(env or {})
        with open(self.log_path, "w") as out:
            self.process = subprocess.Popen([str(BIN / "flowhost"), "--http-port", str(http_port), *args],
                                            stdout=out, stderr=subprocess.STDOUT, env=full_env)
        wait_until(lambda: "flowhost: listening on" in self.log() or self.process.poll() is not None,
                   timeout=15, what="flowhost to listen")
        assert self.process.poll() is None, "flowhost ended:\n" + self.log()

    def log(self):
        return self.log_path.read_text()

    def warnings(self):
        """The log's WARN and ERROR lines (said beside a failure)."""
        return [line for line in self.log().splitlines() if " WARN " in line or " ERROR " in line]

    def curl(self, method, path, body=None, timeout=30):
        """One request with curl, as the firmware makes it (form body); (status, answer text)."""
        command = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
                   "http://127.0.0.1:%d%s" % (self.port, path)]
        if body is not None:
            command[1:1] = ["--data-binary", "@-"]
        out = subprocess.run(command, input=body, capture_output=True, text=True, timeout=timeout).stdout
        text, _, code = out.rpartition("\n")
        return int(code or 0), text

    def call(self, method, path, body=None, timeout=30):
        """One request from this process (faster than curl where a test makes
        hundreds); (status, answer text)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
            connection.request(method, path, body=body, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.read().decode()
        finally:
            connection.close()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Sends the stop signal and waits; a flowhost that does not end is
        killed and the test fails. Its ExitStatus (its log shown when it failed)."""
        return end_process(self.process, lambda: self.process.send_signal(sig), timeout, "flowhost", self.output)


def capture_ts_relay(host, link, seconds, first_timeout=20, port=5300, rtsp_port=8554):
    """Makes and starts relay "r" of `link` on `host` (its server made here:
    RTP over TCP in, UDP/TS out to 127.0.0.1:`port`); the bytes it sends in
    `seconds` from its first datagram."""
    sys.path.insert(0, str(SOURCE_DIR / "tests/tools"))
    import tscheck
    assert host.call("POST", "/server", "rtspPort=%d&rxProt=3&txProt=1&hiLatency=0" % rtsp_port) == (200, "OK")
    assert host.call("POST", "/server/relays", "relayName=r&rtspLink=" + link) == (200, "OK")
    assert host.call("POST", "/server/relays/r/destinationIPs",
                     "multicastAddr=127.0.0.1&multicastPort=%d" % port) == (200, "OK")
    result = {}
    thread = threading.Thread(target=lambda: result.update(
        items=tscheck.capture_udp("127.0.0.1", port, seconds, first_timeout=first_timeout)[0]))
    thread.start()
    # The relay's first datagram must find the capture's socket bound.
    wait_until(lambda: thread.is_alive() and subprocess.run(["ss", "-ulnH", "sport = :%d" % port],
                                                            capture_output=True, text=True).stdout.strip(),
               30, "the capture's socket")
    assert host.call("PUT", "/server/relays/r", "state=start") == (200, "OK")
    thread.join()
    return b"".join(item[2] for item in result["items"])


@pytest.fixture(scope="module")
def codec(media):
    """The codec stand-in's RTSP server with its default streams, for a module."""
    server = CodecRtspServer(media)
    yield server
    server.stop()


@pytest.fixture
def flowhost(card_root):
    """A flowhost for one test, stopped (SIGTERM) after it."""
    service = FlowhostProcess(card_root)
    yield service
    service.stop()


def openrtsp_es_sizes(url, directory, prefix, seconds=3):
    """openRTSP over TCP on an ES-served `url` for `seconds`: (bytes of H.264,
    bytes of AAC) it wrote into `directory`, and its diagnostics."""
    run = subprocess.run(["openRTSP", "-t", "-d", str(seconds), "-F", prefix, url], cwd=directory,
                         capture_output=True, text=True, timeout=60)
    video = list(pathlib.Path(directory).glob(prefix + "video-H264-*"))
    audio = list(pathlib.Path(directory).glob(prefix + "audio-MPEG4-GENERIC-*"))
    return (video[0].stat().st_size if video else 0, audio[0].stat().st_size if audio else 0), run.stderr


def rtsp_codecs(url):
    """The codec names ffprobe reads from an RTSP `url` (RTP over TCP), sorted; [] when none."""
    out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", url], capture_output=True, text=True, timeout=60).stdout
    return sorted(set(out.split()))
