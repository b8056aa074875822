"""Whole answers for half-closing clients (bench/half_close.sh): each request on its own connection,
sent, then shutdown(SHUT_WR), then read to the end. A chat list with some chats to read, so the list
takes a moment as it does in use.

Usage: half_close.py <tarnwick binary> <requests per route>
"""
import json
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service, exchange  # noqa: E402

CHATS = 200


def seed(home):
    """Claude chats in one project folder, each a prompt and a reply."""
    folder = os.path.join(home, ".claude", "projects", "-work-bench")
    os.makedirs(folder)
    for i in range(CHATS):
        chat = str(uuid.uuid4())
        lines = [{"type": "user", "cwd": "/work/bench", "sessionId": chat, "timestamp": "2026-12-17T03:00:00Z",
                  "message": {"role": "user", "content": "question %d" % i}},
                 {"type": "assistant", "cwd": "/work/bench", "sessionId": chat, "timestamp": "2026-12-17T03:00:01Z",
                  "message": {"role": "assistant", "stop_reason": "end_turn",
                              "content": [{"type": "text", "text": "answer %d" % i}]}}]
        with open(os.path.join(folder, chat + ".jsonl"), "w") as f:
            f.write("".join(json.dumps(line) + "\n" for line in lines))


def half_closed(service, method, target, body=None):
    """Whether the whole answer arrived: a status line, and as many body bytes as it announced."""
    data = b"" if body is None else body.encode()
    head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
            f"Authorization: Bearer {service.token}\r\n")
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    try:
        answer = exchange(service.port, head.encode() + b"\r\n" + data, half_close=True)
    except OSError:
        return False
    if not answer.startswith(b"HTTP/1.1 2"):
        return False
    headers, _, rest = answer.partition(b"\r\n\r\n")
    for line in headers.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(rest) == int(value)
    return True


def main():
    binary, count = sys.argv[1], int(sys.argv[2])
    service = Service(binary)
    seed(service.home)
    with service:
        status, _ = service.request("GET", "/v1/sessions")
        assert status == 200, status
        routes = [("GET", "/v1/sessions", None), ("GET", "/v1/tasks", None),
                  ("POST", "/v1/tasks", lambda i: json.dumps({"project": "/work/bench", "text": "Task %d" % i}))]
        for method, target, body in routes:
            start = time.perf_counter()
            whole = sum(half_closed(service, method, target, body(i) if body else None) for i in range(count))
            seconds = time.perf_counter() - start
            print("%s %s: %d of %d answers whole (%.0f%%), %.1f s" %
                  (method, target, whole, count, 100.0 * whole / count, seconds))
        status, listed = service.request("GET", "/v1/tasks")
        stored = listed.count(b'"Task ')
        print("POST /v1/tasks: %d of %d tasks stored" % (stored, count))


if __name__ == "__main__":
    main()
