#!/bin/sh
# Uncommitted changes through the real `tarnwick serve` (built in build-release): a repository of at
# least 50,000 real files (copied from /usr/include and /usr/share), 10,000 of them changed, 5,000
# untracked text files and a 200 MB generated file changed. GET /v1/changes against
# `git status --porcelain=v1 --untracked-files=all`, `git diff HEAD --numstat` and `git diff HEAD --stat`
# run back to back (target: at most 1.3 times), and the service's memory growth (target: under 64 MiB).
# Usage: bench/changes.sh [build folder] [files (default 50000)] [MB of the generated file (default 200)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/changes_http.py" "$(cd "$build" && pwd)/tarnwick" "${2:-50000}" "${3:-200}"
