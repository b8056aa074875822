"""A team run's git work through the real `tarnwick serve`, each step against the git commands it
stands for run by hand in a byte-for-byte copy of the repository (bench/vesk_git.sh):

- done: a member that changed 10,000 of the 50,000 files reports; by hand `status --porcelain`,
  `add -A -- . ':(exclude).vesk'` and `commit -q` in the copy's worktree;
- merge: the developer merges the result (its branch holds that commit); by hand `merge --no-ff`;
- tidy: the head's finish removes the run's four worktrees (three tasks and the merge worktree); by
  hand four `worktree remove`.

A thread times GET /v1/health while each step runs; its p99 over all steps is reported. The members
are the fake agent program of the tests, told to refuse at once, so nothing but git touches the
folders.

The two sides of a step take turns going first from round to round, and each starts after a sync:
on a disk where deleting a written file waits for the device, the side that ran second used to find
the other's files (and its own younger worktrees) not yet written out, and their deletes cheaper.

Usage: vesk_git_http.py <tarnwick binary> <fake agent program> <rounds>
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
CHANGED = 10_000
TASKS = 3


def git(folder, *args):
    subprocess.run(["git", "-C", folder, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_repository(folder):
    os.makedirs(folder)
    for i in range(FILES):
        sub = os.path.join(folder, "src", "d%03d" % (i // 500))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d.txt" % i), "w") as f:
            f.write("line %d\n" % i)
    git(folder, "init", "-q", "-b", "main")
    git(folder, "config", "gc.auto", "0")
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "-m", "start")


def change(worktree):
    for i in range(CHANGED):
        with open(os.path.join(worktree, "src", "d%03d" % (i // 500), "f%05d.txt" % i), "a") as f:
            f.write("changed\n")


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def side_by_side(ours_first, ours, hand):
    """Times both steps in the given order, each after a sync, and answers (ours, by hand)."""
    times = {}
    for side in (("ours", "hand") if ours_first else ("hand", "ours")):
        os.sync()
        times[side] = timed(ours if side == "ours" else hand)
    return times["ours"], times["hand"]


def health_while(service, done, latencies):
    while not done.is_set():
        start = time.perf_counter()
        status, _ = service.request("GET", "/v1/health")
        if status == 200:
            latencies.append(time.perf_counter() - start)
        time.sleep(0.005)


class Watch:
    """GET /v1/health timed on a thread for the length of a `with` block."""

    def __init__(self, service, latencies):
        self.service, self.latencies, self.done = service, latencies, threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=health_while, args=(self.service, self.done, self.latencies))
        self.thread.start()

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def main():
    binary, fake, rounds = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    os.environ["FAKE_AGENT_SCENARIO"] = json.dumps({"programs": {"claude": "claude-start", "codex": "codex-refused"}})
    figures = {"done": [], "merge": [], "tidy": []}
    hands = {"done": [], "merge": [], "tidy": []}
    latencies = []
    for round_ in range(rounds):
        ours_first = round_ % 2 == 0
        service = Service(binary)
        home = service.home
        with open(os.path.join(home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = B\n\temail = b@example.com\n")
        os.environ["HOME"] = home  # the commits by hand use the same identity
        repo = os.path.join(home, "work")
        make_repository(repo)
        copy = os.path.join(home, "copy")
        subprocess.run(["cp", "-a", repo, copy], check=True)
        bin_folder = os.path.join(home, ".local", "bin")
        os.makedirs(bin_folder)
        for name in ("claude", "codex"):
            os.symlink(fake, os.path.join(bin_folder, name))
        service.start()
        try:
            def call(method, target, body=None):
                status, answer = service.request(method, target, body, timeout=600)
                assert status in (200, 201), answer[:300]
                return json.loads(answer)

            run = call("POST", "/v1/vesk", json.dumps(
                {"goal": "Split the importer", "project": "~/work", "head": "claude", "arms": ["codex"]}))
            rid = run["id"]
            tasks = [{"title": "Part %d" % (i + 1), "agent": "codex", "brief": "Do part %d." % (i + 1)}
                     for i in range(TASKS)]
            call("POST", "/v1/vesk/%s/plan" % rid, json.dumps({"summary": "Parts.", "tasks": tasks}))
            approved = call("POST", "/v1/vesk/%s/approve" % rid, "{}")
            t1 = approved["tasks"][0]["folder"]
            change(t1)
            # The same worktree and change in the copy.
            places = [os.path.join(home, "by-hand", "t%d" % (i + 1)) for i in range(TASKS)] + [
                os.path.join(home, "by-hand", "merge")]
            for i, place in enumerate(places):
                git(copy, "worktree", "add", "-q", "-b", "bench/%d" % i, place, "HEAD")
            change(places[0])

            def done():
                with Watch(service, latencies):
                    call("POST", "/v1/vesk/%s/done" % rid, json.dumps(
                        {"task": "t1", "outcome": "succeeded", "summary": "Half 1 done."}))
            ours, hand = side_by_side(ours_first, done, lambda: (
                git(places[0], "status", "--porcelain"),
                git(places[0], "add", "-A", "--", ".", ":(exclude).vesk"),
                git(places[0], "commit", "-q", "-m", "Half 1 (Vesk t1, Codex)")))
            figures["done"].append(ours)
            hands["done"].append(hand)

            # The head merges the member's branch in its merge worktree (not timed), then finishes.
            git(approved["mergeFolder"], "merge", "-q", "--no-edit", approved["tasks"][0]["branch"])
            git(places[-1], "merge", "-q", "--no-edit", "bench/0")
            def finish():
                with Watch(service, latencies):
                    call("POST", "/v1/vesk/%s/finish" % rid, json.dumps({"summary": "Merged."}))
            ours, hand = side_by_side(ours_first, finish, lambda: [git(copy, "worktree", "remove", p) for p in places])
            figures["tidy"].append(ours)
            hands["tidy"].append(hand)
            assert not os.path.exists(t1), "the worktrees were not removed"

            def merge():
                with Watch(service, latencies):
                    call("POST", "/v1/vesk/%s/merge" % rid)
            ours, hand = side_by_side(ours_first, merge, lambda: git(
                copy, "merge", "--no-ff", "-m", "Merge Vesk: x", "bench/%d" % TASKS))
            figures["merge"].append(ours)
            hands["merge"].append(hand)
            merged = call("GET", "/v1/vesk/%s" % rid)
            assert merged.get("mergedInto") == "main", merged["messages"][-1]
        finally:
            service.stop()
    for step, what in (("done", "status + add + commit"), ("merge", "merge --no-ff"), ("tidy", "four worktree removes")):
        ours = statistics.median(figures[step]) * 1000
        hand = statistics.median(hands[step]) * 1000
        print("%-5s median %8.1f ms; %-22s by hand %8.1f ms; ratio %.2f (at most 1.2); rounds %s"
              % (step, ours, what, hand, ours / hand,
                 " ".join("%.2f" % (o / h) for o, h in zip(figures[step], hands[step]))))
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000 if latencies else float("nan")
    print("GET /v1/health p99 %.2f ms over %d requests (under 5)" % (p99, len(latencies)))


main()
