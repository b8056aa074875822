#!/bin/sh
# Still frames through the real service on a 1920 x 1080 virtual display, beside a reference C program
# doing the least a still needs (DAMAGE, one MIT-SHM GetImage, scale to 1600 x 900, TurboJPEG 55):
# paint-to-JPEG latency p50 and p99 over 500 rounds, back to back and a frame interval apart (targets:
# 1.5x and 2.5x the reference, plus 8 ms),
# the service's CPU per frame with 50 pollers against one (target <= 1.3x; every poller the same
# bytes), and its memory with a capture running and 25 s after the last poll (targets: +48 MiB, +8 MiB).
# About a minute. Usage: bench/still_frames.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
rounds=${2:-500}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
work=$(mktemp -d)
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb"; rm -rf "$work"' EXIT
cc -O2 -std=c11 -o "$work/still_frames_reference" "$here/bench/still_frames_reference.c" \
  -lxcb -lxcb-damage -lxcb-shm -lturbojpeg -lyuv
. "$here/bench/xvfb.sh"
python3 "$here/bench/still_frames_http.py" "$build/tarnwick" "$work/still_frames_reference" "$display" "$rounds"
