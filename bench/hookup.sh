#!/bin/sh
# Agent hookup figures, as ratios to what the same work costs with other tools:
#   - `tarnwick agents` with the real Claude Code and Codex connected, against
#     `claude mcp get tarnwick; claude mcp get mirrow` (allowed: 1.2x);
#   - `tarnwick connect claude --plan --json` over a 20 MB ~/.claude.json (no claude on the PATH, so
#     the file is read and rewritten), against `jq -S . file > copy` (allowed: 2x), and its peak
#     memory against the file's size (allowed: under 5x);
#   - the TOML and marked-block edits on 1 and 4 MB (linear within 4.5x, each at most 3x `cp`).
# Builds what it needs in a release folder, then works in a temporary home, offline.
# Usage: bench/hookup.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
runs=${2:-9}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_hookup_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_hookup_bench" "$work"
exec python3 "$here/bench/hookup_commands.py" "$build/tarnwick" "$here/tests/support/agents/node_modules/.bin" \
  "$work" "$runs"
