#!/bin/sh
# Authentication while the store flushes: starts the real `tarnwick serve` (build/tarnwick, or the
# binary given) in a temporary HOME on a free port, creates asks with 64 KiB details back to back and
# meanwhile measures GET /v1/health with the master token. Prints p50/p99 idle and under the writes.
# Usage: bench/auth.sh [tarnwick binary] [seconds of writes]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/tarnwick}
seconds=${2:-10}
[ -x "$bin" ] || { echo "auth.sh: build $bin first" >&2; exit 1; }
exec python3 -B "$here/auth.py" "$bin" --seconds "$seconds"
