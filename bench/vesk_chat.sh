#!/bin/sh
# The developer's message to a team run through the real `tarnwick serve` (built in build-release)
# with 200 runs of 600 messages stored: its p50 beside dd writing the run file's bytes with fsync,
# GET /v1/health p99 meanwhile, and the service's resident memory against the file's size.
# Usage: bench/vesk_chat.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_vesk_files_bench >/dev/null
exec python3 -B "$here/bench/vesk_chat_http.py" "$(cd "$build" && pwd)/tarnwick" "$(cd "$build" && pwd)/bench/bench_vesk_files_bench"
