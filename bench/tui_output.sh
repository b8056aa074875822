#!/bin/sh
# The terminal client's figures: bytes of an unchanged, a one-cell and a full 200 × 60 frame; a 1 MiB
# paste through a pseudo-terminal against draining it; the snapshot picture at 150 × 40 and 500 × 200
# (time against the mode's 4.5 s of waits, peak memory); an idle client's memory at 200 × 60.
# Targets: the unchanged frame is the three sequences; one cell at most 1/50 of a full redraw; the
# paste within 2x the drain; painting within 0.05 (150 × 40) and 0.25 (500 × 200) of 4.5 s at most
# 128 MiB; the idle client at most 32 MiB.
# Usage: bench/tui_output.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_tui_output_bench >/dev/null
bench="$build/bench/bench_tui_output_bench"
"$bench" frames
"$bench" paste
"$bench" paint 150 40
"$bench" paint 500 200
python3 -B - "$build/tarnwick" <<'PY'
import os, pty, struct, fcntl, termios, time, sys, tempfile, signal
binary = sys.argv[1]
home = tempfile.mkdtemp()
pid, fd = pty.fork()
if pid == 0:
    os.environ.clear()
    os.environ.update({"HOME": home, "TERM": "xterm-256color", "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"})
    os.execv(binary, [binary, "tui"])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
end = time.time() + 3
while time.time() < end:
    try:
        os.read(fd, 1 << 16)
    except OSError:
        break
rss = 0
with open(f"/proc/{pid}/status") as f:
    for line in f:
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
os.kill(pid, signal.SIGTERM)
os.waitpid(pid, 0)
print(f"idle client at 200x60: {rss / 1024:.1f} MiB RSS")
PY
