#!/usr/bin/env bash
# CPU time per iteration of benchmarks of one bench program, each run in a process of its
# own (no side warms the caches, the allocator or the branch predictors for another), the
# rounds alternating between the sides so that other load on the machine weighs on all alike;
# the median of the rounds of each, and its ratio to the peer's median. Every side runs with
# the allocator told to keep its heap (no trimming, no mapping of large blocks): a process
# freeing a document each iteration would otherwise hand its memory back to the kernel and
# fault it in again, which on a virtual machine costs more than the parse measured.
# Every process runs on one core (CORE, default the first this script may use): a process
# the scheduler moves between cores refills its caches there, and a core shared with other
# work slows whichever side happens to meet it. Each process times its benchmark REPS
# times (default 3) for MIN_TIME seconds each (default 0.3) and gives the least of them:
# first faults and cold caches fall in the first, and other work on the core only ever
# adds time, so the least is the figure nearest the code's own cost. Each side's spread
# (least and most of its rounds) is printed beside its median: a wide spread says the core
# was not quiet. On a virtual machine the host's other load slows a core for seconds at a
# time, unseen inside; so each round also gives each side's ratio to the peer run just
# before it, and the median of those ratios is printed with their spread: a slow spell
# that spans a round weighs on both of its sides alike.
# Usage: sides.sh <bench program> <peer benchmark> <benchmark>...   (ROUNDS, default 5; CORE, REPS, MIN_TIME)
set -euo pipefail
prog=$1
peer=$2
shift 2
rounds=${ROUNDS:-5}
min_time=${MIN_TIME:-0.3}
reps=${REPS:-3}
core=${CORE:-$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')}
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for ((r = 0; r < rounds; ++r)); do
  for name in "$peer" "$@"; do
    taskset -c "$core" "$prog" --benchmark_filter="^$name(/.*)?\$" --benchmark_out="$work/out.json" \
      --benchmark_out_format=json --benchmark_min_time="$min_time" --benchmark_repetitions="$reps" >/dev/null 2>&1
    python3 -c '
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[runs[0]["time_unit"]]
print(min(r["cpu_time"] for r in runs) * scale)' "$work/out.json" >>"$work/$name"
  done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -g "$1" | awk -v f="$2" 'NR == 1 { lo = $1 } { hi = $1 } END { printf f "-" f, lo, hi }'; }
base=$(median "$work/$peer")
printf 'core %s; each process the least of %d runs of %s s\n' "$core" "$reps" "$min_time"
printf '%-28s %12.0f ns CPU per iteration, median of %d processes (%s)\n' "$peer" "$base" "$rounds" \
  "$(spread "$work/$peer" %.0f)"
for name in "$@"; do
  t=$(median "$work/$name")
  paste "$work/$name" "$work/$peer" | awk '{ print $1 / $2 }' >"$work/$name.ratios"
  printf '%-28s %12.0f ns CPU per iteration, median of %d processes (%s), ratio %.2f; ratio by rounds %.2f (%s)\n' \
    "$name" "$t" "$rounds" "$(spread "$work/$name" %.0f)" "$(awk -v t="$t" -v b="$base" 'BEGIN { print t / b }')" \
    "$(median "$work/$name.ratios")" "$(spread "$work/$name.ratios" %.2f)"
done
