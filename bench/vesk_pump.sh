#!/bin/sh
# One team-pump pass over 50 running runs of 4 idle members against their 200 feeds read in a row by
# GET /v1/sessions/claude/{id}, in a service composed in-process in a temporary HOME.
# Usage: bench/vesk_pump.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_vesk_pump_bench >/dev/null
exec "$build/bench/bench_vesk_pump_bench"
