#!/bin/sh
# Typing into the terminal client at 200 × 60 with a 10,000-line chat open: key-to-screen p99 against
# tmux echoing `cat` (target <= 2x), the frame after one keystroke against a full redraw (<= 0.05x), a
# 1 MiB paste against `cat` draining it (<= 2x) and a keystroke with a 100 KB draft against an empty
# one (<= 2x). bench/tui_keys.py says how each is taken.
# Usage: bench/tui_keys.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
uptime
python3 -B "$here/bench/tui_keys.py" "$build/tarnwick"
