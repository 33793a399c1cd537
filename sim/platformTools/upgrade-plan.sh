# Shared by the simulated card's upgrade stand-ins (sourced, not run): the
# card root, the request log, and the plan a test or a person leaves in
# /var/lib/qrd6294-sim/upgrade-plan of the card, one setting a line:
#
#   upgrade=ok|fail|hang|crash   what upgrade.sh does (default ok): install
#                                the package; write a failure status and
#                                exit 1; keep saying "in progress" until
#                                /var/lib/qrd6294-sim/upgrade-release
#                                appears (at most 5 minutes); exit 3 without
#                                a final status
#   step=SECONDS                 pause between upgrade.sh's stages (default 1)
#   ftp=ok|fail                  whether vsftpd start succeeds (default ok)
root=${QRD_ROOT:?the stand-in runs only inside a simulated card}
sim=$root/var/lib/qrd6294-sim
upgrade=ok
step=1
ftp=ok
if [ -f "$sim/upgrade-plan" ]; then
  while IFS='=' read -r key value; do
    case $key in
      upgrade) upgrade=$value ;;
      step) step=$value ;;
      ftp) ftp=$value ;;
    esac
  done < "$sim/upgrade-plan"
fi
package=$root/var/run/ftp/in/vidpack.tar.gz
mkdir -p "$root/var/log"

record() {
  echo "$(date '+%Y-%m-%d %H:%M:%S') $*" >> "$root/var/log/platform-tools.log"
}
