"""sim/measure-outages.py as a person runs it: with a fault list that lacks
"start" it turns the main stream on itself, waits until it is steady and
measures the outage a killed flowhost makes (it ends, and the stream is
steady again within the window); with the main stream's port 5004 taken it
names the port and the program that holds it and ends with status 1 before
it starts a card; either way it leaves nothing in the temporary directory."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest

from conftest import BINARY_DIR, SOURCE_DIR, patience

TOOL = SOURCE_DIR / "sim/measure-outages.py"
WINDOW = 30


@pytest.fixture
def temporary():
    """The tool's temporary directory, short enough for the Unix sockets of
    the card it makes there."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="mo-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def measure(temporary, *args):
    env = dict(os.environ, TMPDIR=str(temporary))
    out = subprocess.run([sys.executable, str(TOOL), "--binary-dir", str(BINARY_DIR), *args], env=env,
                         capture_output=True, text=True, timeout=patience(600))
    print(out.stdout + out.stderr)
    return out


def test_a_taken_main_port_is_named_and_nothing_is_left(temporary):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as player:
        player.bind(("127.0.0.1", 5004))
        out = measure(temporary, "--faults", "flowhost-kill")
    assert out.returncode == 1
    said = out.stdout + out.stderr
    assert "port 5004" in said and "(pid %d)" % os.getpid() in said, said
    assert "Traceback" not in said
    assert list(temporary.iterdir()) == []


def test_without_a_start_fault_the_stream_is_turned_on_and_a_real_outage_measured(temporary):
    out = measure(temporary, "--faults", "flowhost-kill", "--window", str(WINDOW), "--steady", "3")
    assert out.returncode == 0
    assert re.search(r"about \d+ min in all", out.stdout), out.stdout
    assert "main stream on (not measured" in out.stdout
    line = re.search(r"^flowhost -9 +outage +([\d.]+) s .* steady at (\S+)", out.stdout, re.M)
    assert line, out.stdout
    # The stream stopped and came back within the window.
    assert 0 < float(line[1]) < WINDOW and line[2] != "never", line[0]
    assert list(temporary.iterdir()) == []
