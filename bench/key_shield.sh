#!/bin/sh
# The key shield on a 1920 x 1080 virtual display: letters typed through XTEST reach a focused fixture
# window with the lock engaged within the shield-off p99 + 1 ms; and the away guard's step on the
# live reading (target: 1 ms).
# Usage: bench/key_shield.sh [build folder] [presses per round] [rounds] [ticks]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
count=${2:-500}
rounds=${3:-4}
ticks=${4:-2000}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_key_shield_tick_bench >/dev/null
work=$(mktemp -d)
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb"; rm -rf "$work"' EXIT
cc -O2 -std=c11 -o "$work/key_shield_fixture" "$here/bench/key_shield_fixture.c" -lxcb -lxcb-xtest
. "$here/bench/xvfb.sh"
echo "load before: $(uptime)"
python3 "$here/bench/key_shield.py" "$build/tarnwick" "$work/key_shield_fixture" "$display" "$count" "$rounds"
mkdir -p "$work/home"
HOME="$work/home" DISPLAY=$display "$build/bench/bench_key_shield_tick_bench" "$work/home" "$ticks"
echo "load after: $(uptime)"
