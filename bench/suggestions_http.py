"""The service figure of bench/suggestions.sh: see there. Usage: suggestions_http.py <tarnwick binary>"""
import json
import os
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

PROJECTS = 8
ENTRIES = 40
SUBFOLDERS = 5
SIZE = 999_999
ROUNDS = 20


def package_json(seed):
    """A package.json of exactly SIZE bytes: eight scripts and many dependencies."""
    scripts = ",".join(f'"{k}":"echo {k}"' for k in ("test", "build", "lint", "typecheck", "dev", "start",
                                                        "preview", "deploy"))
    head = f'{{"name":"p{seed}","scripts":{{{scripts}}},"dependencies":{{'
    parts, size, i = [], len(head) + 2, 0
    while True:
        entry = f'"package-{seed}-{i:06d}":"^{i % 17}.{i % 5}.{i % 3}"'
        if size + len(entry) + 1 > SIZE - 1:
            break
        parts.append(entry)
        size += len(entry) + 1
        i += 1
    text = head + ",".join(parts) + "}"
    return text + " " * (SIZE - len(text) - 1) + "}"


def make_projects(home):
    files = []
    for p in range(PROJECTS):
        root = os.path.join(home, "work", f"project{p}")
        os.makedirs(root)
        names = [f"sub{s}" for s in range(SUBFOLDERS)] + [f"file{f:02d}.txt" for f in range(ENTRIES - SUBFOLDERS - 1)]
        for name in names:
            path = os.path.join(root, name)
            if name.startswith("sub"):
                os.makedirs(path)
                files.append(os.path.join(path, "package.json"))
            else:
                open(path, "w").close()
        files.append(os.path.join(root, "package.json"))
        # A recent chat in the folder makes it one the phone is offered.
        chat = os.path.join(home, ".claude", "projects", "-w", str(uuid.uuid4()) + ".jsonl")
        os.makedirs(os.path.dirname(chat), exist_ok=True)
        with open(chat, "w") as f:
            f.write(json.dumps({"type": "user", "cwd": root, "sessionId": os.path.basename(chat)[:-6],
                                "message": {"role": "user", "content": "hi"}}) + "\n")
    for i, path in enumerate(files):
        with open(path, "w") as f:
            f.write(package_json(i))
        assert os.path.getsize(path) == SIZE
    return files


def main():
    binary = sys.argv[1]
    with Service(binary) as service:
        files = make_projects(service.home)
        # The first answer also reads the chats; the timed ones are the scans.
        status, body = service.request("GET", "/v1/actions/suggestions")
        assert status == 200, body
        found = json.loads(body)["suggestions"]
        assert len(found) == PROJECTS * 20, len(found)
        took = []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            status, _ = service.request("GET", "/v1/actions/suggestions")
            took.append(time.perf_counter() - start)
            assert status == 200
        jq = []
        for _ in range(5):
            start = time.perf_counter()
            subprocess.run(["jq", "-c", ".scripts", *files], check=True, stdout=subprocess.DEVNULL)
            jq.append(time.perf_counter() - start)
    median, worst, reference = statistics.median(took), max(took), statistics.median(jq)
    print(f"GET /v1/actions/suggestions over {PROJECTS} projects ({len(files)} package.json files of {SIZE} bytes): "
          f"median {median * 1000:.1f} ms, worst {worst * 1000:.1f} ms")
    print(f"jq -c .scripts over the same files: median {reference * 1000:.1f} ms")
    ratio = median / reference
    print(f"ratio {ratio:.2f} (target at most 1.5): {'met' if ratio <= 1.5 else 'NOT met'}")


if __name__ == "__main__":
    main()
