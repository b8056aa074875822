#!/bin/sh
# One team-pump pass over the drop files of 8 active runs (5 folders of 50 files each) against `cat`
# of the same files, then the same with a 1 GiB file and a pipe among them, and the memory the
# passes leave behind. Then all of it again on a tmpfs in a mount namespace of its own, where a
# delete does not wait for the disk (on a disk mounted with "discard" each one waits for the device).
# Usage: bench/vesk_drops.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_vesk_drops_bench >/dev/null
"$build/bench/bench_vesk_drops_bench"
echo "the same on a tmpfs:"
unshare -m --propagation private sh -c '
  d=$(mktemp -d) && mount -t tmpfs -o size=2g tmpfs "$d" || exit 1
  TMPDIR="$d" "$1"; s=$?
  umount "$d"; rmdir "$d"; exit $s' sh "$build/bench/bench_vesk_drops_bench"
