#!/bin/bash
# The simulated card, started by ./card run inside the card root: the
# stand-ins of the platform (the hardware model first), then the firmware, in
# the foreground. Ctrl-C or SIGTERM stops everything started here, the
# firmware first.
#
# QRD_ROOT, when set, is the card's file system (tests run a card in a
# temporary one); QRD_BINARY_DIR the build tree (default build/).
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${QRD_BINARY_DIR:-$top/build}/bin
root=${QRD_ROOT:-}
pids=()

stop_all() {
  trap - INT TERM
  echo "card: stopping"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -INT "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  exit 0
}
trap stop_all INT TERM

# The firmware: its start-up configuration (every service enabled) and the
# directories it writes to.
mkdir -p "$root/usr/local/zq4/firmware" "$root/var/run" "$root/var/log"
cp "$top/sim/configuration.xml" "$root/usr/local/zq4/firmware/configuration.xml"
# Card data (boot loader's environment, preset directory): made on the first run.
"$top/sim/carddata/setup-card-data.sh" || exit 1
# Stand-ins for the platform tools the firmware starts (snapshot, reboots).
"$top/sim/platformTools/install.sh" "$root" || exit 1

# The hardware model: FPGA, SDI chips, plug-in module, SFP, power sequencer
# and GPIO lines, kept across runs in its state file. The firmware reaches it
# through QRD_HWMODEL; hwmodel-ctl drives it (hwmodel-ctl help).
model=$root/var/run/hwmodel.sock
mkdir -p "$root/var/lib/qrd6294-sim"
"$bin/hwmodel" -s "$model" -f "$root/var/lib/qrd6294-sim/hwmodel.state" &
pids+=($!)
for _ in $(seq 200); do
  "$bin/hwmodel-ctl" -s "$model" status >/dev/null 2>&1 && break
  sleep 0.05
done
export QRD_HWMODEL=$model
echo "card: hardware model on $model (drive it with: build/bin/hwmodel-ctl -s $model help)"

# The frame link runs over TCP 5100 (USE_NETWORK) instead of /dev/ttyS0.
echo "card: starting qrd6294-firmware (Ctrl-C stops the card)"
USE_NETWORK=1 "$bin/qrd6294-firmware" &
pids+=($!)
echo "card: the frame link listens on TCP 5100; open the frame controller's console with"
echo "card:     ./card exec build/bin/frame-console"
# Until a stop signal, or until the firmware ends by itself.
wait "${pids[-1]}"
stop_all
