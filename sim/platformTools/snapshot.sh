#!/bin/sh
# Stand-in for the card's diagnostic snapshot script: packs the card's logs,
# presets and build files into /media/ram/snapshot/snapshot.tar.gz.
set -eu
root=${QRD_ROOT:?the stand-in runs only inside a simulated card}
out=$root/media/ram/snapshot
mkdir -p "$out" "$root/var/log"
echo "$(date '+%Y-%m-%d %H:%M:%S') snapshot.sh" >> "$root/var/log/platform-tools.log"
cd "$root"
set --
for item in var/log usr/local/zq4/presets usr/local/zq4/firmware/configuration.xml etc/buildnumber etc/buildid; do
  [ -e "$item" ] && set -- "$@" "$item"
done
tar -czf "$out/snapshot.tar.gz.tmp" "$@"
mv "$out/snapshot.tar.gz.tmp" "$out/snapshot.tar.gz"
