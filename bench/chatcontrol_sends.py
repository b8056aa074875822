"""Reads while sends wait, through the real `tarnwick serve`.

Four Claude chats in one project. Chat A runs in a live terminal whose control socket accepts and
never answers (each message to it waits the terminal's 5 seconds); the others have no terminal, and
`claude` (a fake in ~/.local/bin) hangs on "agents --json" (each message to them waits the 4-second
background check). Four messages are sent at once (A, B, A, C) and wait their turn behind each
other; meanwhile GET /v1/health and GET /v1/sessions are timed back to back.

Usage: chatcontrol_sends.py <tarnwick binary>
"""
import datetime
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

CHATS = ["7c1e4a2b-0000-4000-8000-00000000000" + str(i) for i in range(1, 5)]
TARGET_MS = 50


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def seed(home):
    project = os.path.join(home, "project")
    os.makedirs(project, exist_ok=True)
    old = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    for chat in CHATS:
        asked = {"type": "user", "cwd": project, "sessionId": chat, "timestamp": old,
                 "message": {"role": "user", "content": "fix the cart"}}
        answered = {"type": "assistant", "cwd": project, "sessionId": chat, "timestamp": old,
                    "message": {"role": "assistant", "stop_reason": "end_turn", "content": "Done."}}
        write(os.path.join(home, ".claude", "projects", "-project", chat + ".jsonl"),
              json.dumps(asked) + "\n" + json.dumps(answered) + "\n")
    # Hangs on the background check; any other run ends at once.
    write(os.path.join(home, ".local", "bin", "claude"),
          '#!/bin/sh\nif [ "$1" = agents ]; then exec sleep 60; fi\nexit 0\n', 0o755)


def hung_terminal(home, chat):
    """A live record for `chat` whose socket accepts and never answers; its pid is this process's."""
    live = os.path.join(home, ".tarnwick", "live")
    os.makedirs(live, mode=0o700, exist_ok=True)
    path = os.path.join(live, f"{os.getpid()}.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    held = []

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    record = {"pid": os.getpid(), "agent": "claude", "cwd": os.path.join(home, "project"),
              "startedAt": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
              "sessionID": chat, "socket": path}
    write(os.path.join(live, f"{os.getpid()}.json"), json.dumps(record), 0o600)
    return server


def timed(svc, target, until, out):
    while time.monotonic() < until:
        t = time.monotonic()
        status, _ = svc.request("GET", target, timeout=30)
        out.append((time.monotonic() - t) * 1000)
        if status != 200:
            raise RuntimeError(f"{target} answered {status}")
        time.sleep(0.005)


def main():
    svc = Service(sys.argv[1])
    try:
        seed(svc.home)
        server = hung_terminal(svc.home, CHATS[0])
        svc.start()
        svc.request("GET", "/v1/sessions")  # the first list walks; the figure is about waiting sends

        results = []

        def send(chat):
            t = time.monotonic()
            status, body = svc.request("POST", f"/v1/sessions/claude/{chat}/prompt",
                                       json.dumps({"text": "hello"}), timeout=120)
            results.append((chat, status, body, time.monotonic() - t))

        senders = []
        for chat in [CHATS[0], CHATS[1], CHATS[0], CHATS[2]]:
            th = threading.Thread(target=send, args=(chat,))
            th.start()
            senders.append(th)
            time.sleep(0.05)
        until = time.monotonic() + 15
        health, listing = [], []
        readers = [threading.Thread(target=timed, args=(svc, "/v1/health", until, health)),
                   threading.Thread(target=timed, args=(svc, "/v1/sessions", until, listing))]
        for th in readers:
            th.start()
        for th in readers:
            th.join()
        for th in senders:
            th.join()
        server.close()
        waited = sorted(round(r[3], 1) for r in results)
        statuses = sorted(r[1] for r in results)
        print(f"sends: statuses {statuses}, waited {waited} s")
        for name, values in (("GET /v1/health", health), ("GET /v1/sessions", listing)):
            p50, p99 = percentile(values, 50), percentile(values, 99)
            verdict = "ok" if p99 <= TARGET_MS else "OVER"
            print(f"{name} while sends wait: p50 {p50:.1f} ms, p99 {p99:.1f} ms over {len(values)} requests "
                  f"(target p99 <= {TARGET_MS} ms) {verdict}")
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
