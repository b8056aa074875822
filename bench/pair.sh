#!/bin/sh
# Pairing and phone-install figures, as ratios to what the same work costs with other tools:
#   - qrTerminal of the longest pairing link (a 253-character DNS name, a code, a 63-character Mac
#     name), in this process, against `qrencode -t UTF8 -l M` of it (allowed: 1.0x);
#   - ipaInfo on a 1 GiB archive whose Info.plist is the last member, against `unzip -p -W` of that
#     member (allowed: 1.1x), and the peak resident memory (allowed: under 16 MiB);
#   - newestBuild over 1,000 build folders, against `find` listing the manifests' times, sorted
#     (allowed: 2x).
# Each figure is the median of the runs. Builds what it needs in a release folder (or the one given).
# Usage: bench/pair.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
runs=${2:-21}
"$here/scripts/setup"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
else
  cmake "$build" -DTARNWICK_BENCH=ON >/dev/null
fi
ninja -C "$build" bench_pair_bench >/dev/null
bench="$build/bench/bench_pair_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec python3 - "$bench" "$work" "$runs" <<'PY'
import os, random, statistics, subprocess, sys, time, zipfile
bench, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def process_median(argv, **kw):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
        times.append(time.monotonic() - start)
    return statistics.median(times)

def ours(*args):
    return subprocess.run([bench, args[0], str(runs)] + list(args[1:]), check=True, capture_output=True,
                          text=True).stdout.split()

print("load:", open("/proc/loadavg").read().strip())

# The longest link, built as pairingURL builds it.
def pct(text):
    keep = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"
    return "".join(chr(b) if b in keep else "%%%02X" % b for b in text.encode())
dns = ("abcdefghi-" * 30)[: 253 - 7] + ".ts.net"
name = ("Ana's d\u00e9sk \U0001F680" + "x" * 63)[:63]
link = "mirrow://pair?u=" + pct("https://" + dns + ":8443") + "&c=" + pct("7QK-42M") + "&n=" + pct(name)
qr = float(ours("qr", link)[0])
ref = process_median(["qrencode", "-t", "UTF8", "-l", "M", "-o", "-", link])
print("qrTerminal of a %d-character link: %.3f ms; qrencode -t UTF8 -l M %.3f ms; ratio %.2f (<= 1.0)" %
      (len(link), qr * 1e3, ref * 1e3, qr / ref))

# A 1 GiB archive whose Info.plist comes last.
ipa = os.path.join(work, "Big.ipa")
info = os.path.join(work, "Info.plist")
with open(info, "w") as f:
    f.write('<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key>'
            '<string>dev.mirrow.app</string><key>CFBundleShortVersionString</key><string>1.4</string>'
            '<key>CFBundleVersion</key><string>207</string></dict></plist>')
subprocess.run(["plistutil", "-i", info, "-o", info + ".bin", "-f", "bin"], check=True)
with zipfile.ZipFile(ipa, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
    with z.open("Payload/Tarnwick.app/Frameworks/Big.bin", "w", force_zip64=True) as member:
        chunk = os.urandom(1 << 20)
        for _ in range(1024):
            member.write(chunk)
    z.write(info + ".bin", "Payload/Tarnwick.app/Info.plist")
seconds, own, unzip = ours("ipa", ipa)
ref = process_median(["unzip", "-p", "-W", ipa, "Payload/*.app/Info.plist"])
print("ipaInfo of a 1 GiB archive: %.2f ms; unzip -p -W %.2f ms; ratio %.2f (<= 1.1); peak RSS %.1f MiB, unzip's %.1f MiB (< 16)" %
      (float(seconds) * 1e3, ref * 1e3, float(seconds) / ref, int(own) / 1024, int(unzip) / 1024))
os.remove(ipa)

# 1,000 published builds with manifests of random times.
home = os.path.join(work, "home")
root = os.path.join(home, ".tarnwick", "builds")
random.seed(7)
for i in range(1000):
    folder = os.path.join(root, "App%04d" % i)
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.plist"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>items</key><array><dict>'
                '<key>assets</key><array/><key>metadata</key><dict><key>bundle-identifier</key><string>dev.mirrow.app'
                '</string><key>bundle-version</key><string>1.%d</string><key>kind</key><string>software</string>'
                '<key>title</key><string>App %d</string></dict></dict></array></dict></plist>' % (i, i))
    open(os.path.join(folder, "App%04d.ipa" % i), "w").close()
    t = 1_700_000_000 + random.randrange(10_000_000)
    os.utime(os.path.join(folder, "manifest.plist"), (t, t))
newest = float(ours("newest", home)[0])
ref = process_median(["sh", "-c", "find \"$0\" -name manifest.plist -printf '%T@ %p\\n' | sort -n", root])
print("newestBuild over 1,000 builds: %.2f ms; find | sort %.2f ms; ratio %.2f (<= 2)" %
      (newest * 1e3, ref * 1e3, newest / ref))
PY
