#!/bin/sh
# Stand-in for the card's /upgrade/legacy_upgrade.sh: "start" makes the
# package directory ready (on the card a RAM disk mounted at
# /var/run/ftp/in), "stop" is called when the controller stopped sending.
# Records each call.
set -u
. "${QRD_ROOT:?the stand-in runs only inside a simulated card}/upgrade/upgrade-plan.sh"
record "legacy_upgrade.sh${*:+ $*}"
case ${1:-} in
  start) mkdir -p "$root/var/run/ftp/in" ;;
  stop) ;;
  *) echo "usage: legacy_upgrade.sh start|stop" >&2; exit 2 ;;
esac
