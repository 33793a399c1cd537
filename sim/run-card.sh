#!/bin/bash
# The simulated card, started by ./card run inside the card root: the
# stand-ins of the platform, then the firmware, in the foreground. Ctrl-C or
# SIGTERM stops everything started here.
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
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  wait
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

# The frame link runs over TCP 5100 (USE_NETWORK) instead of /dev/ttyS0.
echo "card: starting qrd6294-firmware (Ctrl-C stops the card)"
USE_NETWORK=1 "$bin/qrd6294-firmware" &
pids+=($!)
echo "card: the frame link listens on TCP 5100; open the frame controller's console with"
echo "card:     ./card exec build/bin/frame-console"
wait
