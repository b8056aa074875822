"""The real `tarnwick serve` in a temporary HOME on a free loopback port, for the benchmark scripts.

The configuration is written the way the test harness writes it (tests/support/Service.cpp): a
random master token and the chosen port in ~/.tarnwick/config.json; the token the benchmarks use is
read back from that file.
"""
import json
import multiprocessing
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

BANNER = "Tarnwick is running on http://127.0.0.1:"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.home = tempfile.mkdtemp(prefix="tarnwick-bench-")
        self.port = free_port()
        self.proc = None
        state = os.path.join(self.home, ".tarnwick")
        os.makedirs(state, mode=0o700)
        os.chmod(state, 0o700)
        config = {"token": secrets.token_hex(32), "port": self.port, "name": "Bench Mac",
                  "buildSecret": secrets.token_hex(16)}
        path = os.path.join(state, "config.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f)
        with open(path) as f:
            self.token = json.load(f)["token"]

    def start(self, limit=30):
        env = {k: v for k, v in os.environ.items()
               if k != "DBUS_SESSION_BUS_ADDRESS" and not k.startswith("TARNWICK_") and not k.startswith("XDG_")}
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = os.path.join(self.home, ".local", "share")
        self.out = open(os.path.join(self.home, "serve.out"), "wb")
        self.err = open(os.path.join(self.home, "serve.err"), "wb")
        self.proc = subprocess.Popen([self.binary, "serve"], cwd=self.home, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)
        expected = f"{BANNER}{self.port}."
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with open(os.path.join(self.home, "serve.out")) as f:
                if expected in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        with open(os.path.join(self.home, "serve.err")) as f:
            raise RuntimeError("tarnwick serve did not start: " + f.read()[-2000:])

    def rss(self):
        """The service's resident memory in bytes (VmRSS)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

    def request(self, method, target, body=None, timeout=60):
        """One request on its own connection: (status, body bytes)."""
        data = b"" if body is None else body.encode() if isinstance(body, str) else body
        head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Authorization: Bearer {self.token}\r\nConnection: close\r\n")
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(head.encode() + b"\r\n" + data)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        answer = b"".join(chunks)
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
        return status, answer.split(b"\r\n\r\n", 1)[-1]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def exchange(port, data, timeout=30, half_close=False):
    """Bytes as they are on one connection: `data` sent (then the sending side ended with
    `half_close`), and everything read until the service closes or fails."""
    chunks = []
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except OSError:
            pass
    return b"".join(chunks)


class HealthProbe:
    """GET /v1/health in a loop until stopped; the latencies in seconds. It runs in a process of its
    own: a thread beside the other requests would share their interpreter, and its probes would time
    the copies of the multi-megabyte answers that hold it rather than the service."""

    def __init__(self, service, pause=0.002):
        context = multiprocessing.get_context("fork")
        self.pause = pause
        self.stopped = context.Event()
        self.results = context.Queue()
        self.process = context.Process(target=self.run, args=(service,), daemon=True)
        self.times = []

    def start(self):
        self.process.start()
        return self

    def run(self, service):
        times = []
        while not self.stopped.is_set():
            start = time.perf_counter()
            status, _ = service.request("GET", "/v1/health", timeout=30)
            times.append(time.perf_counter() - start)
            assert status == 200, status
            time.sleep(self.pause)
        self.results.put(times)

    def stop(self):
        self.stopped.set()
        self.times = self.results.get()
        self.process.join()
        return self.times


def start_nginx(work, port, root, server_lines="", http_lines="", connections=1024):
    """nginx in the foreground under `work` on 127.0.0.1:`port` serving `root`, keep-alive off, with
    more lines for its http and server blocks; the process, once it accepts connections."""
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes auto;
daemon off;
pid {work}/nginx.pid;
error_log {work}/logs/error.log;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  keepalive_timeout 0;
{http_lines}  server {{
    listen 127.0.0.1:{port};
    root {root};
{server_lines}  }}
}}
""")
    process = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", conf, "-e", f"{work}/logs/error.log"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("nginx did not start")
