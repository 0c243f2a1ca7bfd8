#!/usr/bin/env bash
# CPU time per iteration of benchmarks of one bench program, each run in a process of its
# own (no side warms the caches, the allocator or the branch predictors for another), the
# rounds alternating between the sides so that other load on the machine weighs on all alike;
# the median of the rounds of each, and its ratio to the peer's median. Every side runs with
# the allocator told to keep its heap (no trimming, no mapping of large blocks): a process
# freeing a document each iteration would otherwise hand its memory back to the kernel and
# fault it in again, which on a virtual machine costs more than the parse measured.
# Usage: sides.sh <bench program> <peer benchmark> <benchmark>...   (ROUNDS, default 5)
set -euo pipefail
prog=$1
peer=$2
shift 2
rounds=${ROUNDS:-5}
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for ((r = 0; r < rounds; ++r)); do
  for name in "$peer" "$@"; do
    "$prog" --benchmark_filter="^$name(/.*)?\$" --benchmark_out="$work/out.json" --benchmark_out_format=json \
      --benchmark_min_time=0.5 >/dev/null 2>&1
    python3 -c '
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[runs[0]["time_unit"]]
print(runs[0]["cpu_time"] * scale)' "$work/out.json" >>"$work/$name"
  done
done

median() { sort -g "$work/$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
base=$(median "$peer")
printf '%-28s %12.0f ns CPU per iteration, median of %d processes\n' "$peer" "$base" "$rounds"
for name in "$@"; do
  t=$(median "$name")
  printf '%-28s %12.0f ns CPU per iteration, median of %d processes, ratio %.2f\n' "$name" "$t" "$rounds" \
    "$(awk -v t="$t" -v b="$base" 'BEGIN { print t / b }')"
done
