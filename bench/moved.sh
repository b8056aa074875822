#!/bin/sh
# Moved chats and transcript copies. Builds what it needs, then runs each part in a temporary folder.
#   fork   isFork against a 200 MB transcript beside `grep -c -F -f` of the same twelve ids
#          (target: at least 0.5 times grep's rate)
#   head   head() with 10,000 moves and 500 project folders (target: at most 5 ms per call)
# Usage: bench/moved.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_moved_bench >/dev/null
[ -x /usr/bin/grep ] || { echo "moved.sh: grep is missing (/usr/bin/grep)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== isFork"
mkdir -p "$work/fork"
"$build/bench/bench_moved_bench" fork "$work/fork"
rm -rf "$work/fork"
echo "== head"
mkdir -p "$work/head"
"$build/bench/bench_moved_bench" head "$work/head"
