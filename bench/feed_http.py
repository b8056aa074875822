#!/usr/bin/env python3
"""One chat's feed through the real service: GET /v1/sessions/claude/<id> on `tarnwick serve` over
generated Claude Code transcripts. Prints:

- the first page of a 500 MB transcript with a prompt every few records, beside `tail -c 4194304`
  of the same file, and the service's memory growth;
- the first page of a transcript whose last 128 MiB hold one prompt (the widest window), beside
  `tail -c 134217728`, and the memory growth;
- a poll after 1 KB was appended, with the bytes the service read for it (rchar of /proc/<pid>/io);
- twelve open chats of 100 MB with 8 MB inline images: the service's memory above idle.

Usage: feed_http.py <tarnwick binary> <work folder> [pages|chats]   (both parts when none is named)
"""
import base64
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

binary, work = sys.argv[1:3]
parts = sys.argv[3:] or ["pages", "chats"]
tempfile.tempdir = work  # the homes of the services below go there too
MiB = 1 << 20
rng = random.Random(11)
words = ("the build fails because the parser reads a trailing comma where the grammar allows none "
         "so we change the reader and add a test that covers lists objects and nested values").split()


def prose(n):
    return " ".join(rng.choice(words) for _ in range(n))


def line(record):
    return (json.dumps(record, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


BASE = {"sessionId": "s", "cwd": "/home/dev/app", "timestamp": "2026-03-01T10:00:00.000Z"}


def prompt(i, image=None):
    content = prose(30) + " #%d" % i
    if image:
        content = [{"type": "text", "text": content},
                   {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": image}}]
    return line(dict(BASE, type="user", uuid="u%d" % i, message={"role": "user", "content": content}))


def work_records(i):
    """One turn of an agent at work (no prompt): a reply, an edit, a command and its output, the
    closing reply and the turn's end, as Claude Code writes them."""
    out = [
        dict(BASE, type="assistant", uuid="a%d" % i, message={"id": "m%d" % i, "role": "assistant", "content": [
            {"type": "text", "text": prose(120)}]}),
        dict(BASE, type="assistant", uuid="b%d" % i, message={
            "id": "n%d" % i, "role": "assistant", "stop_reason": "tool_use", "content": [
                {"type": "tool_use", "id": "toolu_e%d" % i, "name": "Edit", "input": {
                    "file_path": "/home/dev/app/src/parser%d.ts" % (i % 50),
                    "old_string": "\n".join(prose(12) for _ in range(20)),
                    "new_string": "\n".join(prose(12) for _ in range(24))}}]}),
        dict(BASE, type="user", uuid="e%d" % i, message={"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_e%d" % i, "content": "The file was updated."}]}),
        dict(BASE, type="assistant", uuid="c%d" % i, message={
            "id": "o%d" % i, "role": "assistant", "stop_reason": "tool_use", "content": [
                {"type": "tool_use", "id": "toolu_b%d" % i, "name": "Bash",
                 "input": {"command": "npm test -- --run parser%d" % i, "description": "tests"}}]}),
        dict(BASE, type="user", uuid="d%d" % i, message={"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_b%d" % i, "content": "\n".join(
                prose(14) for _ in range(60))}]}),
        dict(BASE, type="assistant", uuid="f%d" % i, message={
            "id": "p%d" % i, "role": "assistant", "stop_reason": "end_turn", "content": [
                {"type": "thinking", "thinking": prose(80)}, {"type": "text", "text": prose(30)}]}),
        dict(BASE, type="system", subtype="turn_duration", uuid="g%d" % i, durationMs=61000),
    ]
    return b"".join(line(r) for r in out)


# A pool of distinct blocks written in turn, so that gigabytes take seconds to write.
WORK = [work_records(i) for i in range(64)]
PROMPTS = [prompt(i) for i in range(64)]


def write_dense(path, size):
    """A prompt before every block of work: about one prompt in every 17 KB."""
    with open(path, "wb") as f:
        written, i = 0, 0
        while written < size:
            chunk = b"".join(PROMPTS[(i + k) % 64] + WORK[(i + k) % 64] for k in range(64))
            f.write(chunk)
            written += len(chunk)
            i += 1


def write_work(f, size):
    written, i = 0, 0
    while written < size:
        block = WORK[i % 64]
        f.write(block)
        written += len(block)
        i += 1


def write_sparse(path):
    """A prompt, 40 MB of work, a prompt and 130 MiB of work: the last 128 MiB hold one prompt."""
    with open(path, "wb") as f:
        f.write(PROMPTS[0])
        write_work(f, 40 * MiB)
        f.write(PROMPTS[1])
        write_work(f, 130 * MiB)


def write_images(path, size, image):
    """Work with a prompt every 100 KB, and every 10 MB a prompt that carries an 8 MB image."""
    with open(path, "wb") as f:
        written, i = 0, 0
        while written < size:
            if i % 100 == 99:
                block = prompt(i, image)
            else:
                block = PROMPTS[i % 64] + WORK[i % 64] + WORK[(i + 1) % 64] + WORK[(i + 2) % 64] + WORK[(i + 5) % 64]
            f.write(block)
            written += len(block)
            i += 1


def proc_value(svc, name, key):
    with open(f"/proc/{svc.proc.pid}/{name}") as f:
        for row in f:
            if row.startswith(key):
                return int(row.split()[1])
    raise RuntimeError(f"no {key}")


def rss_mib(svc):
    return proc_value(svc, "status", "VmRSS:") / 1024


def best_of(command, runs=5):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
        times.append((time.monotonic() - start) * 1000)
    return min(times)


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def feed(svc, chat, query=""):
    """(milliseconds, bytes read by the service, body)"""
    before = proc_value(svc, "io", "rchar:")
    start = time.monotonic()
    status, body = svc.request("GET", f"/v1/sessions/claude/{chat}{query}")
    ms = (time.monotonic() - start) * 1000
    if status != 200:
        raise RuntimeError(f"GET feed answered {status}: {body[:200]!r}")
    return ms, proc_value(svc, "io", "rchar:") - before, json.loads(body)


def chat_file(svc, chat):
    folder = os.path.join(svc.home, ".claude", "projects", "-home-dev-app")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, chat + ".jsonl")


DENSE = "f00d0000-0000-4000-8000-000000000001"
SPARSE = "f00d0000-0000-4000-8000-000000000002"



def pages():
    """One 500 MB chat, one chat whose last 128 MiB hold one prompt, and polls."""
    svc = Service(binary)
    try:
        dense, sparse = chat_file(svc, DENSE), chat_file(svc, SPARSE)
        write_dense(dense, 500 * 1000 * 1000)
        write_sparse(sparse)
        svc.start()
        svc.request("GET", "/v1/health")
        warm(dense)
        warm(sparse)

        idle = rss_mib(svc)
        tail4 = best_of(["tail", "-c", "4194304", dense])
        ms, read, page = feed(svc, DENSE)
        grown = rss_mib(svc) - idle
        print(f"first page, 500 MB transcript with dense prompts: {ms:.1f} ms "
              f"({ms / tail4:.1f}x tail -c 4194304 at {tail4:.1f} ms), {len(page['entries'])} lines, "
              f"{read / MiB:.1f} MiB read, RSS +{grown:.1f} MiB")
        size = os.path.getsize(dense)
        again = [feed(svc, DENSE, f"?before={size}")[0] for _ in range(5)]
        print(f"  the same page read again in windows (before=size): median {statistics.median(again):.1f} ms")

        idle = rss_mib(svc)
        tail128 = best_of(["tail", "-c", "134217728", sparse], runs=3)
        ms, read, page = feed(svc, SPARSE)
        grown = rss_mib(svc) - idle
        print(f"first page, one prompt in the last 128 MiB: {ms:.1f} ms beside tail -c 134217728 at {tail128:.1f} ms "
              f"({ms / tail128:.1f}x), {len(page['entries'])} lines, {read / MiB:.1f} MiB read, RSS +{grown:.1f} MiB")

        polls = []
        for i in range(7):
            with open(dense, "ab") as f:
                record = line(dict(BASE, type="assistant", uuid="z%d" % i, message={
                    "id": "z%d" % i, "role": "assistant", "content": [{"type": "text", "text": ""}]}))
                record = line(dict(BASE, type="assistant", uuid="z%d" % i, message={
                    "id": "z%d" % i, "role": "assistant", "content": [{"type": "text", "text": "x" * (1024 - len(record))}]}))
                f.write(record)
            polls.append(feed(svc, DENSE))
        times = sorted(p[0] for p in polls)
        reads = sorted(p[1] for p in polls)
        print(f"poll after a 1 KB append: median {statistics.median(times):.2f} ms, max {times[-1]:.2f} ms; "
              f"read per poll: median {statistics.median(reads) / 1024:.0f} KiB, max {reads[-1] / 1024:.0f} KiB")
        print(f"service peak RSS {proc_value(svc, 'status', 'VmHWM:') / 1024:.1f} MiB")
    finally:
        svc.stop()



def chats():
    """Twelve open chats of 100 MB with 8 MB inline images."""
    svc = Service(binary)
    try:
        image = base64.b64encode(os.urandom(6 * 1000 * 1000)).decode()
        chats = ["f00d0000-0000-4000-8000-0000000001%02d" % k for k in range(12)]
        first = chat_file(svc, chats[0])
        write_images(first, 100 * 1000 * 1000, image)
        for chat in chats[1:]:
            shutil.copyfile(first, chat_file(svc, chat))
        svc.start()
        svc.request("GET", "/v1/health")
        for chat in chats:
            warm(chat_file(svc, chat))
        idle = rss_mib(svc)
        idle_peak = proc_value(svc, "status", "VmHWM:") / 1024
        times = [feed(svc, chat)[0] for chat in chats]
        for chat in chats:  # each polled again from what was kept
            feed(svc, chat)
        grown = rss_mib(svc) - idle
        peak = proc_value(svc, "status", "VmHWM:") / 1024 - idle_peak
        print(f"12 open chats of 100 MB with 8 MB images: RSS +{grown:.1f} MiB above idle ({idle:.1f} MiB), "
              f"peak +{peak:.1f} MiB; first pages median {statistics.median(times):.0f} ms, max {max(times):.0f} ms")
    finally:
        svc.stop()


if "pages" in parts:
    pages()
if "chats" in parts:
    chats()
