#!/usr/bin/env python3
"""A chat's project files through the real service: GET /v1/sessions/claude/{id}/files?q= over a
generated git repository of 200,000 files (three quarters tracked, the rest untracked, beside an
ignored folder), against `git ls-files -co --exclude-standard` alone on the same repository.

Prints the median of each over warm runs taken in turns, their ratio (the target is at most 1.5), and
the same for a query that every path is ranked against ("q=main").

Usage: project_files_http.py <tarnwick binary> [files]
"""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

binary = sys.argv[1]
total = int(sys.argv[2] if len(sys.argv) > 2 else 200_000)
CHAT = "3f1d2c4b-0000-4000-8000-00000000f11e"
RUNS = 15
TARGET = 1.5


def git(repo, *args):
    subprocess.run(["git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", *args], cwd=repo,
                   check=True, stdout=subprocess.DEVNULL)


def make_repository(repo):
    """`total` empty files, 100 to a folder three levels deep, named like a project's sources; the last
    quarter stays untracked, and an ignored folder holds files git must leave out."""
    os.makedirs(repo)
    names = ("main", "view", "model", "store", "parser", "reader", "test", "util", "README", "index")
    tracked = total * 3 // 4
    for n in range(total):
        folder = os.path.join(repo, "src", "m%02d" % (n // 10_000), "p%03d" % (n // 100 % 100))
        if n % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        name = "%s_%d.%s" % (names[n % len(names)], n, ("swift", "ts", "md")[n % 3])
        open(os.path.join(folder, name), "w").close()
        if n + 1 == tracked:
            git(repo, "init", "-q")
            git(repo, "add", "-A")
            git(repo, "commit", "-qm", "sources")
    with open(os.path.join(repo, ".gitignore"), "w") as f:
        f.write("build/\n")
    os.makedirs(os.path.join(repo, "build"))
    for n in range(5000):
        open(os.path.join(repo, "build", "o%d.o" % n), "w").close()


def timed(action):
    started = time.monotonic()
    result = action()
    return time.monotonic() - started, result


def medians(first, second):
    """Each action's median time over RUNS runs, taken in turns so that both see the same load."""
    first()  # warm the caches of the file system and git's index
    second()
    a, b = [], []
    for _ in range(RUNS):
        a.append(timed(first)[0])
        b.append(timed(second)[0])
    return statistics.median(a), statistics.median(b)


def main():
    with Service(binary) as service:
        repo = os.path.join(service.home, "code", "big")
        started = time.monotonic()
        make_repository(repo)
        print(f"repository: {total} files generated in {time.monotonic() - started:.1f} s")
        line = {"type": "user", "cwd": repo, "sessionId": CHAT, "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                                           time.gmtime()),
                "message": {"role": "user", "content": "look at the sources"}}
        projects = os.path.join(service.home, ".claude", "projects", "-big")
        os.makedirs(projects)
        with open(os.path.join(projects, CHAT + ".jsonl"), "w") as f:
            f.write(json.dumps(line) + "\n")

        def ls_files():
            out = subprocess.run(["/usr/bin/git", "-C", repo, "ls-files", "-co", "--exclude-standard"], check=True,
                                 stdout=subprocess.PIPE).stdout
            return out.count(b"\n")

        listed = ls_files()
        if listed != total + 1:
            raise SystemExit(f"git lists {listed} files, expected {total + 1}")

        def files(query):
            def get():
                status, body = service.request("GET", f"/v1/sessions/claude/{CHAT}/files?q={query}")
                if status != 200:
                    raise SystemExit(f"files answered {status}: {body[:200]!r}")
                return json.loads(body)["files"]
            return get

        shortest = files("")()
        if len(shortest) != 60:
            raise SystemExit(f"files answered {len(shortest)} paths, expected 60")
        worst = 0.0
        for query in ("", "main"):
            git_alone, served = medians(ls_files, files(query))
            ratio = served / git_alone
            worst = max(worst, ratio)
            print(f"q={query!r}: git ls-files -co --exclude-standard {git_alone * 1000:.0f} ms, "
                  f"GET .../files {served * 1000:.0f} ms (medians of {RUNS}, in turns): {ratio:.2f}x")
        print(f"files: worst ratio {worst:.2f} (target at most {TARGET}): {'met' if worst <= TARGET else 'MISSED'}")


main()
