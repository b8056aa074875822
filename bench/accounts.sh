#!/bin/sh
# Accounts figures: pins from 8 processes (250 each) while the service flips a switch, against a
# flock(1)-guarded cp; and the p99 of /v1/health from 20 clients, idle and during a status refresh
# of three fake accounts (2 s each) and a removal. Builds the benchmark, then runs it in a temporary
# folder of its own; loopback only, about half a minute.
# Usage: bench/accounts.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_accounts_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_accounts_bench" "$work" "$here/tests/support/fake-agent"
