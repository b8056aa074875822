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
# The session's flag comes from python3-dbusmock's logind on a bus of the benchmark's own.
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus"
bus=$(sed -n 1p "$work/bus")
trap '[ -n "$xvfb" ] && kill "$xvfb"; kill "$(sed -n 2p "$work/bus")" 2>/dev/null; rm -rf "$work"' EXIT
DBUS_SYSTEM_BUS_ADDRESS=$bus python3 -m dbusmock --system -t logind >/dev/null 2>&1 &
for _ in $(seq 100); do
  dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.DBus.Mock.AddSession string:c1 string:seat0 uint32:"$(id -u)" string:bench boolean:true \
    >/dev/null 2>&1 && break
  sleep 0.1
done
HOME="$work/home" DISPLAY=$display DBUS_SYSTEM_BUS_ADDRESS=$bus XDG_SESSION_ID=c1 \
  "$build/bench/bench_key_shield_tick_bench" "$work/home" "$ticks"
echo "load after: $(uptime)"
