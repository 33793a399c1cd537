#!/bin/sh
# Installs the simulated card's stand-ins for the platform tools the
# firmware starts: /etc/snapshot.sh, /usr/sbin/sysrestart, /sbin/init and
# /usr/local/zq4/bin/upgradeUBoot-standalone.sh. Each records the request in
# /var/log/platform-tools.log of the card; none touches the machine it runs
# on. Refreshed on every run.
#
#   install.sh [ROOT]     ROOT defaults to $QRD_ROOT; it must not be /
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=${1:-${QRD_ROOT:-}}
root=${root%/}
if [ -z "$root" ]; then
  echo "platform tools: no card root given; the stand-ins are only installed into a simulated card" >&2
  exit 1
fi
mkdir -p "$root/etc" "$root/usr/sbin" "$root/sbin" "$root/usr/local/zq4/bin" "$root/var/log"
install -m 0755 "$here/snapshot.sh" "$root/etc/snapshot.sh"
install -m 0755 "$here/record-request.sh" "$root/usr/sbin/sysrestart"
install -m 0755 "$here/record-request.sh" "$root/sbin/init"
install -m 0755 "$here/record-request.sh" "$root/usr/local/zq4/bin/upgradeUBoot-standalone.sh"
