#!/bin/sh
# The terminal client's pictures for upload. 1. Decoding, scaling and encoding a 4000 × 3000 and a
# 12000 × 9000 JPEG and a 4000 × 3000 PNG (median of 5) against libjpeg-turbo's own
# `djpeg -scale 1/N | cjpeg -quality 82` at the reduction the client decodes at (target <= 1.5x; the
# PNG against its JPEG sibling's pipeline, there being no PNG tool of libjpeg-turbo; beside it zlib
# inflating the PNG's data alone, the floor under any decoding through libpng). 2. Peak RSS of
# one picture: the 12000 × 9000 JPEG (target <= 96 MiB) and a 4032 × 3024 HEIC (<= 192 MiB). 3. The
# real client at 200 × 60: key-to-screen p99 while three 12000 × 9000 pictures encode against idle
# (target <= 1.2x).
# Usage: bench/tui_images.sh [build folder] (the folder's own build type; -O2 or Release)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake -S "$here" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_tui_images_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
magick=/usr/bin/convert-im6.q16
command -v magick >/dev/null 2>&1 && magick=$(command -v magick)
# Photo-like pictures: plasma fractals with some grain.
"$magick" -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$work/photo.jpg"
"$magick" "$work/photo.jpg" "PNG24:$work/photo.png"
# 12000 × 9000: the photo tiled three by three (ImageMagick's own limits refuse so large a picture).
djpeg "$work/photo.jpg" | python3 -c '
import sys
i, o = sys.stdin.buffer, sys.stdout.buffer
assert i.readline() == b"P6\n"
w, h = map(int, i.readline().split())
i.readline()
rows = [i.read(w * 3) for _ in range(h)]
o.write(b"P6\n%d %d\n255\n" % (3 * w, 3 * h))
for _ in range(3):
    for r in rows:
        o.write(r * 3)
' | cjpeg -quality 92 > "$work/huge.jpg"
"$magick" "$work/photo.jpg" -resize 4032x3024! "PNG24:$work/heic-source.png"
heif-enc -q 80 -o "$work/photo.heic" "$work/heic-source.png" >/dev/null
uptime
bench="$build/bench/bench_tui_images_bench"
reference() {  # median ms of 5 runs of djpeg -scale 1/$2 | cjpeg -quality 82
  taskset -c 2 python3 - "$1" "$2" <<'PY'
import subprocess, sys, time
times = []
for _ in range(5):
    t = time.monotonic()
    subprocess.run(f"djpeg -scale 1/{sys.argv[2]} '{sys.argv[1]}' | cjpeg -quality 82 > /dev/null", shell=True, check=True)
    times.append((time.monotonic() - t) * 1000)
print(f"{sorted(times)[2]:.1f}")
PY
}
for row in "photo.jpg 4000x3000-JPEG photo.jpg 2" "huge.jpg 12000x9000-JPEG huge.jpg 4" "photo.png 4000x3000-PNG photo.jpg 2"; do
  set -- $row
  ours=$(taskset -c 2 "$bench" "$work/$1" 5)
  theirs=$(reference "$work/$3" "$4")
  python3 -c "o='$ours'.split(); t=float('$theirs'); print(f'$2: ours {o[0]} ms ({o[2]}, {o[1]} bytes), djpeg -scale 1/$4 | cjpeg -quality 82: {t:.1f} ms; ratio {float(o[0]) / t:.2f}x (target <= 1.5x)')"
done
# The floor under the PNG's figure: zlib inflating its data alone (median of 5, the same core), with no
# unfiltering, scaling or encoding. libpng can be no faster than this.
inflate=$(taskset -c 2 python3 - "$work/photo.png" <<'PY'
import struct, sys, time, zlib
data, at, idat = open(sys.argv[1], "rb").read(), 8, []
while at < len(data):
    (n,) = struct.unpack(">I", data[at:at + 4])
    if data[at + 4:at + 8] == b"IDAT":
        idat.append(data[at + 8:at + 8 + n])
    at += 12 + n
# The inflated size from the header (not interlaced), so the output is allocated once.
w, h, depth, kind = struct.unpack(">IIBB", data[16:26])
raw = h * (1 + (w * {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[kind] * depth + 7) // 8)
stream, times = b"".join(idat), []
for _ in range(5):
    t = time.monotonic()
    assert len(zlib.decompress(stream, bufsize=raw)) == raw
    times.append((time.monotonic() - t) * 1000)
print(f"{sorted(times)[2]:.1f}")
PY
)
theirs=$(reference "$work/photo.jpg" 2)
python3 -c "t=float('$theirs'); print(f'4000x3000-PNG floor: zlib inflating its data alone {$inflate:.1f} ms, djpeg -scale 1/2 | cjpeg -quality 82: {t:.1f} ms; ratio {$inflate / t:.2f}x')"
for row in "huge.jpg 96" "photo.heic 192"; do
  set -- $row
  peak=$(/usr/bin/time -f %M "$bench" "$work/$1" 1 2>&1 >/dev/null | tail -1)
  python3 -c "print(f'peak RSS for $1: {$peak / 1024:.1f} MiB (target <= $2 MiB)')"
done
# Key to screen on the real client, idle and while it encodes three 12000 × 9000 pictures for a send.
python3 -B - "$build/tarnwick" "$here/bench" "$work/huge.jpg" <<'PY'
import json, os, shutil, sys
sys.path.insert(0, sys.argv[2])
from tui_stub import Client, Stub, home, long_chat
from tui_keys import p, type_keys
stub = Stub(long_chat(200))
folder = home(stub)
pictures = []
for i in range(3):
    pictures.append(f"{folder}/picture-{i}.jpg")
    shutil.copy(sys.argv[3], pictures[-1])
c = Client([sys.argv[1], "tui"], folder)
c.read(4)
c.write(b"\t")
c.read(0.5)
idle, _ = type_keys(c, 300, framed=True)
busy = []
for _ in range(4):
    c.write(b"\x15")
    c.read(0.3)
    c.write(b"\x1b[200~" + " ".join(pictures).encode() + b"\x1b[201~")
    c.read(0.3)
    c.write(b"\r")
    keys, _ = type_keys(c, 75, framed=True)
    busy += keys
    c.read(4)
ours, base = p(busy, 0.99), p(idle, 0.99)
print(f"key to screen while three pictures encode: p99 {ours:.2f} ms (p50 {p(busy, 0.5):.2f}); idle p99 {base:.2f} ms "
      f"(p50 {p(idle, 0.5):.2f}); ratio {ours / base:.2f}x (target <= 1.2x); uploads seen {stub.posted}")
c.end()
stub.close()
shutil.rmtree(folder, ignore_errors=True)
PY
