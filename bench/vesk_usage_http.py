"""A team run's token use per member through the real `tarnwick serve` (bench/vesk_usage.sh).

The run is stored before the service starts: a Claude head and four Claude members, each with a
transcript of the given size in ~/.claude/projects where the chat service finds it; every assistant
line carries its usage, as the agent writes them. Figures:

- cold: the first GET /v1/vesk/{id}/usage, beside `jq -c 'select(.type=="assistant")|.message.usage'`
  over the same five files (page cache warm for both);
- warm: the median answer after a 10 KB append to each transcript, beside the median GET
  /v1/vesk/{id} of the run (300 messages in its team chat, as a run that long has) and of the same
  run without messages;
- the service's resident memory after the answers, less that before them;
- GET /v1/health p99 from a probe process while the usage answers run.

Usage: vesk_usage_http.py <tarnwick binary> <MiB per transcript>
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HealthProbe, Service  # noqa: E402

RUN = "0beac0de-0000-4000-8000-000000000001"
BARE = "0beac0de-0000-4000-8000-000000000002"  # the same run without its team chat
MEMBERS = 4
ROUNDS = 15
APPEND = 10 * 1024
CHAT = 300  # messages in the run's team chat (a run keeps at most 600)
FOLDER = "/home/dev/app"


def chat(n):
    return "0beac0de-1000-4000-8000-%012d" % n


rng = random.Random(7)
words = "the build fails because the parser reads a trailing comma so we change the reader and add a test".split()


def prose(n):
    return " ".join(rng.choice(words) for _ in range(n))


def line(i, session):
    if i % 3 == 0:
        record = {"type": "user", "uuid": "u%d" % i, "sessionId": session, "cwd": FOLDER,
                  "timestamp": "2026-03-01T10:00:00.000Z",
                  "message": {"role": "user", "content": [{"type": "tool_result", "content": prose(rng.randint(20, 3000))}]}}
    else:
        record = {"type": "assistant", "uuid": "u%d" % i, "sessionId": session, "cwd": FOLDER, "isSidechain": False,
                  "timestamp": "2026-03-01T10:00:00.000Z",
                  "message": {"id": "msg_%s_%d" % (session[-4:], i // 2), "model": "claude-opus-4", "role": "assistant",
                              "content": [{"type": "text", "text": prose(rng.randint(10, 400))}],
                              "usage": {"input_tokens": rng.randint(1, 50),
                                        "cache_creation_input_tokens": rng.randint(0, 5000),
                                        "cache_read_input_tokens": rng.randint(0, 90000),
                                        "output_tokens": rng.randint(1, 2000)}}}
    return json.dumps(record, separators=(",", ":")) + "\n"


def write_transcript(path, size, session):
    written, i = 0, 0
    with open(path, "w") as out:
        while written < size:
            text = line(i, session)
            out.write(text)
            written += len(text)
            i += 1


def appended(session, start):
    """About 10 KB of the agent's replies (no tool results, which alone may pass 10 KB)."""
    text, i = "", start
    while len(text) < APPEND:
        if i % 3:
            text += line(i, session)
        i += 1
    return text


def team_chat(count):
    """A long run's team chat: the members' notes, questions and reports, and the run's events."""
    kinds = ["text", "event", "done", "question", "text"]
    out = []
    for i in range(count):
        kind = kinds[i % len(kinds)]
        who = "t%d" % (1 + i % MEMBERS) if kind != "event" else "you"
        message = {"id": "0beac0de-2000-4000-8000-%012d" % i, "at": "2026-03-01T10:%02d:00Z" % (i % 60),
                   "from": who, "kind": kind, "text": prose(60)}
        if kind != "event":
            message["agent"] = "claude"
        if kind == "question":
            message["options"] = ["Yes", "No"]
            message["answer"] = "Yes"
        out.append(message)
    return out


def stored_run():
    def task(n):
        return {"id": "t%d" % n, "title": "Part %d" % n, "brief": "Do part %d." % n, "agent": "claude",
                "status": "stopped", "after": [], "sessionID": chat(n)}
    # Stopped: the background pass leaves it alone, so only the usage answers read the transcripts.
    return {"id": RUN, "goal": "Port the importer", "project": "~", "head": "claude", "arms": [],
            "headSession": chat(0), "status": "stopped", "createdAt": "2026-03-01T10:00:00Z",
            "updatedAt": "2026-03-01T10:00:00Z", "messages": team_chat(CHAT), "tasks": [task(n) for n in range(1, MEMBERS + 1)]}


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def main():
    binary, mib = sys.argv[1], int(sys.argv[2])
    service = Service(binary)
    try:
        folder = os.path.join(service.home, ".claude", "projects", FOLDER.replace("/", "-"))
        os.makedirs(folder)
        paths = [os.path.join(folder, chat(n) + ".jsonl") for n in range(MEMBERS + 1)]
        write_transcript(paths[0], mib * 1024 * 1024, chat(0))
        for n, path in enumerate(paths[1:], 1):
            shutil.copyfile(paths[0], path)
        size = os.path.getsize(paths[0])
        with open(os.path.join(service.home, ".tarnwick", "vesk.json"), "w") as f:
            bare = dict(stored_run(), id=BARE, messages=[])
            json.dump({RUN: stored_run(), BARE: bare}, f)
        for path in paths:  # warm the page cache for both readers
            subprocess.run(["cat", path], check=True, stdout=subprocess.DEVNULL)

        jq, _ = timed(lambda: subprocess.run(["jq", "-c", 'select(.type=="assistant")|.message.usage', *paths],
                                             check=True, stdout=subprocess.DEVNULL))

        service.start(limit=120)
        time.sleep(1)
        rss_before = service.rss()
        probe = HealthProbe(service).start()

        def usage():
            status, answer = service.request("GET", "/v1/vesk/%s/usage" % RUN, timeout=600)
            assert status == 200, answer[:300]
            return json.loads(answer)["members"]

        cold, rows = timed(usage)
        assert [r["member"] for r in rows] == ["head"] + ["t%d" % n for n in range(1, MEMBERS + 1)], rows
        replies = rows[0]["use"]["replies"]
        assert replies > 0 and all(r["use"] == rows[0]["use"] for r in rows), rows

        warm, run_get, bare_get = [], [], []
        for k in range(ROUNDS):
            for n, path in enumerate(paths):
                with open(path, "a") as f:
                    f.write(appended(chat(n), 10_000_000 * (k + 1)))
            took, rows = timed(usage)
            warm.append(took)
            assert rows[0]["use"]["replies"] > replies, rows[0]
            replies = rows[0]["use"]["replies"]
            took, _ = timed(lambda: service.request("GET", "/v1/vesk/%s" % RUN))
            run_get.append(took)
            took, _ = timed(lambda: service.request("GET", "/v1/vesk/%s" % BARE))
            bare_get.append(took)
        health = sorted(probe.stop())
        rss_after = service.rss()
    finally:
        service.stop()

    p99 = health[min(len(health) - 1, int(len(health) * 0.99))] * 1000
    warm_ms, get_ms = statistics.median(warm) * 1000, statistics.median(run_get) * 1000
    growth = (rss_after - rss_before) / 1048576
    print("transcripts:       %d x %.0f MiB" % (MEMBERS + 1, size / 1048576))
    print("jq over the five:  %.3f s" % jq)
    print("cold usage:        %.3f s  (%.2fx jq; target <= 0.5x)" % (cold, cold / jq))
    bare_ms = statistics.median(bare_get) * 1000
    print("after 10 KB each:  %.2f ms median  (GET of the run with %d messages %.2f ms: %.2fx; target <= 2x)"
          % (warm_ms, CHAT, get_ms, warm_ms / get_ms))
    print("                   (GET of the same run without messages %.2f ms: %.2fx)" % (bare_ms, warm_ms / bare_ms))
    print("RSS growth:        %.1f MiB  (target <= 20 MiB)" % growth)
    print("health p99:        %.2f ms over %d probes  (target < 5 ms)" % (p99, len(health)))


if __name__ == "__main__":
    main()
