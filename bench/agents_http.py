"""GET /v1/agents on the real `tarnwick serve` under 10 pollers for 30 seconds.

Prints the listing's p50/p99, GET /v1/health's p99 alone and during the polling, and how many process
scans the service ran, estimated from the bytes it read (/proc/<pid>/io rchar) against the bytes of
one listing that scans.
Usage: agents_http.py <tarnwick binary> [seconds between one poller's requests, default 0]
"""
import multiprocessing
import sys
import time

from service import Service

POLLERS, SECONDS = 10, 30
# Each listing poller waits this long between its requests (0: back to back, the worst case).
PAUSE = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0


def rchar(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] * 1e3 if values else 0


def timed(svc, target, until, out, pause=0.0):
    while time.monotonic() < until:
        start = time.monotonic()
        status, _ = svc.request("GET", target)
        if status != 200:
            raise RuntimeError(f"{target}: {status}")
        out.append(time.monotonic() - start)
        if pause:
            time.sleep(pause)


def poller(svc, target, until, queue):
    """One poller in a process of its own, so that the pollers never share an interpreter lock."""
    out = []
    timed(svc, target, until, out, PAUSE if target == "/v1/agents" else 0.0)
    queue.put((target, out))


def main():
    with Service(sys.argv[1]) as svc:
        pid = svc.proc.pid
        alone = []
        timed(svc, "/v1/health", time.monotonic() + 5, alone)
        # The bytes of one listing that scans, beyond what the idle service reads meanwhile.
        time.sleep(3.2)
        idle_start = rchar(pid)
        time.sleep(1.0)
        idle_rate = rchar(pid) - idle_start
        time.sleep(2.3)
        before = rchar(pid)
        svc.request("GET", "/v1/agents")
        per_scan = max(1, rchar(pid) - before)

        until = time.monotonic() + SECONDS
        listings, health = [], []
        start = rchar(pid)
        queue = multiprocessing.Queue()
        targets = ["/v1/agents"] * POLLERS + ["/v1/health"]
        procs = [multiprocessing.Process(target=poller, args=(svc, t, until, queue)) for t in targets]
        for proc in procs:
            proc.start()
        for _ in procs:
            target, out = queue.get()
            (listings if target == "/v1/agents" else health).extend(out)
        for proc in procs:
            proc.join()
        read = rchar(pid) - start - idle_rate * SECONDS
        print(f"GET /v1/agents, {POLLERS} pollers ({PAUSE:g} s apart) for {SECONDS} s: {len(listings)} answers, "
              f"p50 {p(listings, 0.5):.1f} ms, p99 {p(listings, 0.99):.1f} ms (target: p99 under 50 ms)")
        print(f"process scans: about {read / per_scan:.1f} in {SECONDS} s "
              f"({per_scan / 1024:.0f} KiB read per scanning listing; target: one per 3 s, about {SECONDS // 3})")
        print(f"GET /v1/health p99: {p(alone, 0.99):.1f} ms alone, {p(health, 0.99):.1f} ms while polled "
              f"(target: unchanged)")


if __name__ == "__main__":
    main()
