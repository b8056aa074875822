#!/bin/sh
# Image headers on the real `tarnwick serve`: uploads of a PNG whose 89 compressed text chunks would
# inflate to about 700 MB, and of a JPEG and a GIF crowded with comments, each timed with the service's
# peak memory (and the header read alone, through bench_image_info_bench); then GET /v1/sessions idle
# and while eight PNG uploads run at once.
# Usage: bench/image_bomb.sh [build folder]
# A build folder that is already configured is built as it is (its build type kept).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
fi
ninja -C "$build" tarnwick bench_image_info_bench >/dev/null
echo "build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")"
python3 "$here/bench/image_bomb_http.py" "$build/tarnwick" "$build/bench/bench_image_info_bench"
