#!/bin/sh
# The work queues under a large board through the real `tarnwick serve` (built in build-release): with
# 10,000 tasks and 10,000 fan-outs stored, the p50 of POST /v1/tasks and of GET /v1/fanout/{id} (each
# rewrites its whole file) against `dd conv=fsync` of a file of that size, and the p99 of
# GET /v1/health probed meanwhile. Each figure is printed beside its target.
# Usage: bench/work_queues.sh [build folder] [requests per figure (default 200)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/work_queues_http.py" "$(cd "$build" && pwd)/tarnwick" "${2:-200}"
