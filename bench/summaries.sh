#!/bin/sh
# Chat-list rows: builds a home folder of 400 Claude transcripts (3 MiB each) and 600 Codex rollouts
# (256 KiB each), then prints the time and bytes read of the cold pass, of a pass over unchanged
# files, and of a pass after 1 KiB was appended to every Claude transcript, and the peak memory.
# Usage: bench/summaries.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_summaries_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_summaries_bench" "$work"
