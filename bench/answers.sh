#!/bin/sh
# Heavy answers through the real `tarnwick serve`: health latency while six items of 900 KB are
# listed by 16 clients, and the service's memory while 50 clients ask for that listing without
# reading it (and after the answer deadline has cut them). Prints each figure beside its target.
# Usage: bench/answers.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
fi
ninja -C "$build" tarnwick >/dev/null
python3 "$here/bench/answers_http.py" "$build/tarnwick"
