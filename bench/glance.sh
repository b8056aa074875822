#!/bin/sh
# The glance against the real `tarnwick serve` with twelve working Claude chats: `tarnwick glance`
# beside the same fourteen requests (the phones, the chat list and twelve feeds) made one by one with
# curl. Target: at most 1.5 times the curl requests.
# Usage: bench/glance.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
fi
ninja -C "$build" tarnwick >/dev/null
python3 -B "$here/bench/glance_http.py" "$build/tarnwick"
