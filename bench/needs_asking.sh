#!/bin/sh
# The dangerous-command test of Ultra permission: p99 over 10,000 fuzzed 4,000-character commands
# beside Python's `re` running the same patterns and unwrapping (bench/needs_asking_ref.py; target:
# at most 1x its p99, and the same answers), then one 100 KB command of 50 nested shells (target:
# within the test's 250 ms limit: what it has not decided by then counts as asking).
# Usage: bench/needs_asking.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_needs_asking_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/bench/needs_asking_ref.py" generate "$work/commands.jsonl"
echo "load: $(uptime)"
ours=$("$build/bench/bench_needs_asking_bench" "$work/commands.jsonl")
theirs=$(python3 "$here/bench/needs_asking_ref.py" time "$work/commands.jsonl")
echo "tarnwick:  $ours"
echo "python re: $theirs"
p99() { echo "$1" | sed 's/.*p99 \([0-9.]*\) us.*/\1/'; }
asked() { echo "$1" | sed 's/.*asked \([0-9]*\)\/.*/\1/'; }
awk -v a="$(p99 "$ours")" -v b="$(p99 "$theirs")" 'BEGIN { printf "p99 ratio: %.2f (target <= 1)\n", a / b }'
[ "$(asked "$ours")" = "$(asked "$theirs")" ] || echo "the answers differ from the reference" >&2
"$build/bench/bench_needs_asking_bench" long
