#!/bin/sh
# Phone terminals through the real service with a phone's key and node ws: keystroke echo over the
# live socket (1,000 bytes into a raw `cat`; target p99 <= a direct pty's + 5 ms, + 20 ms beside a
# terminal printing 100 MB), `cat` of 100 MB through the socket and through GET .../output (target
# >= 0.3x a direct pty's rate), and resident memory with 12 running terminals past 100 MB and 32
# exited (target <= idle + 44 x 2 MiB + 16 MiB), and resident memory after 500, 1,000 and 1,500
# runs asked by the Mac and approved by the phone (target: flat after the first 500). A few minutes.
# The bytes a phone got count, not those that fell out of the ring before it asked for them.
# Usage: bench/terminals.sh [build folder [echo] [rate] [memory] [runs]] (every part when none is
# named); BENCH_CPUS names the processors (default 0-3).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
[ $# -gt 0 ] && shift
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_live_screen_phone >/dev/null
echo "load: $(uptime)"
NODE_PATH="$here/tests/remote/ws-client/node_modules" PYTHONPATH="$here/bench" \
  taskset -c "${BENCH_CPUS:-0-3}" python3 "$here/bench/terminals_http.py" "$build/tarnwick" "$build/bench/bench_live_screen_phone" \
  "$here/bench/terminals_phone.js" "$@"
echo "load: $(uptime)"
