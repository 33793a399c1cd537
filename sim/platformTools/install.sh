#!/bin/sh
# Installs the simulated card's stand-ins for the platform tools the
# firmware starts: /etc/snapshot.sh, /usr/sbin/sysrestart, /sbin/init,
# /usr/local/zq4/bin/upgradeUBoot-standalone.sh, and the upgrade's scripts
# /upgrade/upgrade.sh, /upgrade/legacy_upgrade.sh and /etc/init.d/vsftpd
# (their plan: upgrade-plan.sh). Each records the request in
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
mkdir -p "$root/etc/init.d" "$root/upgrade" "$root/usr/sbin" "$root/sbin" "$root/usr/local/zq4/bin" "$root/var/log"
install -m 0755 "$here/snapshot.sh" "$root/etc/snapshot.sh"
install -m 0755 "$here/record-request.sh" "$root/usr/sbin/sysrestart"
install -m 0755 "$here/record-request.sh" "$root/sbin/init"
install -m 0755 "$here/record-request.sh" "$root/usr/local/zq4/bin/upgradeUBoot-standalone.sh"
install -m 0644 "$here/upgrade-plan.sh" "$root/upgrade/upgrade-plan.sh"
install -m 0755 "$here/upgrade.sh" "$root/upgrade/upgrade.sh"
install -m 0755 "$here/legacy-upgrade.sh" "$root/upgrade/legacy_upgrade.sh"
install -m 0755 "$here/vsftpd.sh" "$root/etc/init.d/vsftpd"
