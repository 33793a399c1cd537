"""A stand-in that fails in a test (its stop() gives a status other than 0,
or it was killed) leaves the end of its output in the test's failure, with
how it ended: the codec's RTSP server, the hardware model, the firmware and
flowhost as conftest runs them, here played by scripts that print 300 lines
and then fail, in a pytest run of their own."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, TAIL_LINES

LINES = 300

# name: (what it does on its stop signal, set before it says it is ready;
# the line that says it is ready; what it does then)
FAKES = {
    "codec-rtsp-server": ("", "codec-rtsp-server: serving rtsp://127.0.0.2/hiProxy rtsp://127.0.0.2/loProxy",
                          'while read -r line; do [ "$line" = quit ] && { lines; exit 1; }; echo ok; done'),
    "hwmodel": ("trap 'lines; exit 3' INT", "hwmodel: serving on $2", "while :; do sleep 0.05; done"),
    "qrd6294-firmware": ("", "firmware: started", "lines; while :; do sleep 0.05; done"),  # killed
    "flowhost": ("trap 'lines; exit 2' TERM", "flowhost: listening on 8888", "while :; do sleep 0.05; done"),
}

INNER = '''
import os, pathlib, signal
import conftest
conftest.BIN = pathlib.Path(os.environ["FAKE_BIN"])

def test_codec_rtsp_server(tmp_path):
    codec = conftest.CodecRtspServer(tmp_path)
    assert codec.control("pause hiProxy")
    assert codec.stop() == 0

def test_hwmodel(tmp_path):
    model = conftest.HardwareModel(tmp_path / "hwmodel.sock")
    assert model.stop() == 0

def test_qrd6294_firmware(tmp_path):
    firmware = conftest.FirmwareProcess(tmp_path)
    firmware.wait_log("qrd6294-firmware line 300")
    assert firmware.stop(signal.SIGKILL) == 0

def test_flowhost(tmp_path):
    assert conftest.FlowhostProcess(tmp_path).stop() == 0
'''


@pytest.fixture(scope="module")
def failures(tmp_path_factory):
    """The output of a pytest run whose four tests each see their stand-in fail."""
    directory = tmp_path_factory.mktemp("fakes")
    for name, (trap, ready, then) in FAKES.items():
        fake = directory / name
        fake.write_text('#!/bin/bash\nlines() { for i in $(seq %d); do echo "%s line $i"; done; }\n%s\necho "%s"\n%s\n'
                        % (LINES, name, trap, ready, then))
        fake.chmod(0o755)
    (directory / "test_inner.py").write_text(INNER)
    env = dict(os.environ, FAKE_BIN=str(directory), PYTHONPATH=str(SOURCE_DIR / "tests/system"))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "--basetemp", str(directory / "tmp"), "test_inner.py"],
                         cwd=directory, env=env, capture_output=True, text=True, timeout=300)
    assert "4 failed" in run.stdout, run.stdout + run.stderr
    return {name: section for name, section in zip(
        ("codec-rtsp-server", "hwmodel", "qrd6294-firmware", "flowhost"),
        run.stdout.split("_ test_")[1:])}


# Its status, how it ended, its lines in all (its ready line, the codec's
# "ok" to the test's control line and its LINES) and where they all are.
@pytest.mark.parametrize("name, status, ended, total, where", [
    ("codec-rtsp-server", 1, "exit status 1", LINES + 2, "kept by the test, not in a file"),
    ("hwmodel", 3, "exit status 3", LINES + 1, "kept by the test, not in a file"),
    ("qrd6294-firmware", -9, "killed by signal KILL", LINES + 1, "all of it in "),
    ("flowhost", 2, "exit status 2", LINES + 1, "all of it in "),
])
def test_a_failed_stand_in_shows_the_end_of_its_output_in_the_failure(failures, name, status, ended, total, where):
    failure = failures[name]
    assert "assert %d (%s %s; its output is printed below) == 0" % (status, name, ended) in failure, failure
    assert ("---- %s ended with %s: the last %d of its %d lines of output (%s"
            % (name, ended, TAIL_LINES, total, where)) in failure, failure
    shown = [line for line in failure.splitlines() if line.startswith(name + " line ")]
    assert shown == ["%s line %d" % (name, i) for i in range(LINES - TAIL_LINES + 1, LINES + 1)], failure
    if where.startswith("all of it in"):
        log = pathlib.Path(failure.split(where)[1].split(")")[0])
        assert log.read_text().count(" line ") == LINES
