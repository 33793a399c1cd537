#!/bin/sh
# Cost per frame from the RTP source to the listeners' queues, for 1, 4 and
# 16 listeners: heap allocations and time per frame (google benchmark), and
# instructions per frame (callgrind, only the frame loop instrumented).
# Run inside the card root after ./card bench has built build-bench/:
#   ./card exec sh streaming/tests/reception/reception-bench.sh
set -eu
bench=${1:-build-bench/bin/bench_reception}
echo "cores: $(nproc)"
"$bench" --benchmark_counters_tabular=true
printf '\n%-34s %12s %10s %14s\n' benchmark frames Ir Ir/frame
for name in BM_AudioFrameToListeners BM_VideoNalToListeners; do
  for listeners in 1 4 16; do
    out=$(mktemp -d)
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg" \
      "$bench" --benchmark_filter="^$name/$listeners\$" --benchmark_min_time=0.05s --benchmark_format=json \
      > "$out/json" 2> "$out/log"
    frames=$(sed -n 's/.*"frames": \([0-9.e+]*\).*/\1/p' "$out/json" | head -n1)
    ir=$(sed -n 's/^totals: \([0-9]*\)/\1/p' "$out/cg")
    printf '%-34s %12.0f %10s %14.0f\n' "$name/$listeners" "$frames" "$ir" "$(python3 -c "print($ir / $frames)")"
    rm -rf "$out"
  done
done
