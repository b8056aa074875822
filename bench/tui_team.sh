#!/bin/sh
# The team pane: a 200 × 60 frame with a run of 2,000 messages against one with 10 (target <= 1.5x),
# each the median of 400 frames into /dev/null taken in turns; also the first layout of the 2,000 messages and
# the frame after the run comes again with one more.
# Usage: bench/tui_team.sh [build folder] (the folder's own build type; -O2 or Release)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake -S "$here" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_tui_team_bench >/dev/null
uptime
taskset -c 3 "$build/bench/bench_tui_team_bench"
