"""The simulated card as ./card run starts it: the hardware model first, the
firmware on it, both stopped by Ctrl-C, and the model's state kept across
runs; the control tool as a person uses it."""
import binascii
import os
import signal
import struct
import subprocess

from conftest import BIN, HardwareModel, connect, recv_exact, run_card, stop_card, wait_until


def ctl(root, *command):
    # As a person in the card root would: the card's own socket under QRD_ROOT.
    return subprocess.run([str(BIN / "hwmodel-ctl")] + list(command), capture_output=True, text=True, timeout=30,
                          env={"QRD_ROOT": str(root), "PATH": os.environ.get("PATH", "")})


def read_fpga_version():
    """Words 0-2 of the FPGA through the register debug server."""
    head = bytes([0x7F, 1, 1]) + struct.pack(">I", 0) + bytes([3])
    with connect(8989, timeout=20) as s:
        s.settimeout(10)
        s.sendall(head + struct.pack(">H", binascii.crc_hqx(head, 0xFFFF)))
        reply = recv_exact(s, 7)
    assert len(reply) == 7, reply
    return reply


def test_card_runs_on_the_hardware_model_and_the_model_keeps_its_state(card_root):
    card = run_card(card_root)
    try:
        assert read_fpga_version() == b"\x00\x43\x04\x17\x00\x01\x00"
        assert ctl(card_root, "status").returncode == 0
        # The firmware's own traffic reaches the model: the video status
        # probe on the FPGA, the module keep-alive, the SFP poller.
        for device, entry in (("fpga", "fpga w:00003010 r:"), ("module", "module w:8281"),
                              ("sfpa0", "sfpa0 w:00 sfpa0 r:80")):
            wait_until(lambda: entry in ctl(card_root, "bus", "log", device).stdout, 20, entry)
        assert ctl(card_root, "video", "unlock").stdout == "video unlocked format 4\n"
        assert ctl(card_root, "rear", "21").stdout == "rear 21\n"
        assert ctl(card_root, "sfp", "remove").returncode == 0
        refused = ctl(card_root, "sfp", "set", "colour", "3")
        assert refused.returncode == 1 and "usage: sfp set" in refused.stderr
    finally:
        output = stop_card(card)
    assert "card: hardware model on" in output
    assert output.index("firmware: stopped") < output.index("hwmodel: stopped")
    assert ctl(card_root, "status").returncode == 2  # no model any more

    card = run_card(card_root)
    try:
        read_fpga_version()
        status = ctl(card_root, "status").stdout
        assert "video unlocked" in status and "sfp absent" in status
        assert ctl(card_root, "rear").stdout == "rear 21\n"
        assert ctl(card_root, "reg", "get", "fpga", "0x3010").stdout == "0000\n"
    finally:
        output = stop_card(card)
    assert "hwmodel: state restored from" in output


def test_control_tool_answers_help_and_refuses_what_it_does_not_know(card_root):
    model = HardwareModel("@qrd-ctl-test-%d" % os.getpid())
    try:
        shown = model.ctl("help")
        assert shown.returncode == 0
        for command in ("video", "sfp", "rear", "variant", "attention", "gpio log", "bus log", "reg get", "stall",
                        "codec hang"):
            assert command in shown.stdout
        unknown = model.ctl("teleport")
        assert unknown.returncode == 1
        assert unknown.stderr == 'unknown command "teleport" (help lists the commands)\n'
    finally:
        assert model.stop(signal.SIGTERM, timeout=10) == 0
