#!/bin/sh
# Stand-in for a platform tool of the simulated card (reboot, restart,
# boot-loader upgrade): records that it was asked for, with its arguments,
# and does nothing else.
set -eu
root=${QRD_ROOT:?the stand-in runs only inside a simulated card}
mkdir -p "$root/var/log"
echo "$(date '+%Y-%m-%d %H:%M:%S') $(basename "$0")${*:+ $*}" >> "$root/var/log/platform-tools.log"
