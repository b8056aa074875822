#!/bin/sh
# The phone's input and clipboard through the real service on a 1920 x 1080 virtual display with a
# phone's key:
# 1,000 clicks POSTed, timed to the fixture window's ButtonPress, against a C program's XTEST clicks
# (target: p99 within the reference's p99 + 3 ms);
# 4,000 characters with 10 % CJK and emoji typed into the fixture against `xdotool type --delay 0`
# (target <= 1.0x), with GET /v1/health p99 under 5 ms meanwhile;
# MacClipboard.read and .write of 1 MiB against `xclip -selection clipboard` (target <= 1.5x).
# A few minutes. Usage: bench/remote_input.sh [build folder] [clicks] [typing rounds] [clipboard rounds]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
clicks=${2:-1000}
typing=${3:-5}
clipboard=${4:-20}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_remote_input_bench >/dev/null
work=$(mktemp -d)
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb"; rm -rf "$work"' EXIT
cc -O2 -std=c11 -o "$work/remote_input_reference" "$here/bench/remote_input_reference.c" -lxcb -lxcb-xtest
. "$here/bench/xvfb.sh"
echo "load before: $(uptime)"
python3 "$here/bench/remote_input_http.py" "$build/tarnwick" "$build/bench/bench_remote_input_bench" \
  "$work/remote_input_reference" "$display" "$clicks" "$typing"
DISPLAY=$display WAYLAND_DISPLAY="" "$build/bench/bench_remote_input_bench" clipboard "$clipboard"
echo "load after: $(uptime)"
