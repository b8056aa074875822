"""Approving a plan of 4 tasks in a repository of 50,000 files, through the real `tarnwick serve`,
against the git work it stands for done by hand in a byte-for-byte copy of the repository: `git rev-parse
--show-toplevel` and five `git worktree add -b <branch> <folder> HEAD` (bench/vesk_approve.sh). While
the approval runs, a thread times GET /v1/health; its p99 is reported. The members are the fake
agent program of the tests, told to refuse at once, so the figure is the folders' work and not the
agents' start-up.

Usage: vesk_approve_http.py <tarnwick binary> <fake agent program> <rounds>
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

FILES = 50_000
TASKS = 4


def git(folder, *args):
    subprocess.run(["git", "-C", folder, "-c", "user.name=B", "-c", "user.email=b@example.com", *args],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_repository(folder):
    os.makedirs(folder)
    for i in range(FILES):
        sub = os.path.join(folder, "src", "d%03d" % (i // 500))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d.txt" % i), "w") as f:
            f.write("line %d\n" % i)
    git(folder, "init", "-q", "-b", "main")
    # No background packing: both copies keep the same loose objects, and nothing races the copy.
    git(folder, "config", "gc.auto", "0")
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "-m", "start")


def by_hand(repo, place):
    start = time.perf_counter()
    git(repo, "rev-parse", "--show-toplevel")
    for name in ["merge"] + ["t%d" % (i + 1) for i in range(TASKS)]:
        git(repo, "worktree", "add", "-q", "-b", "bench/" + name, os.path.join(place, name), "HEAD")
    return time.perf_counter() - start


def health_while(service, done, latencies):
    while not done.is_set():
        start = time.perf_counter()
        status, _ = service.request("GET", "/v1/health")
        if status == 200:
            latencies.append(time.perf_counter() - start)
        time.sleep(0.005)


def main():
    binary, fake, rounds = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    os.environ["FAKE_AGENT_SCENARIO"] = json.dumps({"programs": {"claude": "claude-start", "codex": "codex-refused"}})
    approvals, hands, latencies = [], [], []
    for _ in range(rounds):
        service = Service(binary)
        home = service.home
        repo = os.path.join(home, "work")
        make_repository(repo)
        copy = os.path.join(home, "copy")
        subprocess.run(["cp", "-a", repo, copy], check=True)  # the same objects, loose as in the original
        bin_folder = os.path.join(home, ".local", "bin")
        os.makedirs(bin_folder)
        for name in ("claude", "codex"):
            os.symlink(fake, os.path.join(bin_folder, name))
        service.start()
        try:
            status, answer = service.request("POST", "/v1/vesk", json.dumps(
                {"goal": "Split the importer", "project": "~/work", "head": "claude", "arms": ["codex"]}))
            assert status == 201, answer[:300]
            run = json.loads(answer)
            tasks = [{"title": "Part %d" % (i + 1), "agent": "codex", "brief": "Do part %d." % (i + 1)}
                     for i in range(TASKS)]
            status, answer = service.request("POST", "/v1/vesk/%s/plan" % run["id"],
                                             json.dumps({"summary": "Four parts.", "tasks": tasks}))
            assert status == 200, answer[:300]
            done = threading.Event()
            watcher = threading.Thread(target=health_while, args=(service, done, latencies))
            watcher.start()
            start = time.perf_counter()
            status, answer = service.request("POST", "/v1/vesk/%s/approve" % run["id"], "{}", timeout=600)
            approvals.append(time.perf_counter() - start)
            done.set()
            watcher.join()
            assert status == 200, answer[:300]
            approved = json.loads(answer)
            assert approved.get("mergeFolder"), "no merge worktree"
            hands.append(by_hand(copy, os.path.join(home, "by-hand")))
        finally:
            service.stop()
    approve_ms = statistics.median(approvals) * 1000
    hand_ms = statistics.median(hands) * 1000
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000 if latencies else float("nan")
    print("approve (%d tasks, %d files):          median %.1f ms" % (TASKS, FILES, approve_ms))
    print("rev-parse + five worktree adds by hand: median %.1f ms" % hand_ms)
    print("ratio %.2f (at most 1.2); GET /v1/health p99 %.2f ms over %d requests (under 5)"
          % (approve_ms / hand_ms, p99, len(latencies)))


main()
