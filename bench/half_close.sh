#!/bin/sh
# Answers received by clients that send their request and then end their sending side (as socat,
# nc -N and some proxies do): starts the real `tarnwick serve` (build/tarnwick, or the binary given)
# in a temporary HOME on a free port and prints, for GET /v1/sessions, GET /v1/tasks and POST
# /v1/tasks, the share of whole answers and, for the POST, how many tasks were stored. Loopback only.
# Usage: bench/half_close.sh [tarnwick binary] [requests per route (default 100)]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/tarnwick}
[ -x "$bin" ] || { echo "half_close.sh: build $bin first" >&2; exit 1; }
exec timeout 600 python3 -B "$here/half_close.py" "$bin" "${2:-100}"
