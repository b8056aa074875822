"""The terminal client's benchmarks' stand-in for the service and the client on a pseudo-terminal.

`Stub(entries)` serves on 127.0.0.1 a chat list of one quiet Claude chat "claude|c1" whose feed is
`entries` (a list the caller may append to under `stub.lock`), no questions, no usage, and takes every
POST (counted in `stub.posted`, an image upload answered with its id); `home(stub)`
makes a HOME whose configuration points at it with that chat's tab open; `Client(binary, home, cols,
rows)` runs `tarnwick tui` there on a pseudo-terminal of that size.
"""
import fcntl
import http.server
import json
import os
import pty
import secrets
import select
import signal
import struct
import tempfile
import termios
import threading
import time


def long_chat(count=4000):
    """About 10,000 lines in a 200-column pane: `count` entries that wrap once or twice."""
    return [{"n": i, "kind": "you" if i % 5 == 0 else "agent",
             "text": f"Line {i} of the agent's long answer, with enough words to wrap once or twice in a pane."}
            for i in range(count)]


class Stub:
    def __init__(self, entries):
        self.entries = entries
        self.lock = threading.Lock()
        self.token = secrets.token_hex(32)
        self.posted = 0
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.headers.get("authorization") != "Bearer " + stub.token:
                    self.send_response(401)
                    self.end_headers()
                    return
                p = self.path
                with stub.lock:
                    if p == "/v1/sessions":
                        body = [{"agent": "claude", "id": "c1", "title": "Quiet", "project": "proj",
                                 "path": "~/proj", "updatedAt": "2026-01-01T00:00:00Z"}]
                    elif p.startswith("/v1/sessions/claude/c1"):
                        body = {"entries": stub.entries, "streaming": [], "sending": False}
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

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                sent = self.rfile.read(length)
                with stub.lock:
                    stub.posted += 1
                try:
                    body = {"id": json.loads(sent).get("id", ""), "mimeType": "image/jpeg"}
                except ValueError:
                    body = {}
                data = json.dumps(body if self.path == "/v1/chat-images" else {"ok": True}).encode()
                self.send_response(200 if self.headers.get("authorization") == "Bearer " + stub.token else 401)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def home(stub):
    h = tempfile.mkdtemp()
    os.makedirs(f"{h}/.tarnwick", mode=0o700)
    with open(f"{h}/.tarnwick/config.json", "w") as f:
        json.dump({"token": stub.token, "port": stub.port, "name": "Bench"}, f)
    os.makedirs(f"{h}/.config/dev.mirrow.vesk")
    with open(f"{h}/.config/dev.mirrow.vesk/defaults.json", "w") as f:
        json.dump({"tabs": ["claude|c1"]}, f)
    return h


class Client:
    """`argv` run on a pseudo-terminal of cols × rows whose master side is read without blocking."""

    def __init__(self, argv, home_folder, cols=200, rows=60):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ.clear()
            os.environ.update({"HOME": home_folder, "TERM": "xterm-256color", "LANG": "C.UTF-8",
                               "PATH": "/usr/bin:/bin"})
            os.execv(argv[0], argv)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        os.set_blocking(self.fd, False)

    def read(self, seconds):
        """Everything written within `seconds`."""
        out, end = bytearray(), time.time() + seconds
        while time.time() < end:
            try:
                out += os.read(self.fd, 1 << 16)
            except BlockingIOError:
                time.sleep(0.005)
            except OSError:
                break
        return bytes(out)

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.fd], [])

    def cpu(self):
        with open(f"/proc/{self.pid}/stat") as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")

    def rss(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def end(self):
        os.kill(self.pid, signal.SIGTERM)
        os.waitpid(self.pid, 0)
