#!/bin/sh
# The terminal client's git work. "/diff" on a generated 200 MB change against
# `git diff --no-color HEAD | head -n 6000` run beside it (target <= 1.2x, <= 64 MiB peak RSS); the
# first mention in a 100,000-file repository against `git ls-files --cached --others
# --exclude-standard -z` alone (<= 1.2x); a frame while typing "@src/ma" over 20,000 files against a
# frame without a mention (<= 1.5x, printed by the bench program).
# Usage: bench/tui_git.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_tui_git_bench >/dev/null
bench=$build/bench/bench_tui_git_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git config --global user.name Bench
git config --global user.email bench@example.com
git config --global init.defaultBranch main

# 100 files of 1 MB committed, then each rewritten: a change of about 200 MB (100 MB out, 100 MB in).
python3 - "$work/change" <<'PY'
import os, subprocess, sys
root = sys.argv[1]
os.makedirs(root)
subprocess.run(["git", "init", "-q", root], check=True)
def fill(tag):
    for f in range(100):
        with open(os.path.join(root, f"data{f:03}.txt"), "w") as out:
            out.write("".join(f"{tag} line {i:07} of file {f:03}, some words to make it a hundred bytes long {'.' * 24}\n"
                              for i in range(10000)))
fill("old")
subprocess.run(["git", "-C", root, "add", "-A"], check=True)
subprocess.run(["git", "-C", root, "commit", "-q", "-m", "first"], check=True)
fill("new")
PY
size=$(git -C "$work/change" diff --no-color HEAD | wc -c)
echo "generated change: $((size / 1000000)) MB of diff"
start=$(date +%s%N)
git -C "$work/change" diff --no-color HEAD | head -n 6000 >/dev/null
end=$(date +%s%N)
head_ms=$(( (end - start) / 1000000 ))
echo "git diff --no-color HEAD | head -n 6000: ${head_ms} ms"
out=$("$bench" diff "$work/change")
echo "$out"
diff_ms=$(echo "$out" | sed -n 's/^diff viewer: \([0-9.]*\) ms.*/\1/p')
python3 -c "print(f'/diff against git diff | head: {float(\"$diff_ms\") / max($head_ms, 1):.2f}x (target <= 1.2x)')"

# 100,000 files in 1,000 folders, committed; and 20,000 with a src folder among them.
python3 - "$work/big" 1000 "$work/small" 200 <<'PY'
import os, subprocess, sys
for root, folders in ((sys.argv[1], int(sys.argv[2])), (sys.argv[3], int(sys.argv[4]))):
    os.makedirs(root)
    for d in range(folders):
        os.makedirs(os.path.join(root, f"pkg{d:04}"))
        for f in range(100):
            open(os.path.join(root, f"pkg{d:04}", f"file{f:02}.c"), "w").close()
    os.makedirs(os.path.join(root, "src"))
    for name in ("main.c", "map.c", "format.c"):
        open(os.path.join(root, "src", name), "w").close()
    subprocess.run(["git", "init", "-q", root], check=True)
    subprocess.run(["git", "-C", root, "add", "-A"], check=True)
    subprocess.run(["git", "-C", root, "commit", "-q", "-m", "files"], check=True)
PY
git -C "$work/big" ls-files --cached --others --exclude-standard -z >/dev/null  # a warm cache for both
start=$(date +%s%N)
git -C "$work/big" ls-files --cached --others --exclude-standard -z >/dev/null
end=$(date +%s%N)
ls_us=$(( (end - start) / 1000 ))
echo "git ls-files --cached --others --exclude-standard -z over 100,000 files: $((ls_us / 1000)) ms"
out=$("$bench" mention "$work/big" "$work/small")
echo "$out"
first_ms=$(echo "$out" | sed -n 's/^first mention: \([0-9.]*\) ms.*/\1/p')
python3 -c "print(f'first mention against ls-files: {float(\"$first_ms\") * 1000 / max($ls_us, 1):.2f}x (target <= 1.2x)')"
echo "load: $(uptime)"
