#!/bin/sh
# Chat control through the real `tarnwick serve`. Prints each figure beside its target.
#
# Sends waiting: p99 of GET /v1/health and of the chat list while four messages wait in turn on a
# live terminal that never answers and on a `claude agents --json` that hangs (target: 50 ms each).
#
# Usage: bench/chatcontrol.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" tarnwick >/dev/null

# --- sends waiting ---------------------------------------------------------------------------------
python3 "$here/bench/chatcontrol_sends.py" "$build/tarnwick"
