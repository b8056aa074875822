#!/bin/sh
# Push figures: deliveries per second with 50 devices against transports of a fixed latency, on the
# Apple road and on the relay road, next to the ceiling of four sends at a time.
# Usage: bench/push.sh [build folder] [latency in ms] [items]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_push_bench >/dev/null
"$build/bench/bench_push_bench" "${2:-5}" "${3:-20}"
