"""The figures of bench/actions.sh: see there. Usage: actions_http.py <tarnwick binary> <MiB>"""
import ctypes
import json
import os
import struct
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HealthProbe, Service  # noqa: E402

IN_MOVED_TO = 0x80
IN_CREATE = 0x100


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


class Moves:
    """Counts the renames onto one file name in a folder (inotify, as inotifywait -m would), and times
    each write of it: from its temporary file's creation to the rename."""

    def __init__(self, folder, name):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init()
        self.libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO | IN_CREATE)
        self.name = name.encode()
        self.count = 0
        self.created = None
        self.writes = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            data = os.read(self.fd, 65536)
            now = time.perf_counter()
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0")
                if mask & IN_CREATE and name.startswith(b"." + self.name + b"."):
                    self.created = now
                if mask & IN_MOVED_TO and name == self.name:
                    self.count += 1
                    if self.created is not None:
                        self.writes.append(now - self.created)
                        self.created = None
                at += 16 + length


def text_file(path, mib):
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    block = line * (1024 * 1024 // len(line) + 1)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block[:1024 * 1024])


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True)
    return time.perf_counter() - start


def start_run(service, action):
    body = json.dumps({"actionID": action, "requestID": str(uuid.uuid4())})
    status, answer = service.request("POST", "/v1/action-runs", body)
    assert status == 201, (status, answer[:200])
    return json.loads(answer)["id"]


def state_of(service, run):
    status, answer = service.request("GET", "/v1/actions")
    assert status == 200, status
    for r in json.loads(answer)["runs"]:
        if r["id"] == run:
            return r["state"]
    return None


def prepared(binary, mib):
    """A service (not started) with a file of `mib` MiB and four actions that cat it."""
    service = Service(binary)
    big = os.path.join(service.home, "big.txt")
    text_file(big, mib)
    actions = [{"id": f"cat{i}", "name": f"Cat {i}", "project": "bench", "directory": service.home,
                "executable": "/bin/cat", "arguments": [big]} for i in range(4)]
    subprocess.run([binary, "save-actions"], input=json.dumps(actions).encode(), check=True,
                   env=dict(os.environ, HOME=service.home), stdout=subprocess.DEVNULL)
    return service, big


def one_run(binary, mib, readings=5):
    """Readings in turns with `cat | cat`, the median ratio the figure: on a shared machine one reading
    of either swings by a factor of two."""
    service, big = prepared(binary, mib)
    try:
        service.start()
        moves = Moves(os.path.join(service.home, ".tarnwick"), "action-runs.json")
        before = service.rss()
        peak = before
        ratios = []
        allowed = 0
        for reading in range(readings):
            baseline = timed(["sh", "-c", f"cat '{big}' | cat > /dev/null"])
            began = time.perf_counter()
            run = start_run(service, f"cat{reading % 4}")
            # Polled often: the wait between polls counts in the figure.
            while state_of(service, run) == "running":
                peak = max(peak, service.rss())
                time.sleep(0.01)
            took = time.perf_counter() - began
            ratios.append(took / baseline)
            allowed += 2 + int(took / 2)
            print(f"  run {took:.3f} s, cat | cat {baseline:.3f} s: {took / baseline:.2f}x")
        print(f"one run of cat {mib} MiB: median {sorted(ratios)[len(ratios) // 2]:.2f}x `cat | cat` "
              f"over {readings} (target at most 1.5x)")
        print(f"memory growth: {(peak - before) / 1048576:.1f} MiB (target under 16 MiB)")
        # The end's write may land after the listing says the run ended.
        time.sleep(0.5)
        print(f"action-runs.json moved into place {moves.count} times over the {readings} runs "
              f"(target at most {allowed}: once per 2 s plus start and finish)")
    finally:
        service.stop()


def four_runs(binary, mib):
    service, _ = prepared(binary, mib)
    state = os.path.join(service.home, ".tarnwick")
    try:
        # 46 finished runs with full output beside the four that follow.
        finished = []
        for _ in range(46):
            finished.append({"id": str(uuid.uuid4()), "actionID": "old", "requestID": str(uuid.uuid4()),
                             "name": "Old", "project": "bench", "state": "succeeded",
                             "startedAt": "2026-01-01T00:00:00Z", "endedAt": "2026-01-01T00:01:00Z",
                             "exitCode": 0, "output": "x" * 262144, "truncated": True})
        with open(os.path.join(state, "action-runs.json"), "w") as f:
            json.dump(finished, f)
        service.start()
        moves = Moves(state, "action-runs.json")
        probe = HealthProbe(service).start()
        # A start answers once the run file holding the new run is written (renamed into place without
        # fsync; the save at a run's end syncs it).
        state_of(service, None)  # the run file is read at the first call, not in a start's figure
        starts = []
        runs = []
        for i in range(4):
            began = time.perf_counter()
            runs.append(start_run(service, f"cat{i}"))
            starts.append(time.perf_counter() - began)
        reads = []
        while any(state_of(service, r) == "running" for r in runs):
            for r in runs:
                start = time.perf_counter()
                status, _ = service.request("GET", f"/v1/action-runs/{r}")
                reads.append(time.perf_counter() - start)
                assert status == 200, status
        health = probe.stop()
        # The end's save may still be under way when the listing says the run ended.
        time.sleep(1)
        print(f"GET /v1/health p99 {percentile(health, 99) * 1000:.2f} ms over {len(health)} (target under 5 ms)")
        print(f"GET /v1/action-runs/{{id}} p99 {percentile(reads, 99) * 1000:.2f} ms over {len(reads)} "
              f"(target under 50 ms)")
        size = os.path.getsize(os.path.join(state, "action-runs.json"))
        out = os.path.join(service.home, "dd.out")
        dd = sorted(timed(["dd", "if=/dev/zero", f"of={out}", "bs=1M", f"count={max(1, size // 1048576)}",
                           "conv=fsync", "status=none"]) for _ in range(3))[1]
        print(f"run file {size / 1048576:.1f} MiB; dd conv=fsync of its size {dd * 1000:.1f} ms (median of 3)")
        longest = max(moves.writes) if moves.writes else float("nan")
        print(f"a start, which saves the whole file: slowest {max(starts) * 1000:.1f} ms = {max(starts) / dd:.2f}x; "
              f"the longest write of the file (temporary file to rename, fsync at a run's end) "
              f"{longest * 1000:.1f} ms = {longest / dd:.2f}x over {len(moves.writes)} (target at most 2x)")
    finally:
        service.stop()


def main():
    binary, mib = sys.argv[1], int(sys.argv[2])
    one_run(binary, mib)
    four_runs(binary, mib)


if __name__ == "__main__":
    main()
