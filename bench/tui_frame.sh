#!/bin/sh
# The terminal client's frame cost: a 200 × 60 frame with 100 chats and a 10,000-line chat against the
# same frame with an empty chat (target <= 1.3x), a frame after one new entry against a cached frame
# (<= 2x), and the first layout of the 10,000 lines against `fold -s -w 108` over the same text (<= 4x).
# Usage: bench/tui_frame.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick bench_tui_frame_bench >/dev/null
text=$(mktemp)
trap 'rm -f "$text"' EXIT
out=$("$build/bench/bench_tui_frame_bench" "$text")
echo "$out"
first=$(echo "$out" | sed -n 's/^first layout of the feed: \([0-9.]*\) us$/\1/p')
start=$(date +%s%N)
fold -s -w 108 "$text" >/dev/null
end=$(date +%s%N)
fold_us=$(( (end - start) / 1000 ))
echo "fold -s -w 108 over the same text: ${fold_us} us"
python3 -c "print(f'first layout against fold: {float(\"$first\") / max($fold_us, 1):.2f}x (target <= 4x)')"
# The real client on a pseudo-terminal at 200 × 60 against a loopback stand-in serving a quiet chat
# of 10,000 lines: CPU and bytes written over 60 idle seconds, then its memory while the chat gains
# an entry every 1.5 s for two minutes (target: <= 0.5 % of a core, <= 2 KiB/s, <= 64 MiB flat ±5 %).
python3 -B - "$build/tarnwick" <<'PY'
import fcntl, http.server, json, os, pty, secrets, signal, socket, struct, sys, tempfile, termios, threading, time
binary = sys.argv[1]
home = tempfile.mkdtemp()
token = secrets.token_hex(32)
entries = [{"n": i, "kind": "you" if i % 5 == 0 else "agent",
            "text": f"Line {i} of the agent's long answer, with enough words to wrap once or twice in a pane."}
           for i in range(4000)]
lock = threading.Lock()
class Stand(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.headers.get("authorization") != "Bearer " + token:
            self.send_response(401); self.end_headers(); return
        p = self.path
        with lock:
            if p == "/v1/sessions":
                body = [{"agent": "claude", "id": "c1", "title": "Quiet", "project": "proj", "path": "~/proj",
                         "updatedAt": "2026-01-01T00:00:00Z"}]
            elif p.startswith("/v1/sessions/claude/c1"):
                body = {"entries": entries, "streaming": [], "sending": False}
            elif p.startswith("/v1/items"):
                body = {"items": []}
            elif p == "/v1/usage":
                body = {"agents": []}
            elif p == "/v1/presence":
                body = {"mode": "automatic"}
            else:
                body = []
            data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stand)
threading.Thread(target=server.serve_forever, daemon=True).start()
os.makedirs(f"{home}/.tarnwick", mode=0o700)
with open(f"{home}/.tarnwick/config.json", "w") as f:
    json.dump({"token": token, "port": server.server_address[1], "name": "Bench"}, f)
os.makedirs(f"{home}/.config/dev.mirrow.vesk")
with open(f"{home}/.config/dev.mirrow.vesk/defaults.json", "w") as f:
    json.dump({"tabs": ["claude|c1"]}, f)
pid, fd = pty.fork()
if pid == 0:
    os.environ.clear()
    os.environ.update({"HOME": home, "TERM": "xterm-256color", "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"})
    os.execv(binary, [binary, "tui"])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
def drain(seconds):
    n, end = 0, time.time() + seconds
    while time.time() < end:
        try:
            n += len(os.read(fd, 1 << 16))
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break
    return n
os.set_blocking(fd, False)
def cpu():
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
drain(5)
c0, t0 = cpu(), time.time()
written = drain(60)
c1, t1 = cpu(), time.time()
print(f"idle 60 s on a 10,000-line chat: {100 * (c1 - c0) / (t1 - t0):.2f} % of a core, "
      f"{written / (t1 - t0) / 1024:.2f} KiB/s written, {rss():.1f} MiB RSS")
samples = []
for i in range(80):
    with lock:
        entries.append({"n": 5000 + i, "kind": "agent", "text": f"New entry {i} arriving while the client watches."})
    drain(1.5)
    samples.append(rss())
print(f"RSS over 2 min of one new entry every 1.5 s: first {samples[0]:.1f} MiB, last {samples[-1]:.1f} MiB, "
      f"peak {max(samples):.1f} MiB")
os.kill(pid, signal.SIGTERM)
os.waitpid(pid, 0)
server.shutdown()
PY
