"""./card exec as a person or a script uses it: the command inside the card
root gets every signal ./card is sent and ./card ends with the command's
status, so that `timeout 3 ./card exec sleep 30` ends after 3 s and leaves
no process, and a TERM ends the command as it would end it alone.

./card runs on the machine, the card root being a directory there; here the
test is inside that root, so it first gives the root a mount point of its
own (as the machine's root directory is) and runs ./card with the root
directory as the card root (QRD_CARD_ROOT=/)."""
import os
import pathlib
import signal
import subprocess
import time

from conftest import SOURCE_DIR, wait_until

CARD = SOURCE_DIR / "card"

# A mount namespace in which / is a mount point again (a chroot's is not),
# its root bound at $1, then ./card inside it: each step replaces the one
# before, so that the process started is ./card's own.
AS_ON_THE_MACHINE = r'''
set -e
top=$1
shift
mount --rbind / "$top"
cd "$top"
exec chroot "$top" /usr/bin/env QRD_CARD_ROOT=/ PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
'''


def card(top, *command):
    """COMMAND (./card ..., or timeout ... ./card ...) as on the machine."""
    top.mkdir(exist_ok=True)
    return subprocess.Popen(["unshare", "--mount", "--propagation", "unchanged", "--", "bash", "-c",
                             AS_ON_THE_MACHINE, "card", str(top), *command],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def running(marker):
    """Processes whose command line holds `marker`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and marker.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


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
            wait_until(lambda: running("sleep\0" + command[1]), 30, "the sleep to run")
        process.send_signal(sent)
        output, _ = process.communicate(timeout=60)
        assert process.returncode == status, (sent, output)
        if command[0] == "sleep":
            assert not running("sleep\0" + command[1]), sent
