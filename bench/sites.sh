#!/bin/sh
# Development-server discovery figures. The listener scan with 60 listeners among 1,000 of the
# user's processes holding 100 descriptors each and 20,000 established loopback connections, beside
# `ss -ltnp` on the same state (median of 5 each; target: at most 1.5x). Then through the real
# `tarnwick serve`: 20 GET /v1/sites at once beside eight slow development servers (HEADs per server
# and in flight at once; the p99 once cached, read by a C++ client, bench/sites_listing_bench.cpp),
# and a preview tool printing 1 GiB against the same command into `cat > /dev/null`, with the
# service's memory growth (bench/sites_http.py).
# Usage: bench/sites.sh [build folder] [MiB the tool prints (default 1024)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_sites_scan_bench bench_sites_listing_bench tarnwick >/dev/null
work=$(mktemp -d)
fixture_pid=""
cleanup() {
  [ -n "$fixture_pid" ] && kill -- -"$fixture_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -std=c11 -o "$work/fixture" "$here/bench/listeners_fixture.c"
mkfifo "$work/hold" "$work/out"
"$work/fixture" 1000 100 60 20000 <"$work/hold" >"$work/out" &
fixture_pid=$!
exec 3>"$work/hold"
read -r state <"$work/out"
[ "$state" = ready ] || { echo "sites: the fixture could not set up its processes" >&2; exit 1; }

"$build/bench/bench_sites_scan_bench" >"$work/ours"
times=""
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  ss -ltnp >/dev/null
  times="$times $(( ($(date +%s%N) - start) / 1000 ))"
done
ss_ms=$(echo $times | tr ' ' '\n' | sort -n | sed -n 3p | awk '{ printf "%.2f", $1 / 1000 }')
exec 3>&-
wait "$fixture_pid" 2>/dev/null || true
fixture_pid=""
scan_ms=$(awk '$1 == "scan_ms" { print $2 }' "$work/ours")
found=$(awk '$1 == "scan_found" { print $2 }' "$work/ours")
awk -v ours="$scan_ms" -v ss="$ss_ms" -v found="$found" 'BEGIN {
  printf "listener scan (%d sockets found)  %8.2f ms   ss -ltnp %8.2f ms   %.2fx (target <= 1.50)\n", found, ours, ss, ours / ss
}'
built=$(cd "$build" && pwd)
python3 -B "$here/bench/sites_http.py" "$built/tarnwick" "$built/bench/bench_sites_listing_bench" "${2:-1024}"
