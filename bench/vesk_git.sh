#!/bin/sh
# A team run's git work through the real `tarnwick serve` (built in build-release), each beside the
# same git commands run by hand in a byte-for-byte copy of a 50,000-file repository: a member's report
# after it changed 10,000 files, the developer's merge of the result, and the finish's tidy of four
# worktrees; GET /v1/health is timed throughout.
# Usage: bench/vesk_git.sh [build folder] [rounds (default 4: each side first twice)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/vesk_git_http.py" "$(cd "$build" && pwd)/tarnwick" "$here/tests/support/fake-agent" "${2:-4}"
