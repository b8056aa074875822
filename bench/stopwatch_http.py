"""GET /v1/health of the real `tarnwick serve` while the stop watcher passes over 50,000 Claude and
10,000 Codex logs, with 4 MiB appended to one log and a rate-limit error to fifty others, and with
accounts.json holding 50 due limit pauses and a second Claude account whose status command (a fake
`claude` in ~/.local/bin) takes 20 seconds, for the service pump's auto-continue pass (its account
refresh and the due pauses) to work on meanwhile once it is part of the pump. Prints the health
latencies (target: p99 under 50 ms) and how many of the appended stops were stored.

    python3 bench/stopwatch_http.py BINARY
"""
import json
import os
import random
import sys
import time
import uuid

from service import Service

SECONDS = 35  # more than two passes of the watcher


def write_logs(home, rng):
    head = json.dumps({"type": "user", "cwd": "/home/dev/shop", "message": {"content": "hi"}}) + "\n"
    claude = []
    for p in range(500):
        folder = os.path.join(home, ".claude", "projects", f"-home-dev-p{p}")
        os.makedirs(folder)
        for _ in range(100):
            path = os.path.join(folder, str(uuid.UUID(int=rng.getrandbits(128), version=4)) + ".jsonl")
            with open(path, "w") as f:
                f.write(head)
            claude.append(path)
    meta = json.dumps({"type": "session_meta", "payload": {"cwd": "/home/dev/engine"}}) + "\n"
    for d in range(100):
        folder = os.path.join(home, ".codex", "sessions", "2026", "12", str(d))
        os.makedirs(folder)
        for _ in range(100):
            name = "rollout-2026-12-16T10-00-00-" + str(uuid.UUID(int=rng.getrandbits(128), version=4)) + ".jsonl"
            with open(os.path.join(folder, name), "w") as f:
                f.write(meta)
    return claude


def write_accounts(home):
    now = time.time()
    iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
    accounts = [
        {"id": "main", "agent": "claude", "name": "Main", "signedIn": True},
        {"id": "b", "agent": "claude", "name": "Second", "signedIn": True, "checkedAt": iso(now - 3600)},
    ]
    paused = [{"agent": "claude", "chat": str(uuid.uuid4()), "account": "main", "until": iso(now - 60),
               "since": iso(now - 3600), "reason": "limit", "announced": True, "tries": 0} for _ in range(50)]
    state = {"accounts": accounts, "active": {"claude": "main"}, "pinned": {}, "paused": paused,
             "autoSwitch": False, "autoContinue": True}
    with open(os.path.join(home, ".tarnwick", "accounts.json"), "w") as f:
        json.dump(state, f)
    bin_dir = os.path.join(home, ".local", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    fake = os.path.join(bin_dir, "claude")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\nsleep 20\necho '{\"loggedIn\": true}'\n")
    os.chmod(fake, 0o755)


def main():
    binary = sys.argv[1]
    rng = random.Random(3)
    svc = Service(binary)
    try:
        claude = write_logs(svc.home, rng)
        write_accounts(svc.home)
        svc.start()
        # The first pass takes every log's end; what is appended after it is new.
        time.sleep(8)
        error = json.dumps({"type": "assistant", "isApiErrorMessage": True, "error": "rate_limit",
                            "cwd": "/home/dev/shop",
                            "message": {"content": [{"type": "text", "text": "You've hit your limit"}]}}) + "\n"
        for path in claude[:50]:
            with open(path, "a") as f:
                f.write(error)
        line = json.dumps({"type": "assistant", "cwd": "/home/dev/shop",
                           "message": {"content": [{"type": "text", "text": "w" * 200}]}}) + "\n"
        with open(claude[60], "a") as f:
            f.write(line * (4 * 1024 * 1024 // len(line)))
        latencies = []
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            t = time.monotonic()
            status, _ = svc.request("GET", "/v1/health")
            latencies.append(time.monotonic() - t)
            if status != 200:
                raise RuntimeError(f"health answered {status}")
            time.sleep(0.01)
        latencies.sort()
        pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        _, items = svc.request("GET", "/v1/items?limit=500")
        stored = len(json.loads(items)["items"])
        print(f"GET /v1/health during watcher passes: {len(latencies)} requests, p50 {pick(0.5):.1f} ms, "
              f"p99 {pick(0.99):.1f} ms, max {latencies[-1] * 1000:.1f} ms (target p99 under 50 ms)")
        print(f"stops stored as notifications meanwhile: {stored} (50 appended)")
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
