#!/usr/bin/env bash
# Loads the loopback HTTP server (GET /v1/health from a fixed handler) and, in the same run, nginx
# serving an equally small JSON file with "Connection: close", both with wrk at 64 connections.
# Prints requests per second, p99 latency and our rate as a share of nginx's.
#   bench/http.sh [build folder] [seconds per load] [rounds]
# The two are loaded in turn, round after round, and each one's median round is reported, so that
# a burst of other work on the machine does not decide the comparison.
# Target: at least 0.7 of nginx's rate, p99 under 5 ms.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
seconds="${2:-10}"
rounds="${3:-3}"
server="$build/bench/bench_http_bench"
[ -x "$server" ] || { echo "http.sh: build $server first (ninja -C $build bench_http_bench)" >&2; exit 1; }

# Benchmark tools are not part of the project's required packages.
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Ours.
"$server" --port 0 >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" && break; sleep 0.05; done
ours="$(awk '/^port /{print $2}' "$work/server.out")"
[ -n "$ours" ] || { echo "http.sh: the server did not start" >&2; tail -5 "$work/server.out" >&2; exit 1; }

# nginx with the same answer body, no keep-alive, no logging.
theirs="$(free_port)"
body="$(curl -s "http://127.0.0.1:$ours/v1/health")"
mkdir -p "$work/www/v1" "$work/logs"
printf '%s' "$body" >"$work/www/v1/health"
# nginx's workers run as an unprivileged user when started as root.
chmod a+rx "$work" "$work/www" "$work/www/v1"
chmod a+r "$work/www/v1/health"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$theirs;
    root $work/www;
    location = /v1/health { default_type application/json; add_header Cache-Control no-store; }
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$theirs/v1/health" >/dev/null && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$theirs/v1/health" >/dev/null || { echo "http.sh: nginx did not start" >&2; tail -5 "$work/logs/error.log" >&2; exit 1; }

# Requests/sec and the 99th percentile in milliseconds from wrk's output.
load() {
  wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$1/v1/health" >"$work/wrk.out" 2>&1 || true
  local rps p99
  rps="$(awk '/^Requests\/sec:/{print $2}' "$work/wrk.out")"
  p99="$(awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$work/wrk.out")"
  errors="$(awk '/Socket errors|Non-2xx/{print}' "$work/wrk.out" | tr '\n' ' ')"
  echo "$rps $p99 $errors"
}

median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
: >"$work/ours.txt"
: >"$work/nginx.txt"
for _ in $(seq "$rounds"); do
  load "$ours" >>"$work/ours.txt"
  load "$theirs" >>"$work/nginx.txt"
done
ours_rps="$(awk '{print $1}' "$work/ours.txt" | median)"
ours_p99="$(awk '{print $2}' "$work/ours.txt" | median)"
nginx_rps="$(awk '{print $1}' "$work/nginx.txt" | median)"
nginx_p99="$(awk '{print $2}' "$work/nginx.txt" | median)"
ours_err="$(cut -d' ' -f3- "$work/ours.txt" | sort -u | tr '\n' ' ')"
nginx_err="$(cut -d' ' -f3- "$work/nginx.txt" | sort -u | tr '\n' ' ')"
ratio="$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')"

echo "wrk, 4 threads, 64 connections, ${seconds} s per load; median of $rounds rounds"
printf '%-10s %12s %10s  %s\n' "server" "requests/s" "p99 ms" "rounds (requests/s p99)"
printf '%-10s %12s %10s  %s\n' "tarnwick" "$ours_rps" "$ours_p99" "$(awk '{printf "%s/%s ", $1, $2}' "$work/ours.txt")$ours_err"
printf '%-10s %12s %10s  %s\n' "nginx" "$nginx_rps" "$nginx_p99" "$(awk '{printf "%s/%s ", $1, $2}' "$work/nginx.txt")$nginx_err"
printf 'ratio to nginx: %s (target >= 0.70); p99 target < 5 ms\n' "$ratio"
awk -v r="$ratio" -v p="$ours_p99" 'BEGIN{ if (r >= 0.7 && p < 5) print "targets met"; else print "targets missed" }'
