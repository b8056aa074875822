"""`tarnwick glance` with twelve working chats against the same requests made with curl (glance.sh)."""
import datetime
import json
import os
import subprocess
import sys
import time
import uuid

from service import Service

CHATS = 12
RUNS = 5


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def best(run):
    took = None
    for _ in range(RUNS):
        start = time.monotonic()
        run()
        t = time.monotonic() - start
        took = t if took is None else min(took, t)
    return took


def main():
    binary = sys.argv[1]
    service = Service(binary)
    try:
        now = time.time()
        ids = []
        folder = os.path.join(service.home, ".claude", "projects", "-w")
        os.makedirs(folder)
        for i in range(CHATS):
            chat = str(uuid.uuid4())
            ids.append(chat)
            # A fresh prompt and some earlier turns: the agent is at work on it.
            with open(os.path.join(folder, chat + ".jsonl"), "w") as f:
                for k in range(200):
                    t = iso(now - 600 + k)
                    f.write(json.dumps({"type": "user", "cwd": f"/w/project{i}", "sessionId": chat, "timestamp": t,
                                        "message": {"role": "user", "content": f"step {k} of the work"}}) + "\n")
                    f.write(json.dumps({"type": "assistant", "cwd": f"/w/project{i}", "sessionId": chat,
                                        "timestamp": t, "message": {"role": "assistant",
                                                                    "content": [{"type": "text", "text": "done " * 40}]}})
                            + "\n")
                f.write(json.dumps({"type": "user", "cwd": f"/w/project{i}", "sessionId": chat, "timestamp": iso(now - 5),
                                    "message": {"role": "user", "content": "and now the tests"}}) + "\n")
        service.start()
        env = dict(os.environ, HOME=service.home)
        out = subprocess.run([binary, "glance"], env=env, check=True, capture_output=True, text=True).stdout
        print(out, end="")
        working = sum(1 for line in out.splitlines() if line.startswith("  \u25cf") and " working " in line)
        base = f"http://127.0.0.1:{service.port}"
        targets = ["/v1/phones", "/v1/sessions"] + [f"/v1/sessions/claude/{c}" for c in ids]

        def curl():
            for target in targets:
                subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", f"Authorization: Bearer {service.token}",
                                base + target], check=True)

        ours = best(lambda: subprocess.run([binary, "glance"], env=env, check=True, capture_output=True))
        theirs = best(curl)
        print(f"rows working: {working} of {CHATS}")
        print(f"tarnwick glance: {ours * 1000:.1f} ms; 14 curl requests: {theirs * 1000:.1f} ms; "
              f"ratio {ours / theirs:.2f} (target at most 1.5)")
    finally:
        service.stop()


if __name__ == "__main__":
    main()
