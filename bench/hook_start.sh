#!/bin/sh
# Start-up cost of the two commands Claude Code runs most (`tarnwick statusline claude` on every
# status-line refresh, `tarnwick hook claude stop` on every agent event) against /bin/true, with the
# service listening and the developer away, so every hook call posts its notice (hook_start.py has
# the details). Several executables (an older build beside this one) are measured interleaved in one
# run, each with a service of its own; medians and their ratios to /bin/true are printed.
# Usage: bench/hook_start.sh [path/to/tarnwick ...] [N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
n=200
bins=""
for a in "$@"; do
  case $a in
    *[!0-9]* | "") bins="$bins $a" ;;
    *) n=$a ;;
  esac
done
[ -n "$bins" ] || bins=$here/build/tarnwick
for b in $bins; do
  [ -x "$b" ] || { echo "no executable at $b (build first, or pass its path)" >&2; exit 1; }
done
# shellcheck disable=SC2086
exec python3 "$here/bench/hook_start.py" "$n" $bins
