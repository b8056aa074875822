#!/bin/sh
# Reading transcripts: generates a 256 MiB mixed Claude Code and Codex transcript, then prints the rate
# at which it is split into records and turned into feed lines (4 MiB windows) beside `jq -c .` and
# `wc -l` on the same file, and the peak memory of our run.
# Usage: bench/transcript_lines.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_transcript_lines_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/transcript.jsonl"
python3 "$here/bench/transcript_gen.py" "$file" $((256 * 1024 * 1024))
bytes=$(stat -c %s "$file")
rate() { # seconds -> MiB/s
  awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'
}
timed() { # command... -> seconds
  s=$(date +%s.%N)
  "$@" >/dev/null
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}
cat "$file" >/dev/null # warm the page cache for every contender
"$build/bench/bench_transcript_lines_bench" "$file"
jq_s=$(timed jq -c . "$file")
wc_s=$(timed wc -l "$file")
echo "jq -c .: $(rate "$jq_s") MiB/s ($jq_s s)"
echo "wc -l: $(rate "$wc_s") MiB/s ($wc_s s)"
echo "file: $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB"
