#!/bin/sh
# Live-agents figures. Builds what it needs, then runs each part in a temporary folder of its own.
#   scan      one process scan with 2,000 sleeping processes, against ps over the same table
#             (target: at most 1.0 times ps)
#   http      GET /v1/agents with 10 pollers for 30 s on the real service, back to back and 0.1 s
#             apart: one scan per 3 s, p99 under 50 ms, GET /v1/health's p99 unchanged
#   codex     200 Codex logs of 5 MiB changed today (target: at most 1.25 MiB read per log)
#   messages  a Cursor chat store of 10,000 rows (target: at most 1.5 times sqlite3 -readonly)
# Usage: bench/agents.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_agents_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_agents_bench" scan "$work"
python3 -B "$here/bench/agents_http.py" "$build/tarnwick"
python3 -B "$here/bench/agents_http.py" "$build/tarnwick" 0.1
mkdir -p "$work/codex" "$work/messages"
"$build/bench/bench_agents_bench" codex "$work/codex"
rm -rf "$work/codex"
"$build/bench/bench_agents_bench" messages "$work/messages"
