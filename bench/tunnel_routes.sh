#!/bin/sh
# Tunnel route figures (see bench/tunnel_routes_bench.cpp): the account-pairing flood against the
# account service and GET /v1/health, the build relay against curl, and GET /v1/direct against GET
# /v1/health. Builds the benchmark, then runs it in a temporary folder of its own; loopback only,
# about 150 s. Usage: bench/tunnel_routes.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_tunnel_routes_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
HOME="$work" XDG_DATA_HOME="$work/data" "$build/bench/bench_tunnel_routes_bench" "$work" "$here" >"$work/ours"
field() { awk -v k="$1" '$1 == k { print $2 }' "$work/ours"; }
echo "load: $(uptime | sed 's/.*load average: //')"
awk -v asked="$(field account_service_asked)" -v sent="$(field pair_account_requests)" \
    -v limited="$(field pair_account_limited)" -v idle="$(field health_idle_p99_ms)" \
    -v during="$(field health_during_p99_ms)" -v n="$(field health_during_count)" \
    -v h50="$(field health_p50_ms)" -v d50="$(field direct_p50_ms)" -v relay="$(field relay_ms)" \
    -v curl="$(field curl_ms)" -v rss="$(field relay_rss_growth_kib)" -v repeat="$(field relay_repeat_ms)" \
    -v same="$(field relay_same_link)" -v repeatmax="$(field relay_repeat_max_ms)" 'BEGIN {
  printf "account pairing: %d proofs of unknown devices in 60 s asked the account service %d times (target <= 20); %d answered 429\n", sent, asked, limited
  printf "health p99: idle %.2f ms, during the flood %.2f ms over %d requests = %.2fx (target <= 2)\n", idle, during, n, during / idle
  printf "GET /v1/direct (50 pins, 50 events) p50 %.3f ms, GET /v1/health p50 %.3f ms = %.2fx (target <= 2)\n", d50, h50, d50 / h50
  printf "relay of 512 MB: %.0f ms, curl --data-binary %.0f ms = %.2fx the rate (target >= 0.8)\n", relay, curl, curl / relay
  printf "relay RSS growth %.1f MiB (target < 16); repeat median %.3f ms, slowest %.3f ms (target < 5), same link: %s\n", rss / 1024, repeat, repeatmax, same == 1 ? "yes" : "no"
}'
