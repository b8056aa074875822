#!/bin/sh
# Setup figures, as ratios measured side by side in one run (see bench/setup_commands.py):
#   - `tarnwick setup-status --json` with a stand-in tailscale and no agent programs, the service up
#     and down, against a `curl -s` of GET /v1/health (allowed: 2x);
#   - `tarnwick install-service` with a stand-in systemctl against `cp` of the unit and the same
#     systemctl calls by hand (allowed: 1.3x), its peak RSS under 20 MB.
# Builds a release executable, then works in a temporary home, offline.
# Usage: bench/setup.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
runs=${2:-21}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" tarnwick >/dev/null
exec python3 "$here/bench/setup_commands.py" "$build/tarnwick" "$runs"
