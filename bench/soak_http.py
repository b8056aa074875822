#!/usr/bin/env python3
"""A mixed soak of the real `tarnwick serve`, then a burst of large hostile requests; the service's
resident memory (VmRSS from /proc) sampled every few seconds throughout.

Phase 1, for the given number of seconds at about 15 requests a second, one connection each: asks
and their answers, notifies, the chat list, a chat's feed, a command's steps, image uploads (a new
id each), hiding and showing chats, and tasks added and removed. Prints RSS after the first 2
minutes (10 % of a run shorter than 20 minutes), at the end, the growth, and PASS when the end is
within 10 % of the first figure.

Phase 2: 50 large hostile requests (bodies near the body limit, image bombs and odd images to the
upload route, huge query strings and header blocks, answers near the limit). Prints RSS before,
right after and after 5 s idle, and PASS when the last is within 32 MB of the first.

Usage: soak_http.py <tarnwick binary> [seconds (default 1200)] [requests per second (default 15)]
"""
import base64
import json
import os
import random
import struct
import sys
import threading
import time
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service, exchange  # noqa: E402

MB = 1_000_000
rng = random.Random(40)
PROJECT = "/home/dev/shop"
SENDER = {"agent": "claude", "name": "Claude", "project": "shop"}


def png(width, height, rows=None, depth=8, colour=0):
    """A PNG; `rows` is the raw scan-line data (zeros when missing)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    if rows is None:
        rows = b"\0" * ((width + 1) * height)
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def prose(n):
    words = "the build fails because the parser reads a trailing comma where the grammar allows none".split()
    return " ".join(rng.choice(words) for _ in range(n))


def seed_chats(home, count=30, turns=80):
    """Claude Code transcripts under ~/.claude/projects; for each, the byte offsets of its command
    records (the steps route's key)."""
    folder = os.path.join(home, ".claude", "projects", "-home-dev-shop")
    os.makedirs(folder)
    chats = []
    for c in range(count):
        chat = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        offsets = []
        with open(os.path.join(folder, chat + ".jsonl"), "wb") as f:
            for i in range(turns):
                base = {"sessionId": chat, "cwd": "/home/dev/shop", "timestamp": "2026-03-01T10:%02d:%02d.000Z" %
                        (i // 60, i % 60)}
                records = [
                    dict(base, type="user", uuid="u%d" % i, message={"role": "user", "content": prose(20)}),
                    dict(base, type="assistant", uuid="b%d" % i, message={
                        "id": "m%d" % i, "role": "assistant", "stop_reason": "tool_use", "content": [
                            {"type": "tool_use", "id": "toolu_%d_%d" % (c, i), "name": "Bash",
                             "input": {"command": "npm test -- %d" % i, "description": "tests"}}]}),
                    dict(base, type="user", uuid="d%d" % i, message={"role": "user", "content": [
                        {"type": "tool_result", "tool_use_id": "toolu_%d_%d" % (c, i),
                         "content": "\n".join(prose(12) for _ in range(30))}]}),
                    dict(base, type="assistant", uuid="f%d" % i, message={
                        "id": "n%d" % i, "role": "assistant", "stop_reason": "end_turn",
                        "content": [{"type": "text", "text": prose(40)}]}),
                ]
                for k, r in enumerate(records):
                    if k == 1:
                        offsets.append(f.tell())
                    f.write((json.dumps(r, separators=(",", ":")) + "\n").encode())
        chats.append((chat, offsets))
    return chats


class Sampler:
    """VmRSS every `every` seconds in a thread: (seconds since start, bytes)."""

    def __init__(self, svc, every=3.0):
        self.svc, self.every = svc, every
        self.samples = []
        self.stopped = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            self.samples.append((time.monotonic() - self.start, self.svc.rss()))
            self.stopped.wait(self.every)

    def at(self, seconds):
        """The first sample at or after `seconds`."""
        for t, rss in self.samples:
            if t >= seconds:
                return rss
        return self.samples[-1][1]

    def stop(self):
        self.stopped.set()
        self.thread.join()


class Mix:
    def __init__(self, svc, chats):
        self.svc, self.chats = svc, chats
        self.open_asks = []
        self.hidden = set()
        self.waiters = []
        self.counts = {}
        self.errors = []
        # Photos as a phone sends them: noise that does not compress, from a few KB to near the limit.
        self.images = [base64.b64encode(png(side, side, os.urandom((side + 1) * side))).decode()
                       for side in (40, 120, 250, 400, 520, 640, 760, 820)]

    def call(self, name, method, target, body=None, expect=(200,)):
        status, answer = self.svc.request(method, target, None if body is None else json.dumps(body))
        self.counts[name] = self.counts.get(name, 0) + 1
        if status not in expect:
            self.errors.append((name, status, answer[:200]))
            return None
        return answer

    def ask(self):
        answer = self.call("ask", "POST", "/v1/ask", {"title": "Ship %s?" % prose(4), "detail": prose(30),
                                                     "options": ["Yes", "No"], "from": SENDER}, (200, 201))
        if answer:
            item = json.loads(answer)["id"]
            self.open_asks.append(item)
            # The asking agent waits for the answer, as `tarnwick ask` does.
            waiter = threading.Thread(target=self.wait, args=(item,), daemon=True)
            waiter.start()
            self.waiters.append(waiter)

    def wait(self, item):
        status, _ = self.svc.request("GET", "/v1/items/%s/wait?timeout=120" % item, timeout=180)
        self.counts["wait"] = self.counts.get("wait", 0) + 1
        if status != 200:
            self.errors.append(("wait", status, b""))

    def answer(self):
        if not self.open_asks:
            return self.ask()
        item = self.open_asks.pop(0)
        self.call("answer", "POST", "/v1/items/%s/answer" % item, {"answer": "Yes"})

    def notify(self):
        self.call("notify", "POST", "/v1/notify", {"title": "Build %s" % prose(3), "detail": prose(40),
                                                   "status": "info", "from": SENDER}, (200, 201))

    def items(self):
        self.call("items", "GET", "/v1/items?limit=50")

    def sessions(self):
        self.call("list", "GET", "/v1/sessions")

    def feed(self):
        chat, _ = rng.choice(self.chats)
        self.call("feed", "GET", "/v1/sessions/claude/%s" % chat)

    def steps(self):
        chat, offsets = rng.choice(self.chats)
        self.call("steps", "GET", "/v1/sessions/claude/%s/steps/%d/0" % (chat, rng.choice(offsets)))

    def upload(self):
        self.call("upload", "POST", "/v1/chat-images",
                  {"id": str(uuid.uuid4()), "mimeType": "image/png", "data": rng.choice(self.images)})

    def hide(self):
        chat, _ = rng.choice(self.chats)
        hidden = chat not in self.hidden
        self.call("hide", "POST", "/v1/sessions/hide", {"agent": "claude", "id": chat, "hidden": hidden})
        (self.hidden.add if hidden else self.hidden.discard)(chat)

    def task(self):
        text = "Task %s %d" % (prose(3), rng.getrandbits(32))
        answer = self.call("task", "POST", "/v1/tasks", {"project": PROJECT, "text": text}, (200, 201))
        if not answer:
            return
        board = json.loads(answer)
        found = [t["id"] for t in walk(board) if t.get("text") == text and "id" in t]
        if found:
            self.call("task", "POST", "/v1/tasks/%s/remove" % found[0], {})

    def step(self):
        rng.choice([self.ask, self.ask, self.answer, self.answer, self.notify, self.items, self.sessions,
                    self.sessions, self.feed, self.feed, self.steps, self.steps, self.upload, self.hide,
                    self.task])()


def walk(value):
    """Every JSON object inside `value`."""
    if isinstance(value, dict):
        yield value
        for v in value.values():
            yield from walk(v)
    elif isinstance(value, list):
        for v in value:
            yield from walk(v)


def raw(svc, data, timeout=30):
    """Bytes as they are on one connection; the status (0 when the service closed without one)."""
    answer = exchange(svc.port, data, timeout)
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0


def hostile(svc):
    """50 large requests that the service must refuse or bear; their statuses."""
    auth = "Authorization: Bearer %s\r\n" % svc.token
    limit = 1_048_576

    def post(target, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        head = "POST %s HTTP/1.1\r\nHost: x\r\n%sContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
            target, auth, len(data))
        return raw(svc, head.encode() + data)

    def upload(image):
        return post("/v1/chat-images", {"id": str(uuid.uuid4()), "mimeType": "image/png",
                                        "data": base64.b64encode(image).decode()})

    # Image bombs: a few hundred KB of deflated zeros that claim tens of millions of pixels.
    bomb = png(7_900, 7_900)
    wide = png(16_000, 4_000)
    over = png(20_000, 20_000, b"\0" * 1000)
    noise = png(400, 400, bytes(rng.getrandbits(8) for _ in range(401 * 400)))
    truncated = bomb[: len(bomb) // 2]
    cases = [
        lambda: upload(bomb), lambda: upload(wide), lambda: upload(over), lambda: upload(noise),
        lambda: upload(truncated),
        lambda: upload(b"GIF89a" + struct.pack("<HH", 65535, 65535) + bytes(600_000)),
        lambda: post("/v1/chat-images", {"id": str(uuid.uuid4()), "mimeType": "image/png",
                                         "data": "A" * (limit - 200)}),
        lambda: post("/v1/ask", {"title": "T" * (limit - 200), "from": SENDER}),
        lambda: post("/v1/notify", {"title": "Log", "detail": "x" * (limit - 300), "from": SENDER}),
        lambda: post("/v1/items/%s/answer" % uuid.uuid4(), {"answer": "y" * (limit - 100)}),
        lambda: post("/v1/tasks", {"project": PROJECT, "text": "t" * (limit - 200)}),
        lambda: post("/v1/sessions/hide", b"[" * (limit - 10)),
        lambda: post("/v1/ask", b"{\"title\":\"" + "\u00e9".encode() * ((limit - 200) // 2) + b"\"}"),
        lambda: raw(svc, ("GET /v1/sessions?q=%s HTTP/1.1\r\nHost: x\r\n%s\r\n" % ("q" * 16_000, auth)).encode()),
        lambda: raw(svc, ("GET /v1/items?%s HTTP/1.1\r\nHost: x\r\n%s\r\n" % ("a=b&" * 4_000, auth)).encode()),
        lambda: raw(svc, ("GET /v1/health HTTP/1.1\r\nHost: x\r\n%s%s\r\n" %
                          (auth, "X-Pad: %s\r\n" % ("p" * 8_000) * 2)).encode()),
        lambda: raw(svc, ("POST /v1/notify HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n" %
                          (auth, limit + 1)).encode() + b"x" * 65536),
    ]
    statuses = []
    for i in range(50):
        statuses.append(cases[i % len(cases)]())
    return statuses


def mb(n):
    return "%.1f MB" % (n / MB)


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1200
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 15
    early = 120 if seconds >= 1200 else seconds / 10
    svc = Service(binary)
    chats = seed_chats(svc.home)
    with svc:
        sampler = Sampler(svc)
        mix = Mix(svc, chats)
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < seconds:
            mix.step()
            n += 1
            pause = start + n / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        while mix.open_asks:
            mix.answer()
        for waiter in mix.waiters:
            waiter.join(30)
        elapsed = time.monotonic() - start
        sampler.stop()
        first, end = sampler.at(early), sampler.samples[-1][1]
        growth = (end - first) / first * 100
        fds = len(os.listdir("/proc/%d/fd" % svc.proc.pid))
        print("soak: %.0f s, %d requests (%.1f/s), %d errors, %d open files at the end" %
              (elapsed, sum(mix.counts.values()), sum(mix.counts.values()) / elapsed, len(mix.errors), fds))
        print("  requests: " + ", ".join("%s %d" % kv for kv in sorted(mix.counts.items())))
        for e in mix.errors[:5]:
            print("  error:", e)
        print("  RSS at start %s, after %.0f s %s, at the end %s, growth %+.1f %%" %
              (mb(sampler.samples[0][1]), early, mb(first), mb(end), growth))
        print("  trace (s: MB): " + " ".join("%.0f:%.1f" % (t, r / MB) for t, r in
                                             sampler.samples[:: max(1, len(sampler.samples) // 12)]))
        print("  end within 10 %% of the figure after %.0f s: %s" % (early, "PASS" if growth <= 10 else "FAIL"))

        before = svc.rss()
        statuses = hostile(svc)
        after = svc.rss()
        time.sleep(5)
        idle = svc.rss()
        alive = svc.request("GET", "/v1/health")[0] == 200
        print("hostile: 50 large requests, statuses %s, service %s" %
              (" ".join("%d×%d" % (statuses.count(s), s) for s in sorted(set(statuses))),
               "answering" if alive else "NOT ANSWERING"))
        print("  RSS before %s, after %s, after 5 s idle %s (%+.1f MB)" %
              (mb(before), mb(after), mb(idle), (idle - before) / MB))
        print("  back within 32 MB of the start: %s" % ("PASS" if idle - before <= 32 * MB and alive else "FAIL"))


if __name__ == "__main__":
    main()
