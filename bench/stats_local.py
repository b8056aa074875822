"""Figures of `tarnwick stats` against a shell pipeline counting the same (see stats.sh)."""
import datetime
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

RECEIPTS = 100_000
LOG_LINES = 1_000_000
ITEMS = 500
RUNS = 3


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def make_home(now):
    home = tempfile.mkdtemp(prefix="tarnwick-stats-")
    state = os.path.join(home, ".tarnwick")
    os.makedirs(os.path.join(state, "chat-receipts"))
    with open(os.path.join(state, "config.json"), "w") as f:
        json.dump({"token": "a" * 64, "port": 1, "name": "Bench Mac", "buildSecret": "0" * 32}, f)
    rng = random.Random(7)
    # Two weeks of records, so about half fall in the week; none within ten minutes of the week's
    # edge, so both counts see the same records although they run minutes apart.
    span = 14 * 86400

    def age():
        while True:
            a = rng.randrange(span)
            if abs(a - 7 * 86400) > 600:
                return a
    receipts = os.path.join(state, "chat-receipts")
    for i in range(RECEIPTS):
        path = os.path.join(receipts, f"{i:08X}-0000-4000-8000-000000000000.json")
        with open(path, "w") as f:
            f.write("x")
        t = now - age()
        os.utime(path, (t, t))
    with open(os.path.join(state, "live-sent.log"), "w") as f:
        for _ in range(LOG_LINES):
            f.write(iso(now - age()) + "\n")
    with open(os.path.join(state, "connect.log"), "w") as f:
        for i in range(LOG_LINES):
            t = iso(now - age())
            f.write(f"{t} relayed build {i} for install to phone\n" if i % 4 == 0 else f"{t} signaling ok peer {i}\n")
    items = []
    for i in range(ITEMS):
        item = {"id": f"{i:08x}-0000-4000-8000-000000000000", "createdAt": iso(now - age()),
                "kind": "ask" if i % 2 else "notify", "title": "t" * 200}
        if i % 3 == 0:
            item["answer"] = "Yes"
        if i % 10 == 0:
            item["build"] = {"version": "1.0"}
        items.append(item)
    with open(os.path.join(state, "items.json"), "w") as f:
        json.dump(items, f)
    return home


def timed(command, env=None, shell=False):
    """The best wall time of RUNS runs, the CPU time (user and system) of that run, and the output."""
    best = None
    out = ""
    for _ in range(RUNS):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        out = subprocess.run(command, env=env, shell=shell, check=True, capture_output=True, text=True).stdout
        took = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if best is None or took < best[0]:
            best = (took, cpu)
    return best, out


def main():
    binary = os.path.abspath(sys.argv[1])
    now = int(time.time())
    home = make_home(now)
    try:
        state = os.path.join(home, ".tarnwick")
        env = dict(os.environ, HOME=home)
        (ours, ours_cpu), printed = timed([binary, "stats"], env=env)
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        peak_mib = usage.ru_maxrss / 1024
        since = iso(now - 7 * 86400)
        pipeline = f"""
cd '{state}'
find chat-receipts -mindepth 1 -maxdepth 1 -newermt '{since}' | grep -c .
jq -R --arg s '{since}' 'select(. > $s)' live-sent.log | grep -c .
grep 'relayed' connect.log | grep 'for install' | cut -c1-20 | jq -R --arg s '{since}' 'select(. > $s)' | grep -c .
jq -c --arg s '{since}' '[.[] | select(.createdAt > $s)] | [(map(select(.build != null)) | length),
  (map(select(.build == null and .kind == "ask")) | length),
  (map(select(.build == null and .kind == "ask" and .answer != null)) | length),
  (map(select(.build == null and .kind != "ask")) | length)]' items.json
"""
        print(printed, end="")
        print(f"tarnwick stats: {ours:.3f} s, {ours_cpu:.3f} s of CPU (target under 1 s)", flush=True)
        (theirs, theirs_cpu), counted = timed(pipeline, shell=True)
        print("pipeline:", " ".join(counted.split()))
        print(f"shell pipeline: {theirs:.3f} s, {theirs_cpu:.3f} s of CPU; ratio {ours / theirs:.2f} "
              f"(target at most 1.0)")
        print(f"peak RSS of the runs: {peak_mib:.1f} MiB (target under 32 MiB)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
