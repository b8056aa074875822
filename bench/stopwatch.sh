#!/bin/sh
# The stop watcher. Builds what it needs, then runs each part in a temporary folder.
#   steady   a pass over 50,000 Claude and 10,000 Codex logs that did not grow, beside
#            `find … -name '*.jsonl' -mmin -10` on the same trees (target: at most 1.5 times find)
#   growth   a pass over 4 MiB of new lines beside `jq -c .type` on them (target: at least jq's rate)
#   health   GET /v1/health of the real service during passes over those trees, with 50 due pauses
#            and a 20 s account refresh (target: p99 under 50 ms)
# Usage: bench/stopwatch.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_stopwatch_bench >/dev/null
for tool in /usr/bin/find /usr/bin/jq; do
  [ -x "$tool" ] || { echo "stopwatch.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== steady pass"
mkdir -p "$work/steady"
"$build/bench/bench_stopwatch_bench" steady "$work/steady"
rm -rf "$work/steady"
echo "== 4 MiB of new lines"
mkdir -p "$work/growth"
"$build/bench/bench_stopwatch_bench" growth "$work/growth"
rm -rf "$work/growth"
echo "== health during passes"
python3 "$here/bench/stopwatch_http.py" "$build/tarnwick"
