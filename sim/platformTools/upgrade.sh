#!/bin/sh
# Stand-in for the card's upgrade script /upgrade/upgrade.sh: checks the
# package the controller uploaded (/var/run/ftp/in/vidpack.tar.gz, a gzip
# tar), reports its stages in /var/log/upgrade_status (status, text,
# progress; the final status in hexadecimal, as C notation allows) and asks
# for a reboot through /var/log/reboot. The plan file chooses failures
# (upgrade-plan.sh). Installs nothing.
set -u
. "${QRD_ROOT:?the stand-in runs only inside a simulated card}/upgrade/upgrade-plan.sh"
record "upgrade.sh${*:+ $*}"
status=$root/var/log/upgrade_status

say() {
  printf '%s\n%s\n%s\n' "$1" "$2" "$3" > "$status.new" && mv "$status.new" "$status"
}

say 2 "Checking package" 10
case $upgrade in
  crash) exit 3 ;;
  hang)
    n=0
    while [ -d "$root/var/log" ] && [ ! -e "$sim/upgrade-release" ] && [ $n -lt 3000 ]; do
      sleep 0.1
      n=$((n + 1))
    done
    exit 1 ;;
esac
sleep "$step"
if [ "$upgrade" = fail ] || ! tar -tzf "$package" > /dev/null 2>&1; then
  say 242 "Package is not valid." 10
  exit 1
fi
record "upgrade.sh installs $(tar -tzf "$package" | tr '\n' ' ')"
say 2 "Installing" 50
sleep "$step"
say 2 "Finishing" 90
sleep "$step"
# The text first, then the marker (which alone makes the card report 240),
# then the final status.
say 2 "Upgrade done, reboot needed." 100
touch "$root/var/log/reboot"
say 0xF0 "Upgrade done, reboot needed." 100
