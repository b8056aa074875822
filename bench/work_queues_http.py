"""POST /v1/tasks and GET /v1/fanout/{id} with 10,000 tasks and 10,000 fan-outs stored, against an
fsynced write of a file of the same size, with GET /v1/health probed meanwhile from another process
(bench/work_queues.sh).

Usage: work_queues_http.py <tarnwick binary> <requests per figure>
"""
import json
import os
import random
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HealthProbe, Service  # noqa: E402

COUNT = 10_000
STAMP = "2026-12-17T03:00:00Z"


def seed(home):
    """tasks.json and fanouts.json as the service writes them, before it starts; every entry unfinished
    (an open or working task, a fan-out with a chat at work), since finished ones past 500 tasks or 100
    fan-outs leave the files as the service starts."""
    state = os.path.join(home, ".tarnwick")
    tasks = []
    for i in range(COUNT):
        task = {"createdAt": STAMP, "id": str(uuid.uuid4()), "project": "/work/project-%d" % (i % 50),
                "status": random.choice(["open", "working"]), "text": "Task %d: tidy the module and its tests" % i}
        if task["status"] == "working":
            task.update({"startedAt": STAMP, "result": "Earlier try. " * 10})
        tasks.append(task)
    board = {"projects": [], "tasks": tasks}
    fanouts = {}
    for i in range(COUNT):
        fid = str(uuid.uuid4())
        fanouts[fid] = {"id": fid, "project": "/work/project-%d" % (i % 50), "chats": [
            {"agent": "claude", "sessionID": str(uuid.uuid4()), "status": "working", "answer": "An answer. " * 30},
            {"agent": "codex", "status": "failed", "error": 'startFailed("Not signed in.")'}]}
    for name, value in (("tasks.json", board), ("fanouts.json", fanouts)):
        path = os.path.join(state, name)
        with open(path, "w") as f:
            json.dump(value, f, separators=(",", ":"), sort_keys=True)
        os.chmod(path, 0o600)
    return list(fanouts)


def fsynced_write(folder, size, rounds=15):
    """The median time of `dd conv=fsync` writing `size` bytes into `folder`."""
    target = os.path.join(folder, "dd.out")
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(["dd", "if=/dev/zero", "of=" + target, "bs=%d" % size, "count=1", "conv=fsync"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    os.unlink(target)
    return statistics.median(times)


def timed(service, requests):
    times = []
    for method, target, body, expected in requests:
        start = time.perf_counter()
        status, answer = service.request(method, target, body)
        times.append(time.perf_counter() - start)
        assert status == expected, (status, answer[:200])
    return times


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def main():
    binary, n = sys.argv[1], int(sys.argv[2])
    service = Service(binary)
    try:
        ids = seed(service.home)
        state = os.path.join(service.home, ".tarnwick")
        service.start()
        probe = HealthProbe(service)
        probe.start()
        posts = [("POST", "/v1/tasks", json.dumps({"project": "/work/bench", "text": "Task %d" % i}), 201)
                 for i in range(n)]
        post_times = timed(service, posts)
        gets = [("GET", "/v1/fanout/" + random.choice(ids), None, 200) for _ in range(n)]
        get_times = timed(service, gets)
        probe.stop()

        tasks_size = os.path.getsize(os.path.join(state, "tasks.json"))
        fanouts_size = os.path.getsize(os.path.join(state, "fanouts.json"))
        tasks_dd = fsynced_write(state, tasks_size)
        fanouts_dd = fsynced_write(state, fanouts_size)
        health = sorted(probe.times)
        p99 = health[min(len(health) - 1, int(len(health) * 0.99))]
        post_p50 = statistics.median(post_times)
        get_p50 = statistics.median(get_times)
        print("tasks.json %d bytes, dd conv=fsync %s" % (tasks_size, ms(tasks_dd)))
        print("POST /v1/tasks p50 %s (target at most %s, 2x dd): %s" %
              (ms(post_p50), ms(2 * tasks_dd), "ok" if post_p50 <= 2 * tasks_dd else "MISSED"))
        print("fanouts.json %d bytes, dd conv=fsync %s" % (fanouts_size, ms(fanouts_dd)))
        print("GET /v1/fanout/{id} p50 %s (target at most %s, 2x dd): %s" %
              (ms(get_p50), ms(2 * fanouts_dd), "ok" if get_p50 <= 2 * fanouts_dd else "MISSED"))
        print("GET /v1/health p99 %s over %d probes meanwhile (target under 5 ms): %s" %
              (ms(p99), len(health), "ok" if p99 < 0.005 else "MISSED"))
    finally:
        service.stop()


if __name__ == "__main__":
    main()
