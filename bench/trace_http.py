#!/usr/bin/env python3
"""Command traces through the real service: GET /v1/sessions/codex/{id}/steps/{offset}/0 for a call at
the start of a generated Codex transcript of about 500 MB (every record after the call is read).

Prints the uncached and the cached trace beside `cat file >/dev/null`, the latency of another route
polled while the scan runs (p50, p99, max; against the same route without a scan) to show the chat
service stays free meanwhile, and how soon the service's reads stop when the client hangs up in the
middle of a scan (rchar of /proc/<pid>/io).

Usage: trace_http.py <tarnwick binary> [size in MiB]
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

binary = sys.argv[1]
size = int(sys.argv[2] if len(sys.argv) > 2 else 500) * 2**20
CHAT = "0191a1b2-c3d4-7e5f-8a9b-00000000000a"
# The route polled while a trace is scanned: the chat's own feed, the phone's busiest route.
PROBE = f"/v1/sessions/codex/{CHAT}"


def line(record):
    return json.dumps(record, separators=(",", ":")) + "\n"


def response_item(payload, i):
    return {"timestamp": "2026-12-01T10:%02d:%02d.000Z" % (i // 60 % 60, i % 60), "type": "response_item",
            "payload": payload}


def block(start):
    """About 4 MiB of the records a Codex chat is made of: prompts, replies, reasoning, shell calls
    and their output, patches and token counts."""
    words = ("the build fails because the parser reads a trailing comma where the grammar allows none "
             "so we change the reader and add a test that covers lists objects and nested values").split()
    out = []
    length = 0
    i = start
    while length < 4 * 2**20:
        prose = " ".join(words[(i + k) % len(words)] for k in range(40))
        kind = i % 6
        if kind == 0:
            rec = response_item({"type": "message", "role": "user",
                                 "content": [{"type": "input_text", "text": prose}]}, i)
        elif kind == 1:
            rec = response_item({"type": "function_call", "name": "exec_command", "call_id": "call_%d" % i,
                                 "arguments": json.dumps({"cmd": "rg -n parser src/ | head -%d" % (i % 90)})}, i)
        elif kind == 2:
            rec = response_item({"type": "function_call_output", "call_id": "call_%d" % (i - 1),
                                 "output": "Chunk ID: %x\nWall time: 0.2 seconds\nProcess exited with code 0\n"
                                           "Output:\n" % i + "\n".join([prose] * 60)}, i)
        elif kind == 3:
            rec = response_item({"type": "custom_tool_call", "name": "apply_patch", "call_id": "call_%d" % i,
                                 "input": "*** Begin Patch\n*** Update File: src/a.rs\n@@\n" +
                                          "\n".join(("-" if k % 2 else "+") + prose for k in range(30)) +
                                          "\n*** End Patch"}, i)
        elif kind == 4:
            rec = response_item({"type": "reasoning", "summary": [{"type": "summary_text", "text": prose}],
                                 "encrypted_content": "gAAAA" + "x" * 3000}, i)
        else:
            rec = {"timestamp": "2026-12-01T10:00:00.000Z", "type": "event_msg",
                   "payload": {"type": "token_count", "info": {"total_token_usage": {"input_tokens": i}}}}
        text = line(rec)
        out.append(text)
        length += len(text)
        i += 1
    return "".join(out), i


def write_transcript(home):
    folder = os.path.join(home, ".codex", "sessions", "2026", "12", "01")
    os.makedirs(folder)
    path = os.path.join(folder, f"rollout-2026-12-01T10-00-00-{CHAT}.jsonl")
    with open(path, "w") as f:
        f.write(line({"timestamp": "2026-12-01T10:00:00.000Z", "type": "session_meta",
                      "payload": {"id": CHAT, "cwd": "/w/api", "originator": "codex_cli_rs"}}))
        f.write(line(response_item({"type": "message", "role": "user",
                                    "content": [{"type": "input_text", "text": "start the dev server"}]}, 0)))
        # A build that finished, then a dev server that runs on (its trace is never kept).
        finished = f.tell()
        f.write(line(response_item({"type": "function_call", "name": "exec_command", "call_id": "call_build",
                                    "arguments": json.dumps({"cmd": "npm run build"})}, 0)))
        f.write(line(response_item({"type": "function_call_output", "call_id": "call_build",
                                    "output": "Chunk ID: 1\nWall time: 9.0 seconds\nProcess exited with code 0"
                                              "\nOutput:\nbuilt in 9s\n"}, 0)))
        running = f.tell()
        f.write(line(response_item({"type": "function_call", "name": "exec_command", "call_id": "call_dev",
                                    "arguments": json.dumps({"cmd": "npm run dev"})}, 0)))
        f.write(line(response_item({"type": "function_call_output", "call_id": "call_dev",
                                    "output": "Chunk ID: 2\nWall time: 1.0 seconds\nProcess running with session ID 7"
                                              "\nOutput:\nready on :3000\n"}, 0)))
        written = f.tell()
        i = 1
        blocks = [block(i)[0], block(10_000)[0]]
        k = 0
        while written < size:
            f.write(blocks[k % 2])
            written += len(blocks[k % 2])
            k += 1
    return path, finished, running


def rchar(svc):
    with open(f"/proc/{svc.proc.pid}/io") as f:
        for entry in f:
            if entry.startswith("rchar:"):
                return int(entry.split()[1])
    raise RuntimeError("no rchar")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def poll(svc, stop, out):
    while not stop.is_set():
        start = time.monotonic()
        status, _ = svc.request("GET", PROBE)
        out.append(((time.monotonic() - start) * 1000, status))


def summary(samples):
    ms = [m for m, _ in samples]
    bad = sum(1 for _, s in samples if s != 200)
    return (f"{len(ms)} requests, p50 {percentile(ms, 50):.1f} ms, p99 {percentile(ms, 99):.1f} ms, "
            f"max {max(ms):.1f} ms" + (f", {bad} not 200" if bad else ""))


def timed_trace(svc, target):
    start = time.monotonic()
    status, body = svc.request("GET", target, timeout=600)
    return status, body, time.monotonic() - start


with Service(binary) as svc:
    path, finished, running = write_transcript(svc.home)
    mib = os.path.getsize(path) / 2**20
    target = f"/v1/sessions/codex/{CHAT}/steps/{finished}/0"
    runs_on = f"/v1/sessions/codex/{CHAT}/steps/{running}/0"
    for _ in range(2):  # the second read is from the page cache
        start = time.monotonic()
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        cat_s = time.monotonic() - start
    print(f"transcript: {mib:.0f} MiB, calls at bytes {finished} and {running}")
    print(f"cat file >/dev/null: {cat_s * 1000:.0f} ms ({mib / cat_s:.0f} MiB/s)")

    svc.request("GET", PROBE)
    quiet = []
    stop = threading.Event()
    poller = threading.Thread(target=poll, args=(svc, stop, quiet))
    poller.start()
    time.sleep(2)
    stop.set()
    poller.join()
    print(f"GET {PROBE} without a scan: {summary(quiet)}")

    def traced(name, url, probe=False):
        samples = []
        stop = threading.Event()
        poller = threading.Thread(target=poll, args=(svc, stop, samples))
        if probe:
            poller.start()
        status, body, seconds = timed_trace(svc, url)
        if probe:
            stop.set()
            poller.join()
        if status != 200:
            print(f"{name}: answered {status}: {body[:200]!r}")
            sys.exit(1)
        trace = json.loads(body)
        rate = f" ({mib / seconds:.0f} MiB/s, {seconds / cat_s:.1f}x cat)" if probe else ""
        print(f"{name}: {seconds * 1000:.1f} ms{rate}; running={trace['running']}, limited={trace['limited']}")
        if probe:
            print(f"GET {PROBE} during that scan: {summary(samples)}")

    traced("uncached trace of the finished call", target, probe=True)
    traced("cached trace of the finished call", target)
    traced("trace of the call still running (read every time)", runs_on, probe=True)

    # A client that hangs up in the middle of a scan.
    def cpu():
        with open(f"/proc/{svc.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    s = socket.create_connection(("127.0.0.1", svc.port))
    before = rchar(svc)
    s.sendall((f"GET {runs_on} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {svc.token}\r\n\r\n").encode())
    while rchar(svc) - before < size // 4:
        time.sleep(0.0005)
    s.close()
    hung_up = time.monotonic()
    at_hang_up, cpu_at_hang_up = rchar(svc), cpu()
    last, last_change = at_hang_up, hung_up
    while time.monotonic() - last_change < 0.5:
        now = rchar(svc)
        if now != last:
            last, last_change = now, time.monotonic()
        time.sleep(0.0002)
    print(f"client hung up after {(at_hang_up - before) / 2**20:.0f} MiB read: reads stopped within "
          f"{(last_change - hung_up) * 1000:.1f} ms, {(last - at_hang_up) / 2**20:.1f} MiB read after the hang-up, "
          f"{(cpu() - cpu_at_hang_up) * 1000:.0f} ms of service CPU time after it")
