#!/usr/bin/env python3
"""Developer-defined agents through the real service. Prints:

- a turn whose program prints 1 GiB: the service's resident memory above idle at its peak (target:
  under 16 MiB), and the time from the start to the reply beside `cat` of the same stream into
  /dev/null (target: at most 2x);
- GET /v1/sessions/script/<id> of a chat of 1 MB, median of 40, alone and beside 200 other logs of
  1 MB each (target: at most 1.2x).

Usage: custom_agent_http.py <tarnwick binary> <work folder>
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

binary, work = sys.argv[1:3]
tempfile.tempdir = work
GiB = 1 << 30
MiB = 1 << 20
stream = f"head -c {GiB} /dev/zero | tr '\\0' x"


def define(service, agents):
    path = os.path.join(service.home, ".tarnwick", "custom-agents.json")
    with open(path, "w") as f:
        json.dump(agents, f)


def start(service, custom, text):
    body = json.dumps({"agent": "script", "folder": service.home, "text": text, "custom": custom})
    status, answer = service.request("POST", "/v1/sessions", body)
    if status != 201:
        raise RuntimeError(f"start answered {status}: {answer[:200]!r}")
    return json.loads(answer)["sessionID"]


def feed(service, chat):
    status, answer = service.request("GET", f"/v1/sessions/script/{chat}")
    if status != 200:
        raise RuntimeError(f"feed answered {status}")
    return json.loads(answer)


def big_turn():
    with Service(binary) as service:
        define(service, [{"id": "loud", "name": "Loud", "command": ["sh", "-c", stream]}])
        time.sleep(0.5)
        idle = service.rss()
        peak = [idle]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], service.rss())
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        began = time.monotonic()
        chat = start(service, "loud", "go")
        while feed(service, chat)["sending"]:
            time.sleep(0.005)
        took = time.monotonic() - began
        done.set()
        sampler.join()
        page = feed(service, chat)
        reply = page["entries"][-1]["text"]
        assert reply == "x" * 64000, f"unexpected reply of {len(reply)} bytes"

    began = time.monotonic()
    subprocess.run(["sh", "-c", stream + " | cat > /dev/null"], check=True)
    cat = time.monotonic() - began
    growth = (peak[0] - idle) / MiB
    print(f"1 GiB turn: RSS growth {growth:.1f} MiB (target < 16)")
    print(f"1 GiB turn: {took:.2f} s, cat {cat:.2f} s, ratio {took / cat:.2f} (target <= 2)")


def write_log(folder, chat, size):
    lines = [json.dumps({"type": "meta", "agent": "a", "name": "A", "cwd": "/tmp", "t": "2026-12-01T10:00:00Z"},
                        sort_keys=True, separators=(",", ":"))]
    text = "word " * 200
    i = 0
    total = len(lines[0])
    while total < size:
        kind = "you" if i % 2 == 0 else "said"
        line = json.dumps({"type": kind, "text": text, "t": "2026-12-01T10:00:01Z"}, sort_keys=True,
                          separators=(",", ":"))
        lines.append(line)
        total += len(line) + 1
        i += 1
    with open(os.path.join(folder, chat + ".jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")


def feed_latency(others):
    with Service(binary) as service:
        folder = os.path.join(service.home, ".tarnwick", "custom-chats")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        chat = str(uuid.uuid4())
        write_log(folder, chat, MiB)
        for _ in range(others):
            write_log(folder, str(uuid.uuid4()), MiB)
        feed(service, chat)
        times = []
        for _ in range(40):
            began = time.monotonic()
            feed(service, chat)
            times.append(time.monotonic() - began)
        return statistics.median(times)


big_turn()
alone = feed_latency(0)
crowded = feed_latency(200)
print(f"feed of a 1 MB chat: alone {alone * 1000:.1f} ms, beside 200 logs {crowded * 1000:.1f} ms, "
      f"ratio {crowded / alone:.2f} (target <= 1.2)")
