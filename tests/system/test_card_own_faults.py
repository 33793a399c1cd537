"""A fault the README teaches reaches the card it is meant for and no other:
its recipe for a codec hang, run as ./card exec runs it (next to the card,
with its QRD_ROOT, on a machine whose processes it can all see) while a
second card runs beside it in a network namespace and a card file system of
its own, started first, hangs this card's codec alone; the other card's
codec goes on, with no hang pending."""
import os
import pathlib
import re
import signal
import subprocess

from conftest import BIN, BINARY_DIR, SOURCE_DIR, KeptOutput, descendants, patience, program, run_card, wait_until
from test_readme import code_blocks

EXEC = "./card exec "
USR1 = 1 << (signal.SIGUSR1 - 1)


def hang_recipe():
    """The README's example whose comment says the codec hangs, without
    ./card exec, which runs it next to the card."""
    for block in code_blocks():
        for line in block:
            command, _, comment = line.partition("#")
            if line.startswith(EXEC) and re.search(r"\bhangs?\b", comment):
                return command[len(EXEC):].strip()
    raise AssertionError("the README shows no example that makes the codec hang")


class OtherCard:
    """A card another user runs on the machine: in a network namespace of
    its own (its ports beside this test's card's), on its own card file
    system; its output kept."""

    def __init__(self, root):
        env = {"QRD_ROOT": str(root), "QRD_BINARY_DIR": str(BINARY_DIR), "PATH": os.environ.get("PATH", ""),
               "QRD_TIME_SCALE": "10"}
        self.process = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec bash "$0"',
             str(SOURCE_DIR / "sim/run-card.sh")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=env)
        self.output = KeptOutput(self.process.stdout)

    def text(self):
        return "".join(self.output.lines)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=patience(60))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        print("---- the other card's output ----\n" + self.output.text())


def codec_board(pid):
    """The codec board among the processes below `pid`: the codec-processor
    whose parent is none (its firmware is a child of the same name)."""
    def board():
        pids = [p for p in descendants(pid) if program(p) == "codec-processor"]
        boards = []
        for p in pids:
            try:
                parent = int(pathlib.Path("/proc/%d/stat" % p).read_text().rsplit(")", 1)[1].split()[1])
            except OSError:
                return None
            if parent not in pids:
                boards.append(p)
        return boards[0] if len(boards) == 1 else None
    return wait_until(board, 30, "one codec board")


def pending(pid):
    """The signals pending for process `pid` (its own and its thread group's), as a mask."""
    status = pathlib.Path("/proc/%d/status" % pid).read_text()
    return int(re.search(r"^ShdPnd:\s*(\w+)", status, re.M)[1], 16) | int(re.search(r"^SigPnd:\s*(\w+)", status,
                                                                                   re.M)[1], 16)


def test_the_readmes_codec_hang_hangs_this_cards_codec_alone(tmp_path):
    recipe = hang_recipe()
    (tmp_path / "other").mkdir()
    (tmp_path / "own").mkdir()
    other = OtherCard(tmp_path / "other")
    card = None
    try:
        # The other card's codec runs first: the oldest of the machine.
        wait_until(lambda: "codec: up:" in other.text() or other.process.poll() is not None, 120,
                   "the other card's codec")
        assert other.process.poll() is None, other.output.text()
        card = run_card(tmp_path / "own")
        own = KeptOutput(card.stdout)
        wait_until(lambda: "codec: up:" in "".join(own.lines) or card.poll() is not None, 120, "this card's codec")
        assert card.poll() is None, own.text()
        other_board = codec_board(other.process.pid)
        # As ./card exec runs it: next to this card, its programs on the PATH.
        env = {"QRD_ROOT": str(tmp_path / "own"), "PATH": str(BIN) + ":" + os.environ.get("PATH", "")}
        ran = subprocess.run(["bash", "-c", recipe], cwd=SOURCE_DIR, env=env, capture_output=True, text=True,
                             timeout=60)
        print("%s: %d\n%s%s" % (recipe, ran.returncode, ran.stdout, ran.stderr))
        assert ran.returncode == 0
        wait_until(lambda: "codec: hung:" in "".join(own.lines), 30, "this card's codec to hang")
        # The other card's codec took nothing: no hang said, none pending.
        assert "codec: hung" not in other.text()
        assert other.process.poll() is None and not pending(other_board) & USR1
    finally:
        if card is not None:
            card.send_signal(signal.SIGINT)
            card.wait(timeout=patience(120))
            print("---- this card's output ----\n" + own.text())
        other.stop()
