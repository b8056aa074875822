#!/bin/sh
# A finished run's output reduced to plain text and cut to its last 20,000 characters, over 64 KiB
# of terminal output full of escape sequences, beside Python's `re.sub` with the same pattern alone
# (bench/terminal_text_ref.py; target: at most 1x its time, and the same plain text as the
# reference's whole reduction).
# Usage: bench/terminal_text.sh [build folder]; BENCH_CPUS names the processor (default 0).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_terminal_text_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/bench/terminal_text_ref.py" generate "$work/output"
echo "load: $(uptime)"
ours=$(taskset -c "${BENCH_CPUS:-0}" "$build/bench/bench_terminal_text_bench" "$work/output" "$work/ours")
theirs=$(taskset -c "${BENCH_CPUS:-0}" python3 "$here/bench/terminal_text_ref.py" time "$work/output" "$work/theirs")
echo "tarnwick:  $ours"
echo "python re: $theirs"
ms() { echo "$1" | sed 's/.*median \([0-9.]*\) ms.*/\1/'; }
awk -v a="$(ms "$ours")" -v b="$(ms "$theirs")" 'BEGIN { printf "ratio: %.2f (target <= 1)\n", a / b }'
cmp -s "$work/ours" "$work/theirs" || echo "the plain text differs from the reference's" >&2
