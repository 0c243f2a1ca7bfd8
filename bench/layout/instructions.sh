#!/usr/bin/env bash
# Instructions per iteration of benchmarks of one bench program, counted by callgrind, and
# their ratios to a peer benchmark's: the steady figure on a loaded machine, where CPU time
# is not. Each benchmark runs twice with a fixed number of iterations (TL_BENCH_ITERATIONS)
# and only its own function counted, so set-up and first-run work cancel out.
# Usage: instructions.sh <bench program> <peer benchmark> <benchmark>...
set -euo pipefail
prog=$1
peer=$2
shift 2
few=${FEW:-3}
many=${MANY:-13}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # benchmark iterations -> instructions counted in the benchmark's function
  local name=$1 n=$2
  TL_BENCH_ITERATIONS=$n valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    --collect-atstart=no --toggle-collect="*$name(*" "$prog" --benchmark_filter="^$name(/.*)?\$" \
    >/dev/null 2>"$work/log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/log"
}

per() {
  local a b
  a=$(count "$1" "$few")
  b=$(count "$1" "$many")
  echo $(((b - a) / (many - few)))
}

base=$(per "$peer")
printf '%-28s %12d instructions per iteration\n' "$peer" "$base"
for name in "$@"; do
  n=$(per "$name")
  printf '%-28s %12d instructions per iteration, ratio %.2f\n' "$name" "$n" \
    "$(awk -v n="$n" -v b="$base" 'BEGIN { print n / b }')"
done
