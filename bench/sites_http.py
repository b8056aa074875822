"""The service figures of bench/sites.sh: see there.

Usage: sites_http.py <tarnwick binary> <bench_sites_listing_bench binary> [MiB of the tool's output]"""
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

# A development server that answers HEAD after a pause and logs when each request starts and ends,
# so the number of requests and how many were in flight at once can be read back.
SLOW_SERVER = r"""
import http.server, sys, time
log = sys.argv[2]
class Answer(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        with open(log, 'a') as f: f.write('%f start\n' % time.time())
        time.sleep(0.2)
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
        with open(log, 'a') as f: f.write('%f end\n' % time.time())
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Answer).serve_forever()
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def low_port(start):
    port = start
    while True:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                port += 1


def cached_figures(client, service):
    """The C++ client's p99 and median of 20 GETs at once, cached listing and health: a dict of floats."""
    out = subprocess.run([client, str(service.port), service.token], check=True, capture_output=True, text=True)
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines())}


def listing_figures(binary, client, work):
    servers, logs, ports = [], [], []
    port = 11000 + os.getpid() % 1000 * 10
    script = os.path.join(work, "slow.py")
    with open(script, "w") as f:
        f.write(SLOW_SERVER)
    try:
        for i in range(8):
            port = low_port(port + 1)
            log = os.path.join(work, f"log-{i}")
            logs.append(log)
            servers.append(subprocess.Popen(["/usr/bin/python3", script, str(port), log]))
            ports.append(port)
        for p in ports:
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", p), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        # The readiness connections sent no request: nothing is logged for them.
        service = Service(binary)
        # Without the tunnel, whose own site listing (every 10 s) would ask the servers too.
        with open(os.path.join(service.home, ".tarnwick", "connect.json"), "w") as f:
            json.dump({"enabled": False}, f)
        with service:
            answers = [None] * 20
            seconds = [0.0] * 20

            def ask(i):
                start = time.perf_counter()
                answers[i] = service.request("GET", "/v1/sites")
                seconds[i] = time.perf_counter() - start

            threads = [threading.Thread(target=ask, args=(i,)) for i in range(20)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert all(a[0] == 200 for a in answers), [a[0] for a in answers]
            rows = json.loads(answers[0][1])["sites"]
            listed = len(rows)
            if os.environ.get("SITES_BENCH_DEBUG"):
                print(rows, file=sys.stderr)
            heads, events = 0, []
            for log in logs:
                if not os.path.exists(log):
                    continue  # never asked
                with open(log) as f:
                    for line in f:
                        at, what = line.split()
                        events.append((float(at), 1 if what == "start" else -1))
                        heads += what == "start"
            most, flight = 0, 0
            for _, step in sorted(events):
                flight += step
                most = max(most, flight)
            # Right after the first answers, while the listing is cached; the same exchange on the
            # cheapest route says what the client and the machine cost by themselves.
            cached = cached_figures(client, service)
            print(f"20 GET /v1/sites at once: {listed} rows, {heads} HEADs for {len(logs)} servers "
                  f"(target: one each), at most {most} in flight (target <= 4), first answers "
                  f"{max(seconds) * 1000:.0f} ms")
            print(f"cached GET /v1/sites, 20 at once x 50 (C++ client): p99 {cached['sites_p99_ms']:.2f} ms, "
                  f"median {cached['sites_p50_ms']:.2f} ms (target p99 < 5 ms; GET /v1/health the same way: "
                  f"p99 {cached['health_p99_ms']:.2f} ms, median {cached['health_p50_ms']:.2f} ms)")
    finally:
        for s in servers:
            s.kill()
            s.wait()


def anon_rss(service):
    """The service's anonymous resident memory in bytes (RssAnon): VmRSS without the pages of its
    executable and libraries, which come and go with the machine's page cache."""
    with open(f"/proc/{service.proc.pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no RssAnon")


def tool_figures(binary, mib, rounds=5):
    command = f"head -c {mib * 1048576} /dev/zero"
    # The reference runs the command exactly as the service does (the same shell, a login one, in
    # the same folder), its output piped into `cat > /dev/null`; the two alternate, so both see the
    # same load, and the medians are compared.
    shell = "/bin/zsh" if os.access("/bin/zsh", os.X_OK) else "/bin/bash"
    with Service(binary) as service:
        tools = {"tools": [{"id": "big", "name": "Big", "kind": "command", "command": command}]}
        with open(os.path.join(service.home, ".tarnwick", "tools.json"), "w") as f:
            json.dump(tools, f)
        # The service goes on setting itself up for a moment after its banner (a few MiB): the
        # baseline is taken once its memory has held still for a second.
        last, still, deadline = anon_rss(service), 0, time.monotonic() + 15
        while still < 4 and time.monotonic() < deadline:
            time.sleep(0.25)
            now = anon_rss(service)
            still = still + 1 if now == last else 0
            last = now
        before, anon_before = service.rss(), anon_rss(service)
        peak, anon_peak = [before], [anon_before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], service.rss())
                anon_peak[0] = max(anon_peak[0], anon_rss(service))
                time.sleep(0.005)

        watcher = threading.Thread(target=watch)
        watcher.start()
        ours, plain, outputs = [], [], set()
        try:
            for _ in range(rounds):
                start = time.perf_counter()
                status, answer = service.request("POST", "/v1/preview-tools/run",
                                                 json.dumps({"path": service.home, "id": "big"}), timeout=600)
                ours.append(time.perf_counter() - start)
                assert status == 200, (status, answer[:200])
                ran = json.loads(answer)
                outputs.add((len(ran["output"]), ran["ok"]))
                start = time.perf_counter()
                subprocess.run(f"{shell} -lc {shlex.quote(command)} | cat > /dev/null", shell=True, check=True,
                               cwd=service.home, env=dict(os.environ, HOME=service.home))
                plain.append(time.perf_counter() - start)
        finally:
            done.set()
            watcher.join()
        ours_s, plain_s = statistics.median(ours), statistics.median(plain)
        print(f"tool printing {mib} MiB (median of {rounds}, alternating): {ours_s:.2f} s vs the same command "
              f"into cat > /dev/null {plain_s:.2f} s = {ours_s / plain_s:.2f}x (target <= 1.50; ours "
              f"{' '.join(f'{t:.2f}' for t in ours)}, cat {' '.join(f'{t:.2f}' for t in plain)}), RSS growth "
              f"{(peak[0] - before) / 1048576:.1f} MiB (target < 8; of it anonymous memory "
              f"{(anon_peak[0] - anon_before) / 1048576:.1f} MiB, the rest pages of the executable), output bytes "
              f"and ok: {sorted(outputs)}")


def main():
    binary, client = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    with tempfile.TemporaryDirectory() as work:
        listing_figures(binary, client, work)
    tool_figures(binary, mib)


if __name__ == "__main__":
    main()
