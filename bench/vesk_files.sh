#!/bin/sh
# Team-run file figures beside their yardsticks: one run's update with 200 runs of 600 messages
# stored against dd writing the same bytes with fsync; loading that file against jq reading it, and
# the resident memory after the load against the file's size; the project guess over 1,000 chats and
# 500 home folders. Builds the benchmark, then runs it in a temporary HOME of its own.
# Usage: bench/vesk_files.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_vesk_files_bench >/dev/null
bin="$build/bench/bench_vesk_files_bench"
home=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench-XXXXXX")
trap 'rm -rf "$home"' EXIT

now_ms() { date +%s%N | awk '{ printf "%.3f", $1 / 1000000 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { awk -v k="$1" '$1 == k { print $2 }'; }

size=$("$bin" write "$home")
file="$home/.tarnwick/vesk.json"
echo "vesk.json: 200 runs x 600 messages, $size bytes"

out=$("$bin" update "$home")
update=$(echo "$out" | field update_p50_ms)
dd_ms=$(for i in 1 2 3 4 5 6 7 8 9; do
  s=$(now_ms)
  dd if="$file" of="$home/dd.out" bs="$size" count=1 conv=fsync 2>/dev/null
  e=$(now_ms)
  echo "$e $s" | awk '{ print $1 - $2 }'
done | median)
echo "update one run:        p50 $update ms (p95 $(echo "$out" | field update_p95_ms) ms); dd conv=fsync of the same bytes: $dd_ms ms; ratio $(echo "$update $dd_ms" | awk '{ printf "%.2f", $1 / $2 }') (at most 2)"

out=$("$bin" load "$home")
load=$(echo "$out" | field load_ms)
rss=$(echo "$out" | field rss_kib)
if command -v jq >/dev/null; then
  jq_ms=$(for i in 1 2 3 4 5; do
    s=$(now_ms)
    jq -c . "$file" >/dev/null
    e=$(now_ms)
    echo "$e $s" | awk '{ print $1 - $2 }'
  done | median)
  echo "load the file:         p50 $load ms; jq -c .: $jq_ms ms; ratio $(echo "$load $jq_ms" | awk '{ printf "%.2f", $1 / $2 }') (at most 1)"
else
  echo "load the file:         p50 $load ms; jq is not installed, no yardstick"
fi
echo "resident after a load: $rss KiB; $(echo "$rss $size" | awk '{ printf "%.2f", $1 * 1024 / $2 }') x the file (at most 3)"

rm -rf "$home/.tarnwick"
out=$("$bin" guess "$home")
echo "guess over 1,000 chats and 500 folders: p50 $(echo "$out" | field guess_p50_ms) ms (the chat list itself not included)"
