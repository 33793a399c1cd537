"""Command lines of the two programs."""
import subprocess

import pytest

from conftest import BIN

FIRMWARE_USAGE = "usage: cmd [-s][-c][-v level][-r filename][-d delay(ms)][-S][-K] [-e]\n"


@pytest.mark.parametrize("args", [["-h"], ["-v", "3", "-d", "2", "-h"], ["-S", "-K", "-e", "-h", "-d", "1"]])
def test_firmware_help_prints_usage_and_exits_0(args, card_root):
    r = subprocess.run([str(BIN / "qrd6294-firmware"), *args], capture_output=True, text=True, timeout=10,
                       env={"QRD_ROOT": str(card_root)})
    assert r.returncode == 0
    assert r.stdout == FIRMWARE_USAGE


def test_regprobe_help_lists_devices():
    r = subprocess.run([str(BIN / "regprobe"), "-h"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0
    assert r.stdout.startswith("usage: %s [-i deviceId] [-r register]" % (BIN / "regprobe"))
    assert " 6- DeviceId: \n              SPARTAN-FPGA -> 1\n              GPIOs -> 4\n" in r.stdout
    assert r.stdout.endswith(" 8- For a write data from a file use the -f option indicating the file name.\n")
