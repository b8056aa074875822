"""Heavy answers through the real `tarnwick serve`: an inbox of six items of 900 KB (written before
the service starts, as items stored before the size limits would be), then

1. GET /v1/health latency (p50, p99) at rest and while 16 clients list the inbox back to back;
2. the service's RSS while 50 clients each ask for the listing and never read it, and after the
   answer deadline has cut them.

Usage: answers_http.py <tarnwick binary>
"""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HealthProbe, Service  # noqa: E402

ITEMS = 6
DETAIL = 900_000
LISTERS = 16
NON_READERS = 50
DEADLINE = 15


def seed(home):
    items = []
    for i in range(ITEMS):
        items.append({"id": f"00000000-0000-4000-8000-{i:012d}", "kind": "notify", "title": f"Build log {i}",
                      "detail": "x" * DETAIL, "status": "info", "createdAt": "2026-12-16T03:24:31Z",
                      "from": {"agent": "claude", "name": "Claude", "project": "shop"}})
    path = os.path.join(home, ".tarnwick", "items.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(items, f)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def health_latencies(svc, seconds):
    """Probes in a process of their own (see HealthProbe), in milliseconds."""
    probe = HealthProbe(svc, 0.005).start()
    time.sleep(seconds)
    return [t * 1000 for t in probe.stop()]


def listing_load(svc, seconds):
    stop = time.monotonic() + seconds
    counts = [0] * LISTERS

    def lister(i):
        while time.monotonic() < stop:
            status, body = svc.request("GET", "/v1/items?limit=500", timeout=60)
            if status == 200 and len(body) > ITEMS * DETAIL:
                counts[i] += 1

    threads = [threading.Thread(target=lister, args=(i,)) for i in range(LISTERS)]
    for t in threads:
        t.start()
    return threads, counts


def non_reader(svc):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", svc.port))
    s.sendall((f"GET /v1/items?limit=500 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {svc.token}\r\n\r\n").encode())
    return s


def main():
    binary = sys.argv[1]
    svc = Service(binary)
    seed(svc.home)
    with svc:
        status, body = svc.request("GET", "/v1/items?limit=500")
        assert status == 200, status
        print(f"listing: {len(body) / 1e6:.1f} MB, {ITEMS} items of {DETAIL // 1000} KB")

        idle = health_latencies(svc, 3)
        print(f"health at rest:        p50 {percentile(idle, 50):7.1f} ms   p99 {percentile(idle, 99):7.1f} ms"
              f"   ({len(idle)} probes)")
        threads, counts = listing_load(svc, 10)
        time.sleep(0.5)
        busy = health_latencies(svc, 9)
        for t in threads:
            t.join()
        print(f"health, {LISTERS} listing:   p50 {percentile(busy, 50):7.1f} ms   p99 {percentile(busy, 99):7.1f} ms"
              f"   ({len(busy)} probes, {sum(counts)} listings)   target p99 < 50 ms")

        time.sleep(1)
        before = svc.rss()
        descriptors = len(os.listdir(f"/proc/{svc.proc.pid}/fd"))
        sockets = [non_reader(svc) for _ in range(NON_READERS)]
        opened = time.monotonic()
        peak = before
        # Until the service has let go of every connection (the deadline counts from each answer's
        # first write), or two minutes.
        while time.monotonic() - opened < 120:
            peak = max(peak, svc.rss())
            if time.monotonic() - opened > 2 and len(os.listdir(f"/proc/{svc.proc.pid}/fd")) <= descriptors:
                break
            time.sleep(0.1)
        cut = time.monotonic() - opened
        time.sleep(1)
        after = svc.rss()
        for s in sockets:
            s.close()
        print(f"RSS, {NON_READERS} non-reading listers: before {before / 2**20:6.1f} MB   peak {peak / 2**20:6.1f} MB"
              f"   target peak < 256 MB")
        print(f"  all cut after {cut:5.1f} s (deadline {DEADLINE} s from each first write);"
              f" RSS then {after / 2**20:6.1f} MB")

if __name__ == "__main__":
    main()
