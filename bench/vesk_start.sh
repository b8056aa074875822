#!/bin/sh
# A team run started for the whole home folder (its project guessed over 1,000 chats and 500 home
# folders) against one started in a named folder, through the real `tarnwick serve` (built in
# build-release), the guess's excess beside one cold GET /v1/sessions of that HOME.
# Usage: bench/vesk_start.sh [build folder] [rounds (default 5)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/vesk_start_http.py" "$(cd "$build" && pwd)/tarnwick" "$here/tests/support/fake-agent" "${2:-5}"
