#!/bin/sh
# Virtual screen figures beside libvterm's screen layer: the feed rate on three generated 100 MB
# streams at 50 × 200 (scroll-heavy output; full-screen redraws; an unterminated window title in front
# of the scroll-heavy output), the best of five runs of ours and three of libvterm's, the ratio
# ours / libvterm, our peak memory on each stream, and the memory a screen with a full scrollback holds.
# Usage: bench/screen.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
# libvterm is the reference only; neither the build nor the tests need it.
if ! dpkg -s libvterm-dev >/dev/null 2>&1; then
  echo "screen: installing libvterm-dev" >&2
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends libvterm-dev >/dev/null
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_screen_bench >/dev/null
ours="$build/bench/bench_screen_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reference="$work/vterm_reference"
cc -O2 -std=c11 -o "$reference" "$here/bench/vterm_reference.c" -lvterm

for stream in scroll redraw osc; do
  "$ours" generate "$stream" "$work/$stream.bin"
  cat "$work/$stream.bin" >/dev/null # warm the page cache for both contenders
done
# Rounds over the three streams, so that the machine's drift in speed spreads over all of them; the
# best run of each counts.
runs() { # count name program... -> one line per run in $work/<name>.<stream>
  count=$1 name=$2
  shift 2
  for _ in $(seq "$count"); do
    for stream in scroll redraw osc; do
      "$@" "$work/$stream.bin" >>"$work/$name.$stream"
    done
  done
}
runs 5 ours "$ours" feed
runs 3 libvterm "$reference"
best() { # file -> its fastest line
  sort -t' ' -k2,2 -g "$1" | tail -n 1
}
rate() { # line -> MB/s
  echo "$1" | awk '{ print $2 }'
}
for stream in scroll redraw osc; do
  us=$(best "$work/ours.$stream")
  them=$(best "$work/libvterm.$stream")
  eval "rate_$stream=$(rate "$us") peak_$stream=$(echo "$us" | sed 's/.*peak RSS \([0-9.]*\).*/\1/')"
  case $stream in
  scroll) title="(a) scroll-heavy output" ;;
  redraw) title="(b) full-screen redraws" ;;
  osc) title="(c) unterminated OSC, then (a)" ;;
  esac
  echo "$title:"
  echo "  tarnwick: $us"
  echo "  libvterm: $them"
  echo "  ours / libvterm: $(awk -v a="$(rate "$us")" -v b="$(rate "$them")" 'BEGIN { printf "%.2f", a / b }')x"
done
# shellcheck disable=SC2154 # set by the eval above
echo "(c) against (a): rate $(awk -v c="$rate_osc" -v a="$rate_scroll" 'BEGIN { printf "%+.1f%%", (c / a - 1) * 100 }'), peak RSS $peak_osc MiB against $peak_scroll MiB"
"$ours" memory
