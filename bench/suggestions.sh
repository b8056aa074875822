#!/bin/sh
# Suggested actions through the real `tarnwick serve` (built in build-release): 8 project folders
# offered by recent chats, each with a 999,999-byte package.json, 40 entries of which 5 are
# subfolders with a package.json of the same size; GET /v1/actions/suggestions (median and worst of
# 20) against one `jq -c .scripts` over the same 48 files. The figure is printed beside its target.
# Usage: bench/suggestions.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/suggestions_http.py" "$(cd "$build" && pwd)/tarnwick"
