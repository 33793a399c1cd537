#!/bin/bash
# The simulated card, started by ./card run inside the card root: the
# stand-ins of the platform, then the firmware, in the foreground. Ctrl-C or
# SIGTERM stops everything started here.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
pids=()

stop_all() {
  trap - INT TERM
  echo "card: stopping"
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  wait
  exit 0
}
trap stop_all INT TERM

mkdir -p /usr/local/zq4/firmware /var/run /var/log
[ -f "$top/sim/configuration.xml" ] && cp "$top/sim/configuration.xml" /usr/local/zq4/firmware/configuration.xml
# Card data (boot loader's environment, preset directory): made on the first run.
"$top/sim/carddata/setup-card-data.sh" || exit 1

echo "card: starting qrd6294-firmware (Ctrl-C stops the card)"
"$bin/qrd6294-firmware" &
pids+=($!)
wait
