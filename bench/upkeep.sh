#!/bin/sh
# Upkeep figures, as ratios to what the same work costs with other tools:
#   - `tarnwick migrate` with everything current and the real Claude Code and Codex connected,
#     against `tarnwick agents` (allowed: 1.1x);
#   - `tarnwick phone-approvals on` beside a 20 MB ~/.claude.json, against `jq . ~/.claude.json`
#     with its output discarded (allowed: 1.5x);
#   - `tarnwick dazu-razovez on` over a 1 MB ~/.zshrc, against `cp` to a backup, `cp` and `sync -f`
#     of it (allowed: 2x).
# Builds what it needs in a release folder, then works in a temporary home, offline.
# Usage: bench/upkeep.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
runs=${2:-9}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
uptime
exec python3 "$here/bench/upkeep_commands.py" "$build/tarnwick" "$here/tests/support/agents/node_modules/.bin" \
  "$work" "$runs"
