#!/bin/sh
# Saved action runs through the real `tarnwick serve` (built in build-release): an action that cats a
# 256 MiB text file, from its POST to "succeeded", against `cat f | cat > /dev/null` (five readings
# in turns, the median ratio), with the service's memory growth and the number of times
# action-runs.json is moved into place; then four such runs beside 46 finished full runs, with the
# p99 of GET /v1/health and of GET /v1/action-runs/{id} meanwhile, and the run file's writes (and the
# starts, which save it) against `dd conv=fsync` of its size. Each figure is printed beside its
# target.
# Usage: bench/actions.sh [build folder] [MiB of the file (default 256)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/actions_http.py" "$(cd "$build" && pwd)/tarnwick" "${2:-256}"
