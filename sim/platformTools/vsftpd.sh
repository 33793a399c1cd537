#!/bin/sh
# Stand-in for the card's FTP server init script /etc/init.d/vsftpd: "start"
# makes the upload directory /var/run/ftp/in (the controller's package lands
# there), or fails when the plan says ftp=fail; "stop" only records. Serves
# nothing: tests put the package in place themselves.
set -u
. "${QRD_ROOT:?the stand-in runs only inside a simulated card}/upgrade/upgrade-plan.sh"
record "vsftpd${*:+ $*}"
case ${1:-} in
  start)
    [ "$ftp" = fail ] && { echo "vsftpd: cannot start (planned failure)" >&2; exit 1; }
    mkdir -p "$root/var/run/ftp/in" ;;
  stop) ;;
  *) echo "usage: vsftpd start|stop" >&2; exit 2 ;;
esac
