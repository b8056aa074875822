#!/bin/sh
# Approving a plan of 4 tasks in a repository of 50,000 files through the real `tarnwick serve` (built
# in build-release), beside the same git work done by hand (`git rev-parse` and five `git worktree
# add`), with GET /v1/health timed meanwhile.
# Usage: bench/vesk_approve.sh [build folder] [rounds (default 3)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/vesk_approve_http.py" "$(cd "$build" && pwd)/tarnwick" "$here/tests/support/fake-agent" "${2:-3}"
