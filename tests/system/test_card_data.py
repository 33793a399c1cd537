"""The simulated card's stored data: the boot loader's environment block that
./card run gives the firmware, read back with the real fw_printenv tool."""
import subprocess

from conftest import SOURCE_DIR, boot_environment

SETUP = SOURCE_DIR / "sim/carddata/setup-card-data.sh"

DEFAULT_KEYS = {"ipaddr", "netmask", "gatewayip", "dhcp", "ethcfg", "hostname", "ethaddr", "serial#",
                "bootmode", "updmode", "updnoreboot", "streamhqport", "streamlqport", "streamhqip", "streamlqip"}


def fw_setenv(root, *args):
    subprocess.run(["fw_setenv", "-c", str(root / "etc/fw_env.config"), *args], check=True, capture_output=True)


def test_first_run_makes_a_valid_environment_and_later_runs_keep_it(card_root):
    subprocess.run([str(SETUP), str(card_root)], check=True, capture_output=True)
    env = boot_environment(card_root)
    assert DEFAULT_KEYS <= env.keys()
    assert env["ipaddr"] == "192.168.10.62"
    assert env["streamhqport"] == "5004"
    assert (card_root / "usr/local/zq4/presets").is_dir()

    fw_setenv(card_root, "ipaddr", "10.9.8.7")
    subprocess.run([str(SETUP), str(card_root)], check=True, capture_output=True)
    assert boot_environment(card_root)["ipaddr"] == "10.9.8.7"

    # The network factory reset script puts the network settings back.
    fw_setenv(card_root, "-s", str(card_root / "etc/factoryreset"))
    env = boot_environment(card_root)
    assert env["ipaddr"] == "192.168.10.62"
    assert env["ethaddr"] == "02:00:00:62:94:01"
