#!/bin/sh
# GET /v1/usage cold over 20,000 Claude Code and 5,000 Codex logs, beside `find -printf '%T@ %p'` over
# the same two trees (target: at most 2x), and the p99 of GET /v1/health while a 30-second agy runs
# behind GET /v1/usage (target: as without it).
# Usage: bench/usage.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 "$here/bench/usage_http.py" "$build/tarnwick"
