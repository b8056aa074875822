#!/bin/sh
# One chat's feed through the real `tarnwick serve`: generates Claude Code transcripts in a temporary
# folder (a 500 MB one with dense prompts, one whose last 128 MiB hold one prompt, and twelve of
# 100 MB with 8 MB inline images), then prints the first pages beside `tail -c` of the same bytes,
# a poll after a 1 KB append with the bytes it read, and the service's memory above idle; then the
# command trace of a call at the start of a 500 MB transcript beside `cat` of it, with the feed's
# latency while the trace is scanned.
# Usage: bench/feed.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== tarnwick serve, GET /v1/sessions/claude/<id>"
python3 "$here/bench/feed_http.py" "$build/tarnwick" "$work"
echo "== tarnwick serve, a command trace and the feed during its scan"
python3 "$here/bench/trace_http.py" "$build/tarnwick" 500
