#!/bin/sh
# Memory per waiting long poll: starts the real `tarnwick serve` (build/tarnwick, or the binary given)
# in a temporary HOME on a free port, holds N waits on one ask open at once and prints the service's
# resident memory before and while they wait, the bytes per waiter, and whether every poll returns
# 200 once the ask is answered. Loopback only; each run is bounded (about a minute per count).
# Usage: bench/waiters.sh [tarnwick binary] [N ...]        (default N: 1000 10000)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/tarnwick}
[ $# -gt 0 ] && shift
[ -x "$bin" ] || { echo "waiters.sh: build $bin first" >&2; exit 1; }
# Each poll is a socket on both sides; the service inherits this limit.
hard=$(ulimit -Hn)
want=30000
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want=$hard; fi
ulimit -n "$want"
exec timeout 900 python3 -B "$here/waiters.py" "$bin" "$@"
