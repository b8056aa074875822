#!/bin/sh
# Start-up cost of a hook call (`tarnwick hook claude stop`, which every agent event runs) against
# /bin/true: runs each N times and prints the mean wall time per call and the ratio.
# Usage: bench/hook_start.sh [path/to/tarnwick] [N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/tarnwick}
n=${2:-200}
[ -x "$bin" ] || { echo "no executable at $bin (build first, or pass its path)" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A configuration of its own, on a port nobody listens on, so nothing outside the test is touched.
HOME=$home "$bin" hook claude stop </dev/null >/dev/null 2>&1 || true

now() { date +%s%N; }
measure() {
  start=$(now)
  i=0
  while [ "$i" -lt "$n" ]; do
    HOME=$home "$@" </dev/null >/dev/null 2>&1 || true
    i=$((i + 1))
  done
  echo $(( ($(now) - start) / n ))
}

true_ns=$(measure /bin/true)
hook_ns=$(measure "$bin" hook claude stop)
awk -v t="$true_ns" -v h="$hook_ns" -v n="$n" 'BEGIN {
  printf "calls each:   %d\n", n
  printf "/bin/true:    %.3f ms\n", t / 1e6
  printf "hook call:    %.3f ms\n", h / 1e6
  printf "ratio:        %.1f\n", h / t
}'
