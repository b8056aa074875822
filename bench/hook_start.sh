#!/bin/sh
# Start-up cost of the two commands Claude Code runs most (`tarnwick statusline claude` on every
# status-line refresh, `tarnwick hook claude stop` on every agent event) against /bin/true, in one run:
# each is run N times and the mean wall time per call and the ratio to /bin/true are printed. The
# status line gets a realistic input whose limits are already recorded (so nothing is written) and no
# saved command of the developer's.
# Usage: bench/hook_start.sh [path/to/tarnwick] [N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/tarnwick}
n=${2:-200}
[ -x "$bin" ] || { echo "no executable at $bin (build first, or pass its path)" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A configuration of its own, on a port nobody listens on, so nothing outside the test is touched.
HOME=$home "$bin" hook claude stop </dev/null >/dev/null 2>&1 || true

input=$home/statusline-input.json
resets=$(( $(date +%s) + 3600 ))
cat >"$input" <<JSON
{"session_id":"5b0d3a52-3f7e-4d0a-9a51-0c2f8b1e7d11","transcript_path":"$home/.claude/projects/-home-dev-app/5b0d3a52-3f7e-4d0a-9a51-0c2f8b1e7d11.jsonl","cwd":"/home/dev/app","model":{"id":"claude-opus-4","display_name":"Opus"},"workspace":{"current_dir":"/home/dev/app","project_dir":"/home/dev/app"},"version":"2.1.328","output_style":{"name":"default"},"cost":{"total_cost_usd":1.25,"total_duration_ms":600000,"total_api_duration_ms":120000,"total_lines_added":120,"total_lines_removed":30},"exceeds_200k_tokens":false,"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":$resets},"seven_day":{"used_percentage":17,"resets_at":$(( resets + 400000 ))}}}
JSON
# The first call records the limits; the timed ones find them unchanged.
HOME=$home "$bin" statusline claude <"$input" >/dev/null 2>&1 || true

now() { date +%s%N; }
measure() {
  stdin=$1
  shift
  start=$(now)
  i=0
  while [ "$i" -lt "$n" ]; do
    HOME=$home "$@" <"$stdin" >/dev/null 2>&1 || true
    i=$((i + 1))
  done
  echo $(( ($(now) - start) / n ))
}

true_ns=$(measure /dev/null /bin/true)
status_ns=$(measure "$input" "$bin" statusline claude)
hook_ns=$(measure /dev/null "$bin" hook claude stop)
awk -v t="$true_ns" -v s="$status_ns" -v h="$hook_ns" -v n="$n" 'BEGIN {
  printf "calls each:     %d\n", n
  printf "/bin/true:      %.3f ms\n", t / 1e6
  printf "status line:    %.3f ms  (ratio %.1f, target at most 3)\n", s / 1e6, s / t
  printf "hook call:      %.3f ms  (ratio %.1f, target at most 3)\n", h / 1e6, h / t
}'
