#!/bin/sh
# Store figures: create and answer latency with 500 items of 64 KiB details, opening time, and the
# memory and answer-to-wake latency of 1,000 concurrent waits. Builds the benchmark, then runs it in a
# temporary HOME of its own.
# Usage: bench/store.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_store_bench >/dev/null
"$build/bench/bench_store_bench"
