#!/bin/sh
# The developer's own command-line agents through the real `tarnwick serve`: a turn whose program
# prints 1 GiB (the service's memory growth, and the turn's time beside `cat` of the same stream into
# /dev/null), and a chat's feed alone beside the same feed among 200 other logs of 1 MB.
# Usage: bench/custom_agent.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/bench/custom_agent_http.py" "$build/tarnwick" "$work"
