#!/bin/sh
# Live-terminal figures. Builds what it needs, then runs each part in a temporary folder of its own.
#   records   listing the live records of 50 running wrappers (target: at most 10 ms)
# Usage: bench/live.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" tarnwick bench_live_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the service's side: live records -------------------------------------------------------------
mkdir -p "$work/records"
"$build/bench/bench_live_bench" "$work/records" records

# --- the wrapper's side: relay throughput and keystroke echo --------------------------------------
# (the wrapper's figures go here)
