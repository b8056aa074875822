#!/bin/sh
# The processor guard's request counts under a million distinct paths: the keys of one sample
# (target: at most 2,049, "(other)" included) and the resident set's growth (target: at most 2 MiB).
# Usage: bench/request_counts.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_request_counts_bench >/dev/null
echo "load: $(uptime)"
"$build/bench/bench_request_counts_bench"
