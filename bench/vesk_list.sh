#!/bin/sh
# `tarnwick vesk list` from exec to exit beside `curl -s` of the same GET /v1/vesk, both against the
# real `tarnwick serve` (built in build-release) holding 30 stopped team runs, medians of interleaved
# runs. Target: the command at most 1.5x curl.
# Usage: bench/vesk_list.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/vesk_list_cli.py" "$(cd "$build" && pwd)/tarnwick" "${2:-41}"
