#!/bin/sh
# Command traces on the real `tarnwick serve`: the trace of a call at the start of a generated 500 MB
# Codex transcript beside `cat` of the same file, the latency of another route while the scan runs,
# the cached trace, and how soon the reads stop when the client hangs up mid-scan.
# Usage: bench/trace.sh [build folder] [size in MiB]
# A build folder that is already configured is built as it is (its build type kept).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
fi
ninja -C "$build" tarnwick >/dev/null
echo "build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")"
python3 "$here/bench/trace_http.py" "$build/tarnwick" "${2:-500}"
