#!/bin/sh
# The WebSocket frame readers: tiny frames and one large frame, in 64 KiB reads and a byte at a time,
# at 1x and 8x (target: the 8x/1x time ratio stays near 8, so reading is linear); then per byte, 64 MiB
# of 16-byte frames against 1 MiB frames (target: at most 3x).
# Usage: bench/websocket_frames.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_websocket_frames_bench >/dev/null
"$build/bench/bench_websocket_frames_bench"
