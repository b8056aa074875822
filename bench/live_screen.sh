#!/bin/sh
# The live screen through the real service on a 1920 x 1080 virtual display, with node ws viewers that
# acknowledge every message and a painter filling the screen server-side at 120 Hz: one video viewer
# against ffmpeg's x11grab + libx264 at the same size and settings (targets: >= 0.9x its frames per
# second at <= 1.1x its processor time, the service's idle CPU removed), 4 video viewers (per-viewer
# CPU <= 1.1x one viewer's), HEIC stills at width 1000 against heif-enc -q 45 -p preset=ultrafast on
# the same picture (<= 0.8x its wall time), and resident memory (<= 96 MiB with one viewer, <= 48 MiB
# per further one, within 16 MiB of the start after all close). About two minutes.
# Usage: bench/live_screen.sh [build folder] [seconds per run]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
seconds=${2:-15}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_live_screen_phone >/dev/null
work=$(mktemp -d)
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb"; rm -rf "$work"' EXIT
cc -O2 -std=c11 -o "$work/painter" "$here/bench/still_frames_reference.c" -lxcb -lxcb-damage -lxcb-shm -lturbojpeg -lyuv
. "$here/bench/xvfb.sh"
echo "load: $(uptime)"
python3 "$here/bench/live_screen_http.py" "$build/tarnwick" "$work/painter" "$display" "$seconds" \
  "$here/tests/remote/ws-client/viewer.js" "$work" "$build/bench/bench_live_screen_phone"
echo "load: $(uptime)"
