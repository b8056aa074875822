#!/bin/sh
# The CI watcher: a pass over 100 project folders with a gh that takes 300 ms a call (target: within
# 1.2 times the same commands run back to back), answers meanwhile (target: p99 under 50 ms), and a
# save of 100,000 run states (target: at most 2 times `dd conv=fsync` of its size). Builds the
# benchmark, then runs it in a temporary folder of its own; about a minute.
# Usage: bench/ci.sh [build folder] [save (the save's figure alone)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_ci_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_ci_bench" "$work" ${2:+"$2"}
