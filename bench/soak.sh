#!/bin/sh
# A mixed soak of the real `tarnwick serve` (asks, answers, notifies, lists, feeds, steps, uploads,
# hides, tasks at about 15 requests a second) and then 50 large hostile requests, with the service's
# RSS sampled throughout. Targets: the soak ends within 10 % of its RSS after the first 2 minutes
# (10 % of a shorter run); after the hostile requests and 5 s idle RSS is back within 32 MB.
# Usage: bench/soak.sh [minutes (default 20)] [build folder (default build-release)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-20}
build=${2:-$here/build-release}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
fi
ninja -C "$build" tarnwick >/dev/null
python3 "$here/bench/soak_http.py" "$build/tarnwick" "$(python3 -c "print(float('$minutes') * 60)")"
