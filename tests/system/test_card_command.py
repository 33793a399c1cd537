"""./card exec as a person or a script uses it: the command inside the card
root gets every signal ./card is sent and ./card ends with the command's
status, so that `timeout 3 ./card exec sleep 30` ends after 3 s and leaves
no process, and a TERM ends the command as it would end it alone. A signal
that stops ./card build, test or run while it builds stops the build too,
and the README's one-test recipe on a clone without a test build says what
it lacks.

./card runs on the machine, the card root being a directory there; here the
test is inside that root, so it first gives the root a mount point of its
own (as the machine's root directory is) and runs ./card with the root
directory as the card root (QRD_CARD_ROOT=/)."""
import fcntl
import os
import pathlib
import shutil
import signal
import subprocess
import termios
import time

import pytest

from conftest import SOURCE_DIR, patience, program, wait_until

CARD = SOURCE_DIR / "card"

# A mount namespace in which / is a mount point again (a chroot's is not),
# its root bound at $1, then ./card inside it: each step replaces the one
# before, so that the process started is ./card's own.
AS_ON_THE_MACHINE = r'''
set -e
trap 'trap - INT; kill -INT $$' INT  # not lost while mount runs (as in ./card)
top=$1
shift
mount --rbind / "$top"
cd "$top"
exec chroot "$top" /usr/bin/env QRD_CARD_ROOT=/ PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
'''


def card(top, *command, terminal=None):
    """COMMAND (./card ..., or timeout ... ./card ...) as on the machine; with
    `terminal` (a pty's other end) as a terminal's foreground job."""
    top.mkdir(exist_ok=True)
    return subprocess.Popen(["unshare", "--mount", "--propagation", "unchanged", "--", "bash", "-c",
                             AS_ON_THE_MACHINE, "card", str(top), *command],
                            stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            preexec_fn=as_from_a_terminal if terminal is None else at_a_terminal)


def as_from_a_terminal():
    """INT and QUIT as a shell at a terminal leaves them to its commands, even
    when the tests were started by a script's `... &`, which ignores them (as
    ./card then does, and the command it runs)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def at_a_terminal():
    """A session of its own whose controlling terminal is standard input."""
    as_from_a_terminal()
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def running(marker, where="cmdline"):
    """Processes whose command line (or other /proc file) holds `marker`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and marker.encode() in (entry / where).read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def sleeping(marker):
    """Whether `sleep MARKER` itself runs (./card and the harness have these
    words among their arguments from their start)."""
    for pid in running("sleep\0" + marker):
        try:
            if pathlib.Path("/proc/%d/cmdline" % pid).read_bytes() == b"sleep\0%s\0" % marker.encode():
                return True
        except OSError:
            continue
    return False


def test_timeout_ends_the_command_inside_and_leaves_no_process(tmp_path):
    marker = "30.%d" % os.getpid()  # a sleep of this test alone
    start = time.monotonic()
    process = card(tmp_path / "top", "timeout", "3", str(CARD), "exec", "sleep", marker)
    output, _ = process.communicate(timeout=120)
    took = time.monotonic() - start
    assert process.returncode == 124, output
    assert took < 25, "timeout 3 ./card exec sleep 30 took %.1f s" % took
    wait_until(lambda: not running("sleep\0" + marker), 10, "no sleep left")


def test_signals_reach_the_command_and_card_ends_as_the_command_ended(tmp_path):
    # TERM, HUP and INT to ./card end a sleep inside as they end it alone;
    # USR1 reaches a handler of the command, which then ends with 7.
    catcher = ("import signal, sys, time\n"
               "signal.signal(signal.SIGUSR1, lambda *a: sys.exit(7))\n"
               "print('ready', flush=True)\n"
               "time.sleep(60)\n")
    cases = [(signal.SIGTERM, ["sleep", "61.%d" % os.getpid()], -signal.SIGTERM),
             (signal.SIGHUP, ["sleep", "62.%d" % os.getpid()], -signal.SIGHUP),
             (signal.SIGINT, ["sleep", "63.%d" % os.getpid()], -signal.SIGINT),
             (signal.SIGUSR1, ["python3", "-c", catcher], 7)]
    for sent, command, status in cases:
        process = card(tmp_path / "top", str(CARD), "exec", *command)
        if command[0] == "python3":
            assert process.stdout.readline().strip() == "ready"
        else:
            wait_until(lambda: sleeping(command[1]), 30, "the sleep to run")
        process.send_signal(sent)
        output, _ = process.communicate(timeout=60)
        assert process.returncode == status, (sent, output)
        if command[0] == "sleep":
            assert not running("sleep\0" + command[1]), sent


# Each stands in for a command ./card runs before it starts the command asked
# for: it does its work, closes its output and waits until the test has sent
# ./card an INT, which then comes while ./card waits for a command that ends
# well.
SLOW_STEP = r'''#!/bin/bash
"/usr/bin/${0##*/}" "$@"
status=$?
exec >&-
touch "$STEP_DIR/waiting"
until [ -e "$STEP_DIR/sent" ]; do sleep 0.05; done
exit $status
'''


def end(process, marker):
    """No ./card run nor sleep of `marker` left, whatever became of them."""
    if process.poll() is None:
        process.kill()
    for pid in running("sleep\0" + marker):
        os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("step", ["mktemp", "cat", "chmod", "cmp"])
def test_an_int_while_card_prepares_ends_it_before_the_command(tmp_path, step):
    # bash takes an INT that comes while it waits for a command ending well
    # as handled by that command; ./card must end by it all the same, and
    # never start the sleep.
    steps = tmp_path / "steps"
    steps.mkdir()
    (steps / step).write_text(SLOW_STEP)
    (steps / step).chmod(0o755)
    marker = "64.%d" % os.getpid()
    process = card(tmp_path / "top", "/usr/bin/env", "STEP_DIR=%s" % steps,
                   "PATH=%s:/usr/sbin:/usr/bin:/sbin:/bin" % steps, str(CARD), "exec", "sleep", marker)
    try:
        wait_until(lambda: (steps / "waiting").exists(), 60, "./card to run " + step)
        process.send_signal(signal.SIGINT)
        (steps / "sent").touch()
        output, _ = process.communicate(timeout=patience(60))
    finally:
        end(process, marker)
    assert process.returncode == -signal.SIGINT, output
    assert not sleeping(marker)


def test_a_signal_at_any_moment_of_the_start_ends_the_command(tmp_path):
    # INT, TERM and HUP sent while ./card starts: from its first line until
    # the command runs, through the relay, unshare and the namespace's first
    # process. Each run ends by the signal and leaves no process.
    marker = "65.%d" % os.getpid()
    process = card(tmp_path / "top", str(CARD), "exec", "sleep", marker)
    start = time.monotonic()
    wait_until(lambda: sleeping(marker), 60, "the sleep to run")
    started = time.monotonic() - start
    process.terminate()
    process.communicate(timeout=patience(60))
    sent = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
    for n in range(30):
        marker = "65.%d%02d" % (os.getpid(), n)
        process = card(tmp_path / "top", str(CARD), "exec", "sleep", marker)
        time.sleep(started * n / 30)
        process.send_signal(sent[n % 3])
        try:
            output, _ = process.communicate(timeout=patience(60))
        except subprocess.TimeoutExpired:
            raise AssertionError("%s sent %.2f s into ./card's start (run %d of 30) did not end the command" % (
                sent[n % 3].name, started * n / 30, n)) from None
        finally:
            end(process, marker)
        assert process.returncode == -sent[n % 3], (n, output)
        wait_until(lambda: not running("sleep\0" + marker), 10, "no sleep left")


def clone(directory):
    """The source tree as a fresh clone has it: no build tree."""
    copy = directory / "clone"
    shutil.copytree(SOURCE_DIR, copy, ignore=lambda where, names: [
        name for name in names
        if pathlib.Path(where) == SOURCE_DIR and (name.startswith("build") or name == ".git")])
    return copy


def marked(mark):
    """The processes whose environment holds QRD_MARK=`mark`: ./card and all
    it started (./card passes QRD_ variables into the root)."""
    return running("QRD_MARK=%s\0" % mark, "environ")


@pytest.fixture(scope="module")
def unbuilt(tmp_path_factory):
    """One clone for the builds below, each going on from where the one
    before was stopped; its build trees go with it."""
    source = clone(tmp_path_factory.mktemp("unbuilt"))
    yield source
    shutil.rmtree(source, ignore_errors=True)


@pytest.mark.parametrize("command, stop", [("build", "TERM"), ("build", "HUP"), ("test", "INT"), ("run", "TERM"),
                                           ("run", "ctrl-c")])
def test_a_stop_while_it_builds_ends_the_build(tmp_path, unbuilt, command, stop):
    # A real build in the middle of its work (a compiler running), stopped
    # by a signal to ./card alone or by Ctrl-C at its terminal: ./card ends
    # by that signal and none of the processes of the build is left.
    mark = "%d.%s" % (os.getpid(), tmp_path.name)
    controller, terminal = os.openpty() if stop == "ctrl-c" else (None, None)
    process = card(tmp_path / "top", "/usr/bin/env", "QRD_MARK=" + mark, "QRD_JOBS=1", "QRD_SANITIZE=OFF",
                   str(unbuilt / "card"), command, terminal=terminal)
    try:
        wait_until(lambda: "cc1plus" in map(program, marked(mark)), 300, "./card to compile")
        if stop == "ctrl-c":
            os.write(controller, b"\x03")
        else:
            process.send_signal(signal.Signals["SIG" + stop])
        wait_until(lambda: not marked(mark), 10, "no process of the build left")
        output, _ = process.communicate(timeout=patience(10))
    finally:
        for pid in marked(mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if process.poll() is None:
            process.kill()
            process.communicate()
        for fd in (controller, terminal):
            if fd is not None:
                os.close(fd)
    assert process.returncode == -signal.Signals["SIG" + ("INT" if stop == "ctrl-c" else stop)], output


def test_the_one_test_recipe_without_a_test_build_says_what_is_missing(tmp_path):
    # The README's recipe on a clone that has not run ./card build: it ends
    # at once, naming the tree and the command that makes it, before it
    # makes any media in it.
    source = clone(tmp_path)
    process = card(tmp_path / "top", "/usr/bin/env", "-u", "QRD_BINARY_DIR", "-u", "QRD_SOURCE_DIR",
                   "QRD_NO_SCHED_FIFO=1", str(source / "card"), "exec", "tests/netns-run", "python3", "-m", "pytest",
                   "-q", "tests/system/test_run_card.py", "-k", "taken_while")
    try:
        output, _ = process.communicate(timeout=patience(60))
    finally:
        if process.poll() is None:
            process.kill()  # and with ./card, the namespace of all it started
            process.communicate()
    assert process.returncode == 4, output
    assert "no test build in %s/build (bin/hwmodel is missing): run ./card build first" % source in output
    assert not (source / "build").exists()
