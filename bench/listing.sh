#!/bin/sh
# The chat list over a large home folder (5,000 transcripts, about 3.3 GiB): builds it once, then
# prints the cold list (files in the page cache, empty caches) beside a plain read of the bytes it
# needs, the bytes it read, the warm list after the list cache expired, the list after a 1 KiB
# append, repeated lists with every cache expired (median, and memory after the first and the last),
# and the peak memory; first through the Sessions actor in-process, then through the real
# `tarnwick serve` and GET /v1/sessions when the service has that route.
# Usage: bench/listing.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_listing_bench tarnwick >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
"$build/bench/bench_listing_bench" make "$work/home" "$work/manifest"
echo "== in-process (Sessions.list, 16 pool threads)"
"$build/bench/bench_listing_bench" list "$work/home" "$work/manifest"
echo "== tarnwick serve, GET /v1/sessions"
python3 "$here/bench/listing_http.py" "$build/tarnwick" "$work/home" "$work/manifest"
