#!/bin/sh
# Tunnel crypto figures on one core, beside what openssl itself does on the same machine:
# DeviceIdentity sign and verify against `openssl speed ecdsap256` (target: at least 0.8x each),
# EnvelopeVerifier.verify of a decoded 4 KB-SDP offer against openssl's verify (at least 0.7x), and
# one pin into a store of 200 sealed keys against dd writing and fsyncing a file of the same size
# (at most 2x). Builds the benchmark, then runs it in a temporary folder of its own; about 20 s.
# Usage: bench/tunnel_crypto.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_tunnel_crypto_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
one_core=""
command -v taskset >/dev/null && one_core="taskset -c 0"
HOME="$work" XDG_DATA_HOME="$work/data" $one_core "$build/bench/bench_tunnel_crypto_bench" "$work" >"$work/ours"
$one_core openssl speed -seconds 3 ecdsap256 2>/dev/null >"$work/theirs"
field() { awk -v k="$1" '$1 == k { print $2 }' "$work/ours"; }
ssl_sign=$(awk '/nistp256/ { v = $(NF - 1) } END { print v }' "$work/theirs")
ssl_verify=$(awk '/nistp256/ { v = $NF } END { print v }' "$work/theirs")
size=$(field peers_file_bytes)
start=$(date +%s%N)
for i in 1 2 3 4 5 6 7 8 9 10; do
  dd if=/dev/zero of="$work/dd.out" bs="$size" count=1 conv=fsync 2>/dev/null
done
dd_ms=$(awk -v s="$start" -v e="$(date +%s%N)" 'BEGIN { printf "%.3f", (e - s) / 1e6 / 10 }')
awk -v sign="$(field sign_per_s)" -v verify="$(field verify_per_s)" -v env="$(field envelope_verify_per_s)" \
    -v pin="$(field pin_ms)" -v ssign="$ssl_sign" -v sverify="$ssl_verify" -v dd="$dd_ms" -v size="$size" 'BEGIN {
  printf "DeviceIdentity.sign          %10.0f/s   openssl %10.0f/s   %.2fx (target >= 0.80)\n", sign, ssign, sign / ssign
  printf "DeviceIdentity.verify        %10.0f/s   openssl %10.0f/s   %.2fx (target >= 0.80)\n", verify, sverify, verify / sverify
  printf "EnvelopeVerifier.verify 4 KB %10.0f/s   openssl %10.0f/s   %.2fx (target >= 0.70)\n", env, sverify, env / sverify
  printf "pin with 200 keys (%d bytes) %8.3f ms   dd+fsync %8.3f ms   %.2fx (target <= 2.00)\n", size, pin, dd, pin / dd
  print "(openssl signs and verifies a short pre-hashed buffer; ours hash the text first, 128 bytes, and"
  print " the envelope figure also decodes the JSON and builds the signed text with its 4 KB SDP)"
}'
