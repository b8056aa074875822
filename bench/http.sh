#!/usr/bin/env bash
# The real `tarnwick serve` (router, processor-guard count, bearer check with a valid key) answering
# GET /v1/health, against nginx serving the same small JSON, one request per connection
# ("Connection: close"), with wrk at 64 and at 512 connections. The two are loaded in turn, round
# after round, and each one's median round is reported, so that a burst of other work on the
# machine does not decide the comparison. Prints requests per second, p99 and our share of nginx.
#   bench/http.sh [build folder (default build-release)] [seconds per load] [rounds]
# Target: at least 1.0 of nginx's rate at 64 connections.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-release}"
seconds="${2:-10}"
rounds="${3:-3}"
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null
bin="$(cd "$build" && pwd)/tarnwick"

# Benchmark tools are not part of the project's required packages.
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
hard=$(ulimit -Hn)
want=30000
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want=$hard; fi
ulimit -n "$want"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Ours, in a home of its own with a known key.
ours="$(free_port)"
token="$(openssl rand -hex 32)"
mkdir -p "$work/home/.tarnwick"
chmod 700 "$work/home/.tarnwick"
printf '{"token":"%s","port":%s,"name":"Bench Mac","buildSecret":"%s"}' "$token" "$ours" "$(openssl rand -hex 16)" >"$work/home/.tarnwick/config.json"
chmod 600 "$work/home/.tarnwick/config.json"
(cd "$work/home" && exec env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" \
  "$bin" serve </dev/null >"$work/serve.out" 2>"$work/serve.err") &
pids+=($!)
for _ in $(seq 300); do grep -q "running on http://127.0.0.1:$ours" "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
grep -q "running on http://127.0.0.1:$ours" "$work/serve.out" || { echo "http.sh: tarnwick serve did not start" >&2; tail -5 "$work/serve.err" >&2; exit 1; }

# nginx with the same answer body, no keep-alive, no logging.
theirs="$(free_port)"
body="$(curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$ours/v1/health")"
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
events { worker_connections 8192; }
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
  wrk -t4 -c"$2" -d"${seconds}s" --latency --timeout 10s -H "Connection: close" -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$1/v1/health" >"$work/wrk.out" 2>&1 || true
  local rps p99
  rps="$(awk '/^Requests\/sec:/{print $2}' "$work/wrk.out")"
  p99="$(awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$work/wrk.out")"
  errors="$(awk '/Socket errors|Non-2xx/{print}' "$work/wrk.out" | tr '\n' ' ')"
  echo "$rps $p99 $errors"
}

median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
echo "GET /v1/health, one request per connection, wrk 4 threads, ${seconds} s per load; median of $rounds alternating rounds"
printf '%-12s %-10s %12s %10s  %s\n' "connections" "server" "requests/s" "p99 ms" "rounds (requests/s/p99)"
for c in 64 512; do
  : >"$work/ours.txt"
  : >"$work/nginx.txt"
  for _ in $(seq "$rounds"); do
    load "$ours" "$c" >>"$work/ours.txt"
    load "$theirs" "$c" >>"$work/nginx.txt"
  done
  ours_rps="$(awk '{print $1}' "$work/ours.txt" | median)"
  ours_p99="$(awk '{print $2}' "$work/ours.txt" | median)"
  nginx_rps="$(awk '{print $1}' "$work/nginx.txt" | median)"
  nginx_p99="$(awk '{print $2}' "$work/nginx.txt" | median)"
  ours_err="$(cut -d' ' -f3- "$work/ours.txt" | sort -u | tr '\n' ' ')"
  nginx_err="$(cut -d' ' -f3- "$work/nginx.txt" | sort -u | tr '\n' ' ')"
  ratio="$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '%-12s %-10s %12s %10s  %s\n' "$c" "tarnwick" "$ours_rps" "$ours_p99" "$(awk '{printf "%s/%s ", $1, $2}' "$work/ours.txt")$ours_err"
  printf '%-12s %-10s %12s %10s  %s\n' "$c" "nginx" "$nginx_rps" "$nginx_p99" "$(awk '{printf "%s/%s ", $1, $2}' "$work/nginx.txt")$nginx_err"
  if [ "$c" = 64 ]; then
    printf 'ratio to nginx at %s connections: %s (target >= 1.00)\n' "$c" "$ratio"
  else
    printf 'ratio to nginx at %s connections: %s\n' "$c" "$ratio"
  fi
done
