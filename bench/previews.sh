#!/bin/sh
# Reply previews of a headless run: a recorded Claude Code stream-json output of many small text
# deltas followed by one large reply, printed by a stand-in program and read through the real launch,
# output reader and preview posts. Prints the rate beside `jq -c .type` on the same file, and the cost
# per byte at 25k and 100k deltas and at 128 and 512 KiB replies, whose ratios show whether the work
# per byte grows with the run.
# Usage: bench/previews.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_previews_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
generate() { # file deltas reply-KiB
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
path, deltas, reply = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024
def line(v):
    return json.dumps(v, separators=(",", ":")) + "\n"
def event(e):
    return line({"type": "stream_event", "event": e})
with open(path, "w") as f:
    f.write(line({"type": "system", "subtype": "init", "session_id": "bench"}))
    f.write(event({"type": "message_start", "message": {"id": "m1"}}))
    f.write(event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}))
    for i in range(deltas):
        f.write(event({"type": "content_block_delta", "index": 0,
                       "delta": {"type": "text_delta", "text": "word%04d" % (i % 10000)}}))
    f.write(line({"type": "assistant", "message": {"id": "m2", "content": [{"type": "text", "text": "r" * reply}]}}))
    f.write(line({"type": "result", "is_error": False, "result": "done"}))
PY
}
generate "$work/full.jsonl" 100000 512
generate "$work/d25k.jsonl" 25000 0
generate "$work/d100k.jsonl" 100000 0
generate "$work/r128.jsonl" 0 128
generate "$work/r512.jsonl" 0 512
for f in full d25k d100k r128 r512; do cat "$work/$f.jsonl" >/dev/null; done
bench="$build/bench/bench_previews_bench"
cost() { # label file -> prints the line, remembers ns/byte in $last
  out=$("$bench" "$2")
  echo "$1: $out"
  last=$(echo "$out" | sed -n 's/.* \([0-9.]*\) ns\/byte.*/\1/p')
}
echo "== 100k deltas then a 512 KiB reply"
cost "full" "$work/full.jsonl"
ours=$(echo "$out" | sed -n 's/^tarnwick reader: \([0-9.]*\) MiB\/s.*/\1/p')
bytes=$(stat -c %s "$work/full.jsonl")
s=$(date +%s.%N)
jq -c .type "$work/full.jsonl" >/dev/null
e=$(date +%s.%N)
jq_rate=$(awk -v b="$bytes" -v s="$s" -v e="$e" 'BEGIN { printf "%.1f", b / 1048576 / (e - s) }')
echo "jq -c .type: $jq_rate MiB/s"
awk -v a="$ours" -v b="$jq_rate" 'BEGIN { printf "rate beside jq: %.2fx (target at least 1.0x)\n", a / b }'
echo "== cost per byte as the run grows (target: ratio at most 1.3)"
cost "25k deltas" "$work/d25k.jsonl"; small=$last
cost "100k deltas" "$work/d100k.jsonl"; large=$last
awk -v a="$large" -v b="$small" 'BEGIN { printf "deltas 100k / 25k: %.2f\n", a / b }'
cost "128 KiB reply" "$work/r128.jsonl"; small=$last
cost "512 KiB reply" "$work/r512.jsonl"; large=$last
awk -v a="$large" -v b="$small" 'BEGIN { printf "reply 512 / 128 KiB: %.2f\n", a / b }'
