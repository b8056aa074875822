"""GET /v1/usage on a home folder with 20,000 Claude Code and 5,000 Codex logs; see bench/usage.sh."""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from service import Service  # noqa: E402

binary = sys.argv[1]


def fill(home):
    now = time.time()
    line = json.dumps({"type": "assistant", "message": {"id": "m", "usage": {"input_tokens": 1}}}) + "\n"
    limit = json.dumps({"type": "assistant", "error": "rate_limit",
                        "rate_limit_info": {"status": "rejected", "resetsAt": int(now) + 3600,
                                            "rateLimitType": "five_hour"}}) + "\n"
    for i in range(20000):
        folder = os.path.join(home, ".claude", "projects", "-home-dev-p%d" % (i % 400))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "%08d-0000-4000-8000-000000000000.jsonl" % i)
        with open(path, "w") as f:
            f.write(line * 20 + (limit if i % 50 == 0 else ""))
        os.utime(path, (now - i * 60, now - i * 60))
    rate = json.dumps({"timestamp": "2026-12-16T10:00:00Z", "type": "event_msg",
                       "payload": {"type": "token_count", "rate_limits": {
                           "primary": {"used_percent": 40, "window_minutes": 300, "resets_at": int(now) + 3600}}}}) + "\n"
    for i in range(5000):
        folder = os.path.join(home, ".codex", "sessions", "2026", "12", "%02d" % (1 + i % 28))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "rollout-2026-12-16T10-00-00-%08d-0000-4000-8000-000000000000.jsonl" % i)
        with open(path, "w") as f:
            f.write(rate * 5)
        os.utime(path, (now - i * 100, now - i * 100))


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


with Service(binary) as s:
    fill(s.home)
    trees = [os.path.join(s.home, ".claude", "projects"), os.path.join(s.home, ".codex", "sessions")]
    subprocess.run(["find", *trees, "-printf", "%T@ %p\n"], stdout=subprocess.DEVNULL, check=True)  # warm
    find_s = min(timed(lambda: subprocess.run(["find", *trees, "-printf", "%T@ %p\n"], stdout=subprocess.DEVNULL,
                                              check=True)) for _ in range(3))
    cold = timed(lambda: s.request("GET", "/v1/usage"))
    status, body = s.request("GET", "/v1/usage")
    print(f"logs:                  20000 Claude Code, 5000 Codex")
    print(f"find -printf:          {find_s * 1000:.1f} ms")
    print(f"GET /v1/usage cold:    {cold * 1000:.1f} ms  (ratio {cold / find_s:.2f}, target at most 2)")
    print(f"agents listed:         {[a['agent'] for a in json.loads(body)['agents']]}")

    def health_p99(n=400):
        times = []
        for _ in range(n):
            times.append(timed(lambda: s.request("GET", "/v1/health")))
        times.sort()
        return times[int(len(times) * 0.99) - 1] * 1000

    base = health_p99()
    # A slow agy: the usage route answers at once and its fetch runs on a thread of its own.
    agy = os.path.join(s.home, ".local", "bin", "agy")
    os.makedirs(os.path.dirname(agy), exist_ok=True)
    with open(agy, "w") as f:
        f.write("#!/bin/sh\nsleep 30\n")
    os.chmod(agy, 0o755)
    stop = threading.Event()

    def poll_usage():
        while not stop.is_set():
            s.request("GET", "/v1/usage")
            time.sleep(0.05)

    poller = threading.Thread(target=poll_usage)
    poller.start()
    time.sleep(0.5)
    beside = health_p99()
    stop.set()
    poller.join()
    print(f"health p99:            {base:.2f} ms alone, {beside:.2f} ms beside a 30 s agy")
