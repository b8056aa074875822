#!/bin/sh
# Captures the first screen of the real Claude Code (the folder trust dialog) as a text fixture.
#
# Installs the pinned npm package into a temporary folder, starts it offline in a detached tmux
# session of a fixed size with a temporary HOME whose ~/.claude.json marks onboarding as done, in a
# temporary project folder, waits for the dialog and saves:
#   claude-trust.txt  what `tmux capture-pane -p` shows (the screen's text, 40 rows of 120 columns)
#   claude-trust.raw  the bytes the program wrote to its terminal (`tmux pipe-pane -O`)
# next to this script. Kills its tmux server and removes every temporary file on the way out.
#
# Usage: tests/terminal/screens/capture-claude-trust.sh [output folder]
set -eu

VERSION=2.1.328
ROWS=40
COLS=120
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}

for tool in npm tmux; do
  command -v "$tool" >/dev/null || { echo "capture-claude-trust: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
sock="$work/tmux.sock"
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "installing @anthropic-ai/claude-code@$VERSION" >&2
npm install --prefix "$work/pkg" --no-audit --no-fund --loglevel=error \
  "@anthropic-ai/claude-code@$VERSION" >"$work/npm.log" 2>&1 || { cat "$work/npm.log" >&2; exit 1; }
claude="$work/pkg/node_modules/.bin/claude"
[ -x "$claude" ] || { echo "capture-claude-trust: no claude program after install" >&2; exit 1; }

home="$work/home"
project="$work/project"
mkdir -p "$home" "$project"
# Onboarding done, so the first screen is the trust dialog for the project folder.
printf '{"hasCompletedOnboarding": true, "lastOnboardingVersion": "%s", "numStartups": 1}\n' \
  "$VERSION" >"$home/.claude.json"

# Offline: a private network namespace where one can be made, else a proxy nobody listens on and
# the program's own switches for optional traffic.
offline=""
if unshare -rn true 2>/dev/null; then offline="unshare -rn"; fi

# The program starts only once the pane's output is being recorded (the "go" file).
cat >"$work/run.sh" <<EOF
#!/bin/sh
while [ ! -e "$work/go" ]; do sleep 0.05; done
cd "$project"
exec env HOME="$home" \
  HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 \
  DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 \
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 \
  $offline "$claude"
EOF
chmod +x "$work/run.sh"

HOME="$home" tmux -S "$sock" -f /dev/null new-session -d -s capture -x "$COLS" -y "$ROWS" "$work/run.sh"
tmux -S "$sock" set-option -t capture remain-on-exit on >/dev/null
tmux -S "$sock" pipe-pane -O -t capture "cat >'$work/raw'"
touch "$work/go"

# Wait for the dialog, then for the screen to settle (two equal captures in a row).
seen=""
i=0
while [ $i -lt 600 ]; do
  tmux -S "$sock" capture-pane -p -t capture >"$work/screen" 2>/dev/null || true
  if grep -qi 'trust' "$work/screen"; then seen=yes; break; fi
  sleep 0.1
  i=$((i + 1))
done
if [ -z "$seen" ]; then
  echo "capture-claude-trust: no trust dialog within 60 s; the screen was:" >&2
  cat "$work/screen" >&2
  exit 1
fi
previous=""
i=0
while [ $i -lt 50 ]; do
  sleep 0.2
  tmux -S "$sock" capture-pane -p -t capture >"$work/screen"
  current=$(cat "$work/screen")
  [ "$current" = "$previous" ] && break
  previous=$current
  i=$((i + 1))
done

cp "$work/screen" "$out/claude-trust.txt"
tmux -S "$sock" pipe-pane -t capture
cp "$work/raw" "$out/claude-trust.raw"
echo "saved $out/claude-trust.txt and $out/claude-trust.raw" >&2
