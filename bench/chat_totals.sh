#!/bin/sh
# A chat's totals (the Claude "/usage" fallback) over a generated transcript of about 300 MB (or the
# size given in MiB) with a few lines of several megabytes: one read against
# `jq -c 'select(.type=="assistant")|.message.usage'` on the same file, and the peak memory of the
# process that reads it.
# Targets: at least as fast as jq; peak RSS at most 1 MiB + the longest line + 16 MiB.
# Usage: bench/chat_totals.sh [build folder] [MiB]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
mib=${2:-300}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_chat_totals_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/transcript.jsonl"
longest=$(python3 - "$file" $((mib * 1024 * 1024)) <<'PY'
import json, random, sys
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
words = "the build fails because the parser reads a trailing comma so we change the reader and add a test".split()
def prose(n): return " ".join(rng.choice(words) for _ in range(n))
models = ["claude-opus-4-5", "claude-sonnet-4-5", "claude-haiku-4-5"]
with open(path, "w") as out:
    written, i, longest = 0, 0, 0
    while written < size:
        i += 1
        stamp = "2026-12-16T%02d:%02d:%02d.%03dZ" % (10 + i // 360000 % 10, i // 6000 % 60, i // 100 % 60, i % 1000)
        if i % 5000 == 0:
            # A tool result of several megabytes, as a big file read leaves.
            line = {"type": "user", "timestamp": stamp, "toolUseResult": {"stdout": prose(rng.randint(400000, 700000))}}
        elif i % 7 == 0:
            hunk = {"oldStart": 1, "lines": ["+" + prose(8) for _ in range(rng.randint(1, 30))] + ["-" + prose(8), " " + prose(8)]}
            line = {"type": "user", "timestamp": stamp, "toolUseResult": {"filePath": "/w/app/x.py", "structuredPatch": [hunk]}}
        elif i % 3 == 0:
            line = {"type": "user", "timestamp": stamp, "message": {"role": "user", "content": [{"type": "tool_result", "content": prose(rng.randint(20, 3000))}]}}
        else:
            line = {"type": "assistant", "timestamp": stamp, "uuid": "u%d" % i,
                    "message": {"id": "msg_%d" % (i // 2), "model": rng.choice(models), "role": "assistant",
                                "content": [{"type": "text", "text": prose(rng.randint(10, 400))}],
                                "usage": {"input_tokens": rng.randint(1, 50), "cache_creation_input_tokens": rng.randint(0, 5000),
                                          "cache_read_input_tokens": rng.randint(0, 90000), "output_tokens": rng.randint(1, 2000)}}}
        text = json.dumps(line, separators=(",", ":")) + "\n"
        longest = max(longest, len(text))
        out.write(text)
        written += len(text)
print(longest)
sys.stderr.write("transcript:        %.0f MiB, longest line %.1f MiB\n" % (written / 1048576, longest / 1048576))
PY
)
cat "$file" >/dev/null # warm the page cache for both
s=$(date +%s.%N)
jq -c 'select(.type=="assistant")|.message.usage' "$file" >/dev/null
e=$(date +%s.%N)
awk -v s="$s" -v e="$e" 'BEGIN { printf "jq:                %.3f s\n", e - s }'
"$build/bench/bench_chat_totals_bench" "$file" "$longest"
