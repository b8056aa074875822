#!/bin/sh
# GET /v1/vesk/{id}/usage through the real `tarnwick serve` (built in build-release) for a run whose
# head and four members each have a Claude transcript of about 200 MB (or the size given in MiB):
# the first (cold) answer beside `jq` reading the same five files, the answer after a 10 KB append to
# each beside GET /v1/vesk/{id}, the service's resident memory growth, and GET /v1/health p99 while
# the usage answers run.
# Targets: cold at most 0.5x jq; after the append at most 2x the run's GET; growth at most 20 MiB;
# health p99 under 5 ms.
# Usage: bench/vesk_usage.sh [build folder] [MiB per transcript]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 -B "$here/bench/vesk_usage_http.py" "$(cd "$build" && pwd)/tarnwick" "${2:-200}"
