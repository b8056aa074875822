#!/usr/bin/env python3
"""The command side of bench/vesk_list.sh: wall time from exec to exit of `tarnwick vesk list` and of
`curl -s` asking the same GET /v1/vesk with the same key, run in turns against one real service.
Arguments: tarnwick, the number of runs of each."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

RUNS_STORED = 30


def stored_runs():
    runs = {}
    for n in range(RUNS_STORED):
        run_id = str(uuid.UUID(int=n + 1, version=4))
        tasks = [{"id": "t%d" % t, "title": "Part %d" % t, "brief": "Do part %d of the work." % t, "agent": "codex",
                  "after": [], "status": "stopped"} for t in range(1, 4)]
        messages = [{"id": str(uuid.UUID(int=1000 * n + m, version=4)), "at": "2026-03-01T10:00:00Z", "from": "head",
                     "kind": "text", "text": "Progress note %d on the importer." % m} for m in range(20)]
        # Stopped: the background pass leaves them alone.
        runs[run_id] = {"id": run_id, "goal": "Port importer %d" % n, "project": "~", "head": "claude",
                        "arms": ["codex"], "status": "stopped", "createdAt": "2026-03-01T10:00:00Z",
                        "updatedAt": "2026-03-01T10:00:00Z", "messages": messages, "tasks": tasks}
    return runs


def once(argv, env):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{argv[:2]} failed with {done.returncode}: {done.stderr.decode()[-500:]}")
    return took, done.stdout


def main():
    binary, runs = sys.argv[1], int(sys.argv[2])
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is needed")
    service = Service(binary)
    try:
        with open(os.path.join(service.home, ".tarnwick", "vesk.json"), "w") as f:
            json.dump(stored_runs(), f)
        service.start(limit=60)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
        env["HOME"] = service.home
        command = [binary, "vesk", "list"]
        fetch = [curl, "-s", "-H", "Authorization: Bearer " + service.token, f"http://127.0.0.1:{service.port}/v1/vesk"]
        # One of each first, unmeasured: the page cache and the service's first answer.
        _, listed = once(command, env)
        _, fetched = once(fetch, env)
        if listed != fetched + b"\n":
            sys.exit("the command and curl printed different listings")
        ours, theirs = [], []
        for _ in range(runs):
            ours.append(once(command, env)[0])
            theirs.append(once(fetch, env)[0])
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"listing of {RUNS_STORED} runs, {len(fetched)} bytes, medians of {runs} runs each")
        print(f"tarnwick vesk list: {a * 1e3:.1f} ms; curl -s: {b * 1e3:.1f} ms")
        ratio = a / b
        print(f"vesk list / curl: {ratio:.2f} (allowed 1.5)" + ("" if ratio <= 1.5 else "  OVER"))
    finally:
        service.stop()


main()
