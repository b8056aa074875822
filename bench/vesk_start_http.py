"""A team run started for the whole home folder, whose project is guessed, against one started in a
named folder, through the real `tarnwick serve` with 1,000 Claude chats of the last 60 days in 500
folders and 500 more folders directly inside home; the guess's excess beside one cold
GET /v1/sessions of the same HOME (bench/vesk_start.sh). Each figure comes from a fresh service, so
every chat list is read cold. The head is the fake agent program of the tests.

Usage: vesk_start_http.py <tarnwick binary> <fake agent program> <rounds>
"""
import json
import os
import statistics
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

CHATS = 1_000
FOLDERS = 500


def seed(home, fake):
    now = time.time()
    for i in range(FOLDERS):
        os.makedirs(os.path.join(home, "export-tools-%d" % i))
        os.makedirs(os.path.join(home, "site-%d" % i))
    for i in range(CHATS):
        cwd = os.path.join(home, "export-tools-%d" % (i % FOLDERS))
        chat = str(uuid.uuid4())
        line = {"type": "user", "cwd": cwd, "sessionId": chat,
                "message": {"role": "user", "content": "Look into why the nightly export %d stalls on large "
                                                       "customer accounts and propose a fix with tests" % i}}
        folder = os.path.join(home, ".claude", "projects", "-export-tools-%d" % (i % FOLDERS))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, chat + ".jsonl")
        with open(path, "w") as f:
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
        stamp = now - (i + 1) * 3_000  # spread over about 35 days
        os.utime(path, (stamp, stamp))
    bin_folder = os.path.join(home, ".local", "bin")
    os.makedirs(bin_folder, exist_ok=True)
    os.symlink(fake, os.path.join(bin_folder, "claude"))


def timed(service, method, target, body=None):
    start = time.perf_counter()
    status, answer = service.request(method, target, body)
    seconds = time.perf_counter() - start
    assert status in (200, 201), (status, answer[:300])
    return seconds, json.loads(answer)


def main():
    binary, fake, rounds = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    os.environ["FAKE_AGENT_SCENARIO"] = json.dumps({"programs": {"claude": "claude-start"}})
    goal = "Speed up the nightly export for large customer accounts"
    lists, named, guessed = [], [], []
    for _ in range(rounds):
        service = Service(binary)
        seed(service.home, fake)
        service.start()
        try:
            seconds, answer = timed(service, "GET", "/v1/sessions")
            lists.append(seconds)
        finally:
            service.stop()
        service = Service(binary)
        seed(service.home, fake)
        service.start()
        try:
            body = {"goal": goal, "project": "~/site-7", "head": "claude", "arms": []}
            seconds, run = timed(service, "POST", "/v1/vesk", json.dumps(body))
            named.append(seconds)
            body["project"] = "~"
            seconds, run = timed(service, "POST", "/v1/vesk", json.dumps(body))
            guessed.append(seconds)
            assert run["project"].startswith("~/export-tools-"), run["project"]
        finally:
            service.stop()
    chats = len(answer["sessions"]) if isinstance(answer, dict) and "sessions" in answer else len(answer)
    list_ms = statistics.median(lists) * 1000
    named_ms = statistics.median(named) * 1000
    guessed_ms = statistics.median(guessed) * 1000
    excess = guessed_ms - named_ms
    print("cold GET /v1/sessions (%d chats listed):  median %.1f ms" % (chats, list_ms))
    print("start in a named folder:                   median %.1f ms" % named_ms)
    print("start for the whole home folder (guessed): median %.1f ms" % guessed_ms)
    print("the guess's excess: %.1f ms = %.2f x the cold list (at most 1.2)" % (excess, excess / list_ms))


main()
