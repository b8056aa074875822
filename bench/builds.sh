#!/usr/bin/env bash
# Published builds through the real `tarnwick serve` (built in build-release), with a 400 MiB .ipa of
# random bytes:
#   - a download from "/b/" over loopback (curl, median of alternating rounds) against nginx serving
#     the same file with sendfile, set up as bench/http.sh sets it up (target: at least 0.8 of it);
#   - the service's resident memory growth with 4 downloads at once (target: under 16 MiB);
#   - GET /v1/health p99 while a 400 MiB publish and 4 downloads run (target: under 5 ms), beside the
#     same probe while nginx and cp do that work, and with nothing else running;
#   - POST /v1/builds/publish against `cp` of the file into the same folder (target: at most 1.5):
#     under a new name against a cp to a new file, and replacing the build against a cp over a file.
# Each figure is printed beside its target.
#   bench/builds.sh [build folder (default build-release)] [rounds (default 5)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-release}"
rounds="${2:-5}"
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick >/dev/null

# Benchmark tools are not part of the project's required packages.
if [ ! -x /usr/sbin/nginx ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
fi
exec python3 -B "$here/bench/builds_http.py" "$(cd "$build" && pwd)/tarnwick" "$rounds"
