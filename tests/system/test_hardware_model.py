"""The simulated card as ./card run starts it: the hardware model first, the
firmware on it, both stopped by Ctrl-C, and the model's state kept across
runs; the control tool as a person uses it."""
import binascii
import os
import signal
import socket
import struct
import subprocess
import time

from conftest import BIN, BINARY_DIR, SOURCE_DIR


def start_card(root):
    return subprocess.Popen(["bash", str(SOURCE_DIR / "sim/run-card.sh")], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            env={"QRD_ROOT": str(root), "QRD_BINARY_DIR": str(BINARY_DIR), "QRD_TIME_SCALE": "10",
                                 "PATH": os.environ.get("PATH", "")})


def stop_card(card):
    card.send_signal(signal.SIGINT)
    output, _ = card.communicate(timeout=60)
    assert card.returncode == 0, output
    return output


def ctl(root, *command):
    # As a person in the card root would: the card's own socket under QRD_ROOT.
    return subprocess.run([str(BIN / "hwmodel-ctl")] + list(command), capture_output=True, text=True, timeout=30,
                          env={"QRD_ROOT": str(root), "PATH": os.environ.get("PATH", "")})


def read_fpga_version():
    """Words 0-2 of the FPGA through the register debug server."""
    head = bytes([0x7F, 1, 1]) + struct.pack(">I", 0) + bytes([3])
    deadline = time.monotonic() + 20
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", 8989), timeout=10)
            break
        except ConnectionRefusedError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    with s:
        s.sendall(head + struct.pack(">H", binascii.crc_hqx(head, 0xFFFF)))
        reply = b""
        while len(reply) < 7:
            part = s.recv(7 - len(reply))
            assert part
            reply += part
    return reply


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.1)


def test_card_runs_on_the_hardware_model_and_the_model_keeps_its_state(card_root):
    card = start_card(card_root)
    try:
        assert read_fpga_version() == b"\x00\x43\x04\x17\x00\x01\x00"
        assert ctl(card_root, "status").returncode == 0
        # The firmware's own traffic reaches the model: the video status
        # probe on the FPGA, the module keep-alive, the SFP poller.
        wait_for(lambda: "fpga w:00003010 r:" in ctl(card_root, "bus", "log", "fpga").stdout)
        wait_for(lambda: "module w: w:8281" in ctl(card_root, "bus", "log", "module").stdout)
        wait_for(lambda: "sfpa0 w:00 sfpa0 r:80" in ctl(card_root, "bus", "log", "sfpa0").stdout)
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

    card = start_card(card_root)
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
    model = subprocess.Popen([str(BIN / "hwmodel"), "-s", "@qrd-ctl-test-%d" % os.getpid()],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert model.stdout.readline().startswith("hwmodel: serving on")
        socket_name = "@qrd-ctl-test-%d" % os.getpid()
        shown = subprocess.run([str(BIN / "hwmodel-ctl"), "-s", socket_name, "help"], capture_output=True, text=True)
        assert shown.returncode == 0
        for command in ("video", "sfp", "rear", "variant", "attention", "gpio log", "bus log", "reg get", "stall"):
            assert command in shown.stdout
        unknown = subprocess.run([str(BIN / "hwmodel-ctl"), "-s", socket_name, "teleport"], capture_output=True,
                                 text=True)
        assert unknown.returncode == 1
        assert unknown.stderr == 'unknown command "teleport" (help lists the commands)\n'
    finally:
        model.send_signal(signal.SIGTERM)
        assert model.wait(timeout=10) == 0
