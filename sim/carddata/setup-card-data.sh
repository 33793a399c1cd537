#!/bin/sh
# The simulated card's stored data, made the first time the card runs and
# kept afterwards: /etc/fw_env.config and the boot loader's environment block
# it names (a CRC-checked 16 KiB file standing in for the flash sector), the
# network factory-reset script /etc/factoryreset, and the preset directory.
#
#   setup-card-data.sh [ROOT]     ROOT defaults to $QRD_ROOT, else /
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=${1:-${QRD_ROOT:-}}
root=${root%/}
block=/var/lib/qrd6294-sim/bootenv.bin
config=$root/etc/fw_env.config

mkdir -p "$root/etc" "$root/var/lib/qrd6294-sim" "$root/usr/local/zq4/presets"
[ -f "$config" ] || echo "$root$block 0x0 0x4000" > "$config"
[ -f "$root/etc/factoryreset" ] || cp "$here/factoryreset" "$root/etc/factoryreset"
if [ ! -f "$root$block" ]; then
  truncate -s 16384 "$root$block"
  if ! fw_setenv -c "$config" -f "$here/bootenv-defaults" -s "$here/bootenv-defaults" 2>/dev/null; then
    rm -f "$root$block"
    echo "card: cannot make the boot loader's environment $root$block" >&2
    exit 1
  fi
  echo "card: made the boot loader's environment $root$block"
fi
