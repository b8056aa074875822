#!/bin/sh
# The terminal client's frame cost: a 200 × 60 frame with 100 chats and a 10,000-line chat against the
# same frame with an empty chat (target <= 1.3x), a frame after one new entry against a cached frame
# (<= 2x), and the first layout of the 10,000 lines against `fold -s -w 108` over the same text (<= 4x).
# Usage: bench/tui_frame.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_tui_frame_bench >/dev/null
text=$(mktemp)
trap 'rm -f "$text"' EXIT
out=$("$build/bench/bench_tui_frame_bench" "$text")
echo "$out"
first=$(echo "$out" | sed -n 's/^first layout of the feed: \([0-9.]*\) us$/\1/p')
start=$(date +%s%N)
fold -s -w 108 "$text" >/dev/null
end=$(date +%s%N)
fold_us=$(( (end - start) / 1000 ))
echo "fold -s -w 108 over the same text: ${fold_us} us"
python3 -c "print(f'first layout against fold: {float(\"$first\") / max($fold_us, 1):.2f}x (target <= 4x)')"
# The real client on a pseudo-terminal at 200 × 60 against a loopback stand-in serving a quiet chat
# of 10,000 lines: CPU and bytes written over 60 idle seconds, then its memory while the chat gains
# an entry every 1.5 s for two minutes (target: <= 0.5 % of a core, <= 2 KiB/s, <= 64 MiB flat ±5 %).
python3 -B - "$build/tarnwick" "$here/bench" <<'PY'
import sys, time
sys.path.insert(0, sys.argv[2])
from tui_stub import Client, Stub, home, long_chat
stub = Stub(long_chat())
c = Client([sys.argv[1], "tui"], home(stub))
c.read(5)
c0, t0 = c.cpu(), time.time()
written = len(c.read(60))
c1, t1 = c.cpu(), time.time()
print(f"idle 60 s on a 10,000-line chat: {100 * (c1 - c0) / (t1 - t0):.2f} % of a core, "
      f"{written / (t1 - t0) / 1024:.2f} KiB/s written, {c.rss():.1f} MiB RSS")
samples = []
for i in range(80):
    with stub.lock:
        stub.entries.append({"n": 5000 + i, "kind": "agent", "text": f"New entry {i} arriving while the client watches."})
    c.read(1.5)
    samples.append(c.rss())
print(f"RSS over 2 min of one new entry every 1.5 s: first {samples[0]:.1f} MiB, last {samples[-1]:.1f} MiB, "
      f"peak {max(samples):.1f} MiB")
c.end()
stub.close()
PY
