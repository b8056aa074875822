"""The figures of bench/changes.sh: see there. Usage: changes_http.py <tarnwick binary> <files> <MB>"""
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

GIT = ["/usr/bin/git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com"]


def git(repo, *args, out=subprocess.DEVNULL):
    return subprocess.run(GIT + ["-C", repo, *args], check=True, stdout=out, stderr=subprocess.DEVNULL)


def copy_real_files(repo, wanted):
    """Copies regular text-ish files from /usr/include, then /usr/share, until `wanted` are there."""
    count = 0
    for source in ("/usr/include", "/usr/share"):
        for folder, dirs, names in os.walk(source):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                target = os.path.join(repo, "tree", os.path.relpath(path, "/usr"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                try:
                    shutil.copyfile(path, target)
                except OSError:
                    continue
                count += 1
                if count >= wanted:
                    return count
    return count


def vm(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    binary, files, megabytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    service = Service(binary)
    try:
        run(service, files, megabytes)
    finally:
        service.stop()


def run(service, files, megabytes):
    repo = os.path.join(service.home, "work", "repo")
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    copied = copy_real_files(repo, files)
    with open(os.path.join(repo, "generated.txt"), "w") as f:
        f.write("seed\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "start")

    tracked = [p for p in subprocess.run(GIT + ["-C", repo, "ls-files", "-z", "tree"], check=True,
                                         capture_output=True).stdout.decode("utf-8", "surrogateescape").split("\0") if p]
    changed = 0
    for path in tracked[:: max(1, len(tracked) // 10000)][:10000]:
        with open(os.path.join(repo, path), "ab") as f:
            f.write(b"\nchanged by the benchmark\n")
        changed += 1
    untracked = os.path.join(repo, "untracked")
    os.makedirs(untracked)
    for i in range(5000):
        with open(os.path.join(untracked, f"note{i}.txt"), "w") as f:
            f.write(f"untracked note {i}\nsecond line\n")
    line = ("generated %08d " + "x" * 60 + "\n")
    with open(os.path.join(repo, "generated.txt"), "w") as f:
        for i in range(megabytes * 1024 * 1024 // 78):
            f.write(line % i)
    print(f"repository: {copied} files, {changed} changed, 5000 untracked, {megabytes} MB generated file")

    chat = "b3c0ffee-0000-4000-8000-000000000001"
    record = {"type": "user", "cwd": repo, "sessionId": chat, "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
              "message": {"role": "user", "content": "bench"}}
    projects = os.path.join(service.home, ".claude", "projects", "-bench")
    os.makedirs(projects)
    with open(os.path.join(projects, chat + ".jsonl"), "w") as f:
        f.write(json.dumps(record) + "\n")

    # Warm the page cache and git's index for both sides alike.
    for args in (("status", "--porcelain=v1", "--untracked-files=all"), ("diff", "HEAD", "--numstat")):
        git(repo, *args)

    service.start()
    target = "/v1/changes?path=" + urllib.parse.quote(repo)
    before = service.rss()
    git_times, ours = [], []
    for _ in range(3):
        started = time.monotonic()
        git(repo, "status", "--porcelain=v1", "--untracked-files=all")
        git(repo, "diff", "HEAD", "--numstat")
        git(repo, "diff", "HEAD", "--stat")
        git_times.append(time.monotonic() - started)
        started = time.monotonic()
        status, body = service.request("GET", target, timeout=600)
        ours.append(time.monotonic() - started)
        if status != 200:
            raise RuntimeError(f"GET /v1/changes answered {status}: {body[:300]!r}")
    answer = json.loads(body)
    peak = vm(service.proc.pid, "VmHWM")
    best_git, best_ours = min(git_times), min(ours)
    print(f"answer: {len(answer['files'])} files, diff {len(answer['diff'])} characters, "
          f"truncated {answer['truncated']}")
    print(f"git status + numstat + stat: {best_git:.2f} s (best of 3)")
    print(f"GET /v1/changes: {best_ours:.2f} s (best of 3) = {best_ours / best_git:.2f}x (target: at most 1.3x)")
    growth = (peak - before) / (1024 * 1024)
    print(f"service memory growth (peak VmHWM - VmRSS before): {growth:.1f} MiB (target: under 64 MiB)")


if __name__ == "__main__":
    main()
