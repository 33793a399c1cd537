#!/usr/bin/env bash
# suite-under-load.sh [-n RUNS] [-l] [-c CPUS] [-- CTEST ARGS...]
#
# Runs the whole suite (./card test) RUNS times in a row and prints a table
# of each run's build time, test time and failures:
#   -l       beside a full CPU load: one busy loop on every core of the
#            machine, started before the first run and ended after the last;
#   -c CPUS  pinned to these CPUs (taskset -c CPUS), with QRD_JOBS set to
#            their count unless QRD_JOBS is set already: "-c 0,1" is the
#            two-core machine.
# Each run's whole output is kept in suite-runs/<stamp>/run-N.log of the
# checkout. Run it from a clean clone to see what CI sees.
set -uo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
runs=1
load=0
cpus=""
while getopts "n:lc:" opt; do
  case "$opt" in
    n) runs=$OPTARG ;;
    l) load=1 ;;
    c) cpus=$OPTARG ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift

out="$TOP/suite-runs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"

pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  count=$(taskset -c "$cpus" nproc)
  export QRD_JOBS=${QRD_JOBS:-$count}
fi

burners=()
stop_load() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null; done
  burners=()
}
trap stop_load EXIT
# An interrupt ends every run, not only the current one, and the load with it.
trap 'stop_load; exit 130' INT TERM
if [ "$load" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    ( while :; do :; done ) &
    burners+=($!)
  done
fi

printf '%-4s %-8s %-10s %-10s %-9s %s\n' run status build_s tests_s failed "failed tests"
for n in $(seq "$runs"); do
  log="$out/run-$n.log"
  start=$SECONDS
  "${pin[@]}" "$TOP/card" build > "$log" 2>&1
  built=$SECONDS
  "${pin[@]}" "$TOP/card" test "$@" >> "$log" 2>&1
  status=$?
  done_at=$SECONDS
  failed=$(sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' "$log" \
           | grep -E '^\s+[0-9]+ - ' | sed -E 's/^\s+[0-9]+ - //' | tr '\n' ';')
  nfailed=$(printf '%s' "$failed" | tr -cd ';' | wc -c)
  hung=$(grep -c 'run-bounded: .* taken as hung' "$log")
  [ "$hung" = 0 ] && hung="" || hung=" ($hung hung)"
  printf '%-4s %-8s %-10s %-10s %-9s %s\n' "$n" "$([ $status = 0 ] && echo pass || echo FAIL)" \
    $((built - start)) $((done_at - built)) "$nfailed$hung" "${failed:-none}"
done
echo "logs: $out"
