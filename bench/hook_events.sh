#!/bin/sh
# The hook event log under load: 50 `tarnwick hook claude stop` processes started at once against a
# log of 199 events and a loopback service that answers each notice. Prints how many events were
# kept (target: all 50), how many calls reached the 2.5 s watchdog (target: none), and the p99 wall
# time of a call beside that of 50 flock(1)-guarded cp replacements of the same file started at once
# (target: under 1 s, and at most 3 times the cp figure).
# Usage: bench/hook_events.sh [path/to/tarnwick] [N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/tarnwick}
n=${2:-50}
[ -x "$bin" ] || { echo "no executable at $bin (build first, or pass its path)" >&2; exit 1; }
command -v flock >/dev/null || { echo "flock(1) is missing (util-linux)" >&2; exit 1; }
exec python3 -B - "$bin" "$n" <<'PY'
import http.server, json, os, shutil, socketserver, subprocess, sys, tempfile, threading, time

binary, n = sys.argv[1], int(sys.argv[2])
home = tempfile.mkdtemp()
state = os.path.join(home, ".tarnwick")
os.makedirs(state, mode=0o700)

class Notify(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        body = b'{}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Notify)
threading.Thread(target=server.serve_forever, daemon=True).start()
with open(os.path.join(state, "config.json"), "w") as f:
    json.dump({"apns": {"keyId": "", "keyPath": "~/.tarnwick/AuthKey.p8", "teamId": "", "topic": ""},
               "buildSecret": "0123456789abcdef0123456789abcdef", "name": "Bench",
               "port": server.server_address[1], "token": "a" * 64}, f)

log = os.path.join(state, "agent-events.json")
seed = [{"agent": "claude", "event": "Start", "project": "p%d" % i, "t": "2027-01-15T07:50:00Z",
         "message": "Working"} for i in range(199)]
def reset():
    with open(log, "w") as f:
        json.dump(seed, f, separators=(",", ":"))

def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]

def burst(commands, inputs):
    procs = []
    for cmd, data in zip(commands, inputs):
        start = time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=env)
        procs.append((p, start, data))
    for p, _, data in procs:
        p.stdin.write(data)
        p.stdin.close()
    times = []
    for p, start, _ in procs:
        p.wait()
        times.append(time.monotonic() - start)
    return times

env = {k: v for k, v in os.environ.items()
       if k not in ("DISPLAY", "MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET")}
env["HOME"] = home

reset()
hooks = burst([[binary, "hook", "claude", "stop"]] * n,
              [json.dumps({"cwd": "/w/bench%d" % i, "last_assistant_message": "done %d" % i}).encode()
               for i in range(n)])
with open(log) as f:
    events = json.load(f)
kept = sum(1 for e in events if e["project"].startswith("bench"))
cut = sum(1 for t in hooks if t >= 2.4)

reset()
copy = os.path.join(home, "copy.json")
shutil.copy(log, copy)
lock = os.path.join(state, "agent-events.lock")
cps = burst([["flock", lock, "cp", copy, log]] * n, [b""] * n)
shutil.rmtree(home)
server.shutdown()

hook99, cp99 = p99(hooks), p99(cps)
print("hook calls:         %d" % n)
print("events kept:        %d of %d (target: all)" % (kept, n))
print("cut by watchdog:    %d (target: none)" % cut)
print("hook p99:           %.1f ms (target: under 1000 ms)" % (hook99 * 1e3))
print("flock cp p99:       %.1f ms" % (cp99 * 1e3))
print("ratio:              %.2f (target: at most 3)" % (hook99 / cp99))
PY
