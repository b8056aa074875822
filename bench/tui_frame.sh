#!/bin/sh
# The terminal client's frame cost: a 200 × 60 frame with 100 chats and a 10,000-line chat against the
# same frame with an empty chat (target <= 1.3x), a frame after one new entry against a cached frame
# (<= 2x), and the first layout of the 10,000 lines against `fold -s -w 108` over the same text (<= 4x).
# Usage: bench/tui_frame.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_tui_frame_bench >/dev/null
text=$(mktemp)
trap 'rm -f "$text"' EXIT
out=$("$build/bench/bench_tui_frame_bench" "$text")
echo "$out"
first=$(echo "$out" | sed -n 's/^first layout of the feed: \([0-9.]*\) us$/\1/p')
start=$(date +%s%N)
fold -s -w 108 "$text" >/dev/null
end=$(date +%s%N)
fold_us=$(( (end - start) / 1000 ))
echo "fold -s -w 108 over the same text: ${fold_us} us"
python3 -c "print(f'first layout against fold: {float(\"$first\") / max($fold_us, 1):.2f}x (target <= 4x)')"
