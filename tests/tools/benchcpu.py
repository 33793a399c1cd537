"""CPU, wake-ups and memory of running processes, read from /proc, for the
benchmarks that set the card's programs beside their peers.

- Window(pids): the CPU time (user + system, nanoseconds from each thread's
  schedstat) and the voluntary and involuntary context switches of every
  thread of the given processes between start() and stop(); per process and
  per thread. A thread that ends inside the window is counted through the
  process's own tick counters instead (10 ms resolution).
- rss_kib, pss_kib: a process's resident and proportional set sizes.
- Busy: N busy loops beside a benchmark ("beside load"), ended with it.
- load_text(): the machine's load averages and core count, printed beside
  every table: the machine is shared, so ratios taken in one run are what
  counts.
- own_namespace, media_fixtures: a benchmark re-run in a network namespace
  of its own, the test media it streams.
- tree_options, flowhost_trees, codec_stand_in, terminated: a benchmark's
  flowhost of one build tree beside another's (--build, --before), the
  codec stand-in serving its main stream as the relays' source, and a
  flowhost's SIGTERM timed and its log read (and kept, --keep-logs).
- http, wait_until, end: a flowhost's HTTP interface, a wait on a
  condition, a process ended gently and killed when it does not go.
"""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def _stat_ns(pid):
    """User + system time of the process (its ended threads included), ns."""
    text = _read("/proc/%d/stat" % pid)
    if text is None:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e9 / TICKS


def _threads(pid):
    """{tid: (comm, cpu_ns, voluntary, involuntary)} of the live threads."""
    result = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return result
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        sched = _read(base + "schedstat")
        status = _read(base + "status")
        comm = (_read(base + "comm") or "?").strip()
        if sched is None or status is None:
            continue
        voluntary = involuntary = 0
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                voluntary = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                involuntary = int(line.split()[1])
        result[int(tid)] = (comm, int(sched.split()[0]), voluntary, involuntary)
    return result


class Window:
    """CPU and context switches of processes over one measured window."""

    def __init__(self, pids):
        self.pids = dict(pids)  # name -> pid

    def start(self):
        self.t0 = time.monotonic()
        self.before = {name: (_stat_ns(pid), _threads(pid)) for name, pid in self.pids.items()}
        return self

    def stop(self):
        self.seconds = time.monotonic() - self.t0
        self.after = {name: (_stat_ns(pid), _threads(pid)) for name, pid in self.pids.items()}
        return self

    def cpu_percent(self, name):
        """Per cent of one core over the window."""
        (stat0, threads0), (stat1, threads1) = self.before[name], self.after[name]
        if stat0 is None or stat1 is None:
            return float("nan")
        if set(threads0) <= set(threads1):
            used = sum(t[1] for t in threads1.values()) - sum(threads0[tid][1] for tid in threads0)
        else:
            used = stat1 - stat0  # a thread ended: the process's own counters
        return 100.0 * used / 1e9 / self.seconds

    def threads(self, name):
        """[(comm, tid, cpu %, voluntary/s, involuntary/s)] of the threads
        alive at both ends, busiest first."""
        threads0, threads1 = self.before[name][1], self.after[name][1]
        rows = []
        for tid, (comm, ns, voluntary, involuntary) in threads1.items():
            if tid not in threads0:
                continue
            _, ns0, voluntary0, involuntary0 = threads0[tid]
            rows.append((comm, tid, 100.0 * (ns - ns0) / 1e9 / self.seconds, (voluntary - voluntary0) / self.seconds,
                         (involuntary - involuntary0) / self.seconds))
        rows.sort(key=lambda row: (-row[3], -row[2]))
        return rows

    def wakeups(self, name):
        """Voluntary context switches per second of the whole process."""
        return sum(row[3] for row in self.threads(name))

    def thread_table(self, name, limit=12):
        lines = ["| %s thread | CPU %% | wake-ups/s | preempted/s |" % name, "|---|---:|---:|---:|"]
        for comm, tid, cpu, voluntary, involuntary in self.threads(name)[:limit]:
            lines.append("| %s (%d) | %.3f | %.1f | %.1f |" % (comm, tid, cpu, voluntary, involuntary))
        return "\n".join(lines)


TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def own_namespace(script, argv):
    """Re-runs `script` under tests/netns-run unless it runs there already;
    there, gives the namespace a card's network (card_network)."""
    if os.environ.get("QRD_IN_NETNS") != "1":
        os.execv(os.path.join(TOP, "tests", "netns-run"),
                 ["netns-run", sys.executable, os.path.abspath(script)] + argv)
    card_network()


def media_fixtures():
    """The directory of the test media (made on the first call)."""
    return subprocess.run([os.path.join(TOP, "tests", "media", "make-fixtures.sh"), os.path.join(TOP, "build", "media")],
                          check=True, capture_output=True, text=True).stdout.strip()


def tree_options(parser):
    """--build, --before and --keep-logs of a benchmark that sets the
    flowhost of one build tree beside another's (flowhost_trees)."""
    parser.add_argument("--build", default="build-bench", help="build tree of flowhost (default build-bench)")
    parser.add_argument("--before", help="build tree of the flowhost to set beside (e.g. build-before)")
    parser.add_argument("--keep-logs", action="store_true", help="keeps each flowhost's log in the checkout")


def flowhost_trees(args):
    """[(build tree, label)] of tree_options' arguments: --build's flowhost,
    then --before's when given."""
    trees = [(os.path.join(TOP, args.build), "flowhost")]
    if args.before:
        trees.append((os.path.join(TOP, args.before), "flowhost [before]"))
    return trees


@contextlib.contextmanager
def codec_stand_in(build, media, niceness=None, video="bframes"):
    """The codec stand-in of build tree `build` (absolute) serving its main
    stream (H.264 with B-frames, or its plain video with video=None, and
    AAC) on 127.0.0.2 from `media`, once it serves; run at `niceness` when
    given; quit on leaving."""
    command = [os.path.join(build, "bin", "codec-rtsp-server"), "-m", media, "-a", "127.0.0.2"]
    command += ["-V", video] if video else []
    command += ["-A", "aac", "-L", "aac"]
    if niceness is not None:
        command = ["nice", "-n", str(niceness)] + command
    codec = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=build_env(build))
    if not codec.stdout.readline().startswith("codec-rtsp-server: serving"):
        raise SystemExit("the codec stand-in did not start")
    try:
        yield codec
    finally:
        codec.stdin.write("quit\n")
        codec.stdin.flush()
        codec.wait(timeout=30)


def terminated(host, log_path, timeout, keep_as=None):
    """Ends flowhost `host` with a SIGTERM, waiting at most `timeout` s:
    (the seconds until it exited, the text of its log `log_path`). The log
    is copied into the checkout as `keep_as` when given."""
    start = time.monotonic()
    host.terminate()
    host.wait(timeout=timeout)
    stop_s = time.monotonic() - start
    with open(log_path) as log:
        text = log.read()
    if keep_as:
        shutil.copy(log_path, os.path.join(TOP, keep_as))
    return stop_s, text


def card_network():
    """Inside a namespace that tests/netns-run made: an interface with an
    address besides the loopback, as a card has its Ethernet. live555 looks
    its host's address up once and keeps it; with only the loopback it finds
    none and looks again for every datagram received (getifaddrs,
    getaddrinfo and a multicast probe), a cost no card pays."""
    if os.environ.get("QRD_IN_NETNS") != "1":
        return
    if subprocess.run(["ip", "link", "show", "eth0"], capture_output=True).returncode == 0:
        return
    for command in (["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0-peer"],
                    ["ip", "addr", "add", "10.254.0.1/24", "dev", "eth0"],
                    ["ip", "link", "set", "eth0", "up"], ["ip", "link", "set", "eth0-peer", "up"]):
        subprocess.run(command, check=True)


def build_env(build, env=None):
    """The environment of a program of the build tree `build` (absolute):
    its own lib/ first. A build tree copied to keep it (cp -a build-bench
    build-before) still names the original's lib/ in its programs' search
    path, so without this its programs would run the library built since."""
    env = dict(os.environ if env is None else env)
    lib = os.path.join(build, "lib")
    env["LD_LIBRARY_PATH"] = lib + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    return env


def rss_kib(pid):
    for line in (_read("/proc/%d/status" % pid) or "").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def pss_kib(pid):
    for line in (_read("/proc/%d/smaps_rollup" % pid) or "").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def load_text():
    one, five, fifteen = os.getloadavg()
    return "load average %.1f / %.1f / %.1f on %d cores" % (one, five, fifteen, os.cpu_count())


class Busy:
    """`count` busy loops (one process each), for a run beside load."""

    def __init__(self, count):
        self.processes = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def http(port, method, path, body=None):
    """(status, text) of one request to the HTTP interface on 127.0.0.1:port."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                     data=body.encode() if body is not None else None)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def wait_until(condition, seconds, what):
    """Waits for `condition`, a minute at least: the suite runs every
    benchmark once on its sanitizer build, on machines as loaded as two
    cores can be, and a wait ends as soon as its condition holds."""
    end_at = time.monotonic() + max(seconds, 60)
    while time.monotonic() < end_at:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def end(process, how=signal.SIGINT, seconds=30):
    """Ends a running process: `how` is a signal or a callable that asks it
    to go; killed when it has not gone after `seconds`."""
    if process.poll() is not None:
        return
    if callable(how):
        how(process)
    else:
        process.send_signal(how)
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
