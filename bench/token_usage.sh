#!/bin/sh
# Token totals over a generated Claude transcript of about 1 GB (or the size given in MiB): the first
# read against `jq -c 'select(.type=="assistant")|.message.usage'` on the same file, the peak memory the
# read adds, a read after a 10 KB append, and another file's call while a first read runs.
# Targets: first read at most 0.5x jq; memory at most 4 MiB + the longest line + 16 MiB; the append
# under 5 ms; the other file under 50 ms.
# Usage: bench/token_usage.sh [build folder] [MiB]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
mib=${2:-1024}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_token_usage_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/transcript.jsonl"
python3 - "$file" $((mib * 1024 * 1024)) <<'PY'
import json, random, sys
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = "the build fails because the parser reads a trailing comma so we change the reader and add a test".split()
def prose(n): return " ".join(rng.choice(words) for _ in range(n))
with open(path, "w") as out:
    written, i, longest = 0, 0, 0
    while written < size:
        i += 1
        if i % 3 == 0:
            line = {"type": "user", "uuid": "u%d" % i, "message": {"role": "user", "content": [{"type": "tool_result", "content": prose(rng.randint(20, 3000))}]}}
        else:
            line = {"type": "assistant", "uuid": "u%d" % i, "isSidechain": False,
                    "message": {"id": "msg_%d" % (i // 2), "model": "claude-opus-4", "role": "assistant",
                                "content": [{"type": "text", "text": prose(rng.randint(10, 400))}],
                                "usage": {"input_tokens": rng.randint(1, 50), "cache_creation_input_tokens": rng.randint(0, 5000),
                                          "cache_read_input_tokens": rng.randint(0, 90000), "output_tokens": rng.randint(1, 2000)}}}
        text = json.dumps(line, separators=(",", ":")) + "\n"
        longest = max(longest, len(text))
        out.write(text)
        written += len(text)
print("transcript:        %.0f MiB, longest line %.1f KiB" % (written / 1048576, longest / 1024))
PY
cat "$file" >/dev/null # warm the page cache for both
s=$(date +%s.%N)
jq -c 'select(.type=="assistant")|.message.usage' "$file" >/dev/null
e=$(date +%s.%N)
awk -v s="$s" -v e="$e" 'BEGIN { printf "jq:                %.3f s\n", e - s }'
"$build/bench/bench_token_usage_bench" "$file"
