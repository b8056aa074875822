#!/bin/sh
# The inbox under load through the real `tarnwick serve` (built in build-release): the idle cost of a
# full inbox of 64 KiB items, 1,000 and 10,000 long polls woken by one answer, the listing of 500
# items against nginx serving the same bytes, POST /v1/notify at 1 and 64 clients, and a flood of
# 1,000 notifying clients with health probes. Each figure is printed beside its target.
# Usage: bench/inbox.sh [build folder] [idle seconds (default 60; the target is stated for 600)]
#        [flood seconds (default 60)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
# Benchmark tools are not part of the project's required packages.
need=""
command -v wrk >/dev/null || need="$need wrk"
[ -x /usr/sbin/nginx ] || need="$need nginx-light"
if [ -n "$need" ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need >/dev/null
fi
# Every long poll and flood client is a socket on both sides; the service inherits this limit.
hard=$(ulimit -Hn)
want=30000
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want=$hard; fi
ulimit -n "$want"
exec python3 -B "$here/bench/inbox_http.py" "$(cd "$build" && pwd)/tarnwick" "${2:-60}" "${3:-60}"
