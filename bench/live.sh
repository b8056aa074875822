#!/bin/sh
# Live-terminal figures. Builds what it needs, then runs each part in a temporary folder of its own.
#   records   listing the live records of 50 running wrappers (target: at most 10 ms)
#   relay     200 MB from the fake agent through `tarnwick claude`, against util-linux `script -q -c`
#             relaying the same (target: at least 0.8 times script's rate)
#   echo      keystroke echo p99, idle (target: 5 ms) and while one control client stays silent and
#             another asks "shows" 20 times a second over a full scrollback (target: 20 ms)
# Usage: bench/live.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_live_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the service's side: live records -------------------------------------------------------------
mkdir -p "$work/records"
"$build/bench/bench_live_bench" "$work/records" records

# --- the wrapper's side: relay throughput and keystroke echo --------------------------------------
[ -x /usr/bin/script ] || { echo "live.sh: util-linux script is missing (/usr/bin/script)" >&2; exit 1; }
mkdir -p "$work/wrapper"
python3 -B "$here/bench/live_terminal.py" "$build/tarnwick" "$here/tests/support/fake-agent" "$work/wrapper"
