#!/bin/sh
# `tarnwick stats` on a home with 100,000 chat receipts, one-million-line live-sent.log and
# connect.log and 500 inbox items: its wall time (target under 1 s) beside a shell pipeline that
# counts the same with find -newermt, grep -c and jq (target: at most 1.0 times the pipeline), and
# its peak resident memory (target under 32 MiB: the logs are streamed, never read whole).
# Usage: bench/stats.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
fi
ninja -C "$build" tarnwick >/dev/null
python3 -B "$here/bench/stats_local.py" "$build/tarnwick"
