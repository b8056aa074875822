#!/bin/sh
# GET /v1/health through the tunnel against plain loopback, in a private network namespace of its
# own (loopback only): the signaling stand-in, and in one process the service with its tunnel and our
# PhoneEndpoint paired by code. Each request is a connection of its own, so through the phone's local
# listener each is a new "tcp-n" channel. Prints the added p50 and p99 (targets <= 20 ms, <= 60 ms)
# and the RSS an open idle pipe costs (target < 128 KiB; both ends of the pipe are in the process);
# 50 long polls held through the tunnel (each answered within 1 s of the answer), and the listing of
# 500 items with 64 KiB details against a bare channel's rate (bench_webrtc_pipes; target >= 0.8x).
# Usage: bench/tunnel_http.sh [build folder] [requests=2000] [parallel=8] [idle pipes=200]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
requests=${2:-2000}
parallel=${3:-8}
idle=${4:-200}
if [ -z "${TUNNEL_HTTP_INSIDE:-}" ]; then
  "$here/scripts/setup"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
  ninja -C "$build" bench_tunnel_http_bench bench_webrtc_pipes >/dev/null
  export TUNNEL_HTTP_INSIDE=1
  exec "$here/tests/rtc/netns" "$0" "$build" "$requests" "$parallel" "$idle"
fi
work=$(mktemp -d)
node "$here/tests/support/connect-standin/standin.js" --port 0 >"$work/standin.out" &
standin=$!
trap 'kill $standin 2>/dev/null; rm -rf "$work"' EXIT
for i in $(seq 300); do grep -q ready "$work/standin.out" && break; sleep 0.1; done
grep -q ready "$work/standin.out" || { echo "the stand-in did not start" >&2; exit 1; }
port=$(awk '{ print $2 }' "$work/standin.out")
status=0
HOME="$work" XDG_DATA_HOME="$work/data" "$build/bench/bench_tunnel_http_bench" "http://127.0.0.1:$port" \
  "$requests" "$parallel" "$idle" >"$work/ours" || status=$?
field() { awk -v k="$1" '$1 == k { print $2 }' "$work/ours"; }
echo "GET /v1/health, $requests requests, $parallel at a time, a connection (and a \"tcp-n\" channel) each:"
echo "  loopback  p50 $(field loopback_p50_ms) ms  p99 $(field loopback_p99_ms) ms"
echo "  tunnel    p50 $(field tunnel_p50_ms) ms  p99 $(field tunnel_p99_ms) ms  failed $(field failed)"
echo "  tunnel p50 of the first quarter $(field tunnel_first_quarter_p50_ms) ms, of the last $(field tunnel_last_quarter_p50_ms) ms"
echo "  added     p50 $(field added_p50_ms) ms (target <= 20)  p99 $(field added_p99_ms) ms (target <= 60)"
echo "  pipes still open once all was answered: $(field pipes_left_mac) on the computer, $(field pipes_left_phone) on the phone"
echo "  threads of the process (service and phone): $(field threads_before) before these requests, $(field threads_after) after"
echo "long polls through the tunnel: $(field long_polls_answered) of $(field long_polls) answered, the last $(field long_poll_max_ms) ms after the answer (target: all within 1000)"
HOME="$work" timeout 300 "$build/bench/bench_webrtc_pipes" 32 >"$work/bare" 2>/dev/null || true
bare=$(awk '$1 == "channel_mb_s" { print $2 }' "$work/bare")
echo "GET /v1/items?limit=500 over 500 items of 64 KiB details ($(field listing_bytes) bytes): $(field listing_mb_s) MB/s through the tunnel;"
echo "  a bare channel carries ${bare:-?} MB/s: $(awk -v a="$(field listing_mb_s)" -v b="${bare:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')x (target >= 0.8)"
echo "idle pipes: $(field idle_pipes) open, $(field idle_pipe_kib) KiB each with both ends in one process;"
echo "  $(field idle_pipe_mac_kib) KiB each on the computer's side alone (target < 128)"
exit "$status"
