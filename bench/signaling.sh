#!/bin/sh
# The signaling client against the Node stand-in on loopback, beside curl on the same endpoints:
# uploadBuild of a 1 GiB file against `curl -X POST -T file` (target: at least 0.8x curl's rate,
# RSS growth under 16 MiB), and a listen stream of 100,000 lines (10,000 valid messages, the rest
# junk) against `curl -sN <stream> | wc -l` (target: at least 0.5x, every valid pair in order, RSS
# growth under 16 MiB). Builds the benchmark, then works in a temporary folder of its own.
# Usage: bench/signaling.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_signaling_bench >/dev/null
work=$(mktemp -d)
node "$here/tests/support/connect-standin/standin.js" --port 0 >"$work/standin.out" &
standin=$!
trap 'kill $standin 2>/dev/null; rm -rf "$work"' EXIT
for i in $(seq 100); do grep -q ready "$work/standin.out" && break; sleep 0.1; done
grep -q ready "$work/standin.out" || { echo "the stand-in did not start" >&2; exit 1; }
port=$(awk '{ print $2 }' "$work/standin.out")
base="http://127.0.0.1:$port"
dd if=/dev/urandom of="$work/build.ipa" bs=1M count=1024 status=none
# An envelope the client decodes (it does not verify): any offer of the right shape.
envelope=$(printf '{"from":"a","kind":"offer","nonce":"n","session":"s","signature":"MEUCIQ==","time":1,"to":"b"}' | base64 -w0)
flood_query="count=100000&every=10&envelope=$(printf %s "$envelope" | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')"
curl -s -XPOST "$base/_control/script" -d "{\"path\":\"/v1/listen\",\"flood\":{\"count\":100000,\"every\":10,\"envelope\":\"$envelope\"}}" >/dev/null

HOME="$work" XDG_DATA_HOME="$work/data" "$build/bench/bench_signaling_bench" "$base" "$work/build.ipa" "$envelope" >"$work/ours"

start=$(date +%s%N)
# curl --data-binary @file reads the whole file into memory first (and fails where 1 GiB is not to
# be had); --upload-file with POST streams it from disk as ours does.
curl -s -o /dev/null -X POST -H 'content-type: application/octet-stream' -H 'Expect:' -T "$work/build.ipa" \
  "$base/v1/builds?bundle=x&version=1&title=t"
curl_upload_ms=$(awk -v s="$start" -v e="$(date +%s%N)" 'BEGIN { printf "%.1f", (e - s) / 1e6 }')
start=$(date +%s%N)
curl_lines=$(curl -sN "$base/_control/flood?$flood_query" | wc -l)
curl_flood_ms=$(awk -v s="$start" -v e="$(date +%s%N)" 'BEGIN { printf "%.1f", (e - s) / 1e6 }')

field() { awk -v k="$1" '$1 == k { print $2 }' "$work/ours"; }
awk -v up="$(field upload_ms)" -v cup="$curl_upload_ms" -v uprss="$(field upload_rss_growth_kib)" \
    -v link="$(field upload_link_ok)" -v fl="$(field flood_ms)" -v cfl="$curl_flood_ms" -v lines="$curl_lines" \
    -v pairs="$(field flood_pairs)" -v order="$(field flood_in_order)" -v flrss="$(field flood_rss_growth_kib)" \
    -v err="$(field flood_error)" 'BEGIN {
  printf "uploadBuild 1 GiB      %8.0f ms   curl -X POST -T    %8.0f ms   %.2fx (target >= 0.80)  RSS +%d KiB (< 16384)  link %s\n", up, cup, cup / up, uprss, link == 1 ? "ok" : "MISSING"
  printf "listen 100,000 lines   %8.0f ms   curl -sN | wc -l   %8.0f ms   %.2fx (target >= 0.50)  RSS +%d KiB (< 16384)\n", fl, cfl, cfl / fl, flrss
  printf "  pairs %d of 10000, in order: %s, curl counted %d lines, stream error: %s\n", pairs, order == 1 ? "yes" : "NO", lines, err
  print "(uploadBuild also reads the file once more to hash it before sending it)"
}'
