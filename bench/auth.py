"""Bearer checks while the store writes: p50/p99 of GET /v1/health with the master token, first on an
idle service, then while asks with large details are created back to back (each create rewrites and
flushes items.json, which grows with every ask).

    python3 bench/auth.py BINARY [--seconds S] [--detail-kib K] [--writers W]
"""
import argparse
import json
import socket
import threading
import time

from service import Service


def health_latency(svc):
    start = time.perf_counter()
    status, _ = svc.request("GET", "/v1/health", timeout=120)
    elapsed = time.perf_counter() - start
    if status != 200:
        raise RuntimeError(f"GET /v1/health answered {status}")
    return elapsed


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def figures(name, values):
    ms = [v * 1000 for v in values]
    return (f"{name:<26} {len(ms):>7} {percentile(ms, 50):>9.2f} {percentile(ms, 99):>9.2f} {max(ms):>9.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--detail-kib", type=int, default=64)
    parser.add_argument("--writers", type=int, default=2)
    args = parser.parse_args()

    with Service(args.binary) as svc:
        idle = [health_latency(svc) for _ in range(300)]

        detail = "x" * (args.detail_kib * 1024)
        stop = threading.Event()
        creates = []
        failures = []

        def writer(n):
            i = 0
            while not stop.is_set():
                body = json.dumps({"title": f"bench {n}-{i}", "detail": detail, "options": ["Yes", "No"],
                                   "from": {"agent": "claude", "name": "Bench", "project": "bench"}})
                t = time.perf_counter()
                try:
                    status, answer = svc.request("POST", "/v1/ask", body, timeout=300)
                except (OSError, socket.timeout) as e:
                    failures.append(str(e))
                    continue
                if status != 201:
                    failures.append(f"{status} {answer[:200]!r}")
                    continue
                creates.append(time.perf_counter() - t)
                i += 1

        threads = [threading.Thread(target=writer, args=(n,), daemon=True) for n in range(args.writers)]
        for t in threads:
            t.start()
        time.sleep(0.5)  # the writers are under way
        loaded = []
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline:
            loaded.append(health_latency(svc))
        stop.set()
        for t in threads:
            t.join(300)

        print(f"GET /v1/health with the master token; asks with {args.detail_kib} KiB details created by "
              f"{args.writers} writers for {args.seconds:g} s")
        print(f"{'':<26} {'requests':>7} {'p50 ms':>9} {'p99 ms':>9} {'max ms':>9}")
        print(figures("health, idle", idle))
        print(figures("health, while creating", loaded))
        if creates:
            print(figures("create (POST /v1/ask)", creates))
        print(f"asks created: {len(creates)}; failed requests: {len(failures)}")
        for f in failures[:5]:
            print("  failure:", f)


if __name__ == "__main__":
    main()
