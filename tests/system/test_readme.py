"""Every `./card exec` example of the README, pasted as a person would, against
a running simulated card: each one works (exit status 0, no complaint), and
the ports the card listens on are the ones the README shows."""
import os
import re
import subprocess

from conftest import BIN, SOURCE_DIR, run_card, stop_card, wait_until

EXEC = "./card exec "


def code_blocks():
    """The lines of the README's ``` blocks, block by block."""
    blocks, current = [], None
    for line in (SOURCE_DIR / "README.md").read_text().splitlines():
        if line.startswith("```"):
            if current is None:
                current = []
            else:
                blocks.append(current)
                current = None
        elif current is not None:
            current.append(line)
    return blocks


def examples():
    """The commands after `./card exec`, without their trailing comments."""
    return [re.sub(r"\s{2,}#.*$", "", line[len(EXEC):]).strip()
            for block in code_blocks() for line in block if line.startswith(EXEC)]


def shown_ports():
    """Local Address:Port of the README's `ss -ltn` block."""
    for block in code_blocks():
        if block and block[0].startswith("State"):
            return sorted(line.split()[3] for line in block[1:])
    raise AssertionError("no ss -ltn output in the README")


def test_every_example_works_as_written(card_root):
    commands = examples()
    assert len(commands) >= 15 and "ss -ltn" in commands, commands
    card = run_card(card_root)
    # As ./card exec runs them: next to the card, its programs on the PATH.
    env = {"QRD_ROOT": str(card_root), "PATH": str(BIN) + ":" + os.environ.get("PATH", "")}
    try:
        wait_until(lambda: subprocess.run(["ss", "-ltnH", "sport = :5100"], capture_output=True,
                                          text=True).stdout.strip(), 30, "the frame link")
        for command in commands:
            # The status frames of 9009 are binary: replaced, not decoded.
            out = subprocess.run(["bash", "-c", command], cwd=SOURCE_DIR, env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, errors="replace", timeout=60)
            said = out.stdout + out.stderr
            assert out.returncode == 0, "%s: %d\n%s" % (command, out.returncode, said)
            assert "cannot" not in said and "unknown command" not in said, command + "\n" + said
            if command == "ss -ltn":
                ports = sorted(line.split()[3] for line in out.stdout.splitlines()[1:])
                assert ports == shown_ports()
    finally:
        output = stop_card(card, timeout=60)
    assert "card: stopped" in output
