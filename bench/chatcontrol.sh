#!/bin/sh
# Chat control on the real `tarnwick serve`, one figure per section:
# - project files: GET .../files?q= over a generated 200,000-file git repository against `git ls-files
#   -co --exclude-standard` alone (target: at most 1.5x);
# - sends waiting: p99 of GET /v1/health and of the chat list while four messages wait in turn on a
#   live terminal that never answers and on a `claude agents --json` that hangs (target: 50 ms each).
# Usage: bench/chatcontrol.sh [build folder]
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

# --- project files ---------------------------------------------------------------------------------
# GET .../files?q= over a generated 200,000-file git repository against `git ls-files -co
# --exclude-standard` alone: both times and their ratio (target: at most 1.5).
files_figure() {
  echo "== project files"
  python3 "$here/bench/project_files_http.py" "$build/tarnwick" 200000
}

# --- sends waiting ---------------------------------------------------------------------------------
sends_figure() {
  echo "== sends waiting"
  python3 "$here/bench/chatcontrol_sends.py" "$build/tarnwick"
}

files_figure
sends_figure
