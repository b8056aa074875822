#!/usr/bin/env python3
"""Writes a mixed Claude Code and Codex transcript of about the given size: prompts, replies, tool
calls with their inputs, command output, patches, token counts and a few inline images, one JSON
object per line as the agents write them."""
import base64
import json
import random
import sys

path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ("the build fails because the parser reads a trailing comma where the grammar allows none "
         "so we change the reader and add a test that covers lists objects and nested values").split()


def prose(n):
    return " ".join(rng.choice(words) for _ in range(n))


def ts(i):
    return "2026-03-%02dT%02d:%02d:%02d.%03dZ" % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60, i % 1000)


image = base64.b64encode(bytes(rng.getrandbits(8) for _ in range(60_000))).decode()


def claude(i):
    kind = i % 6
    base = {"parentUuid": "p-%d" % i, "uuid": "u-%d" % i, "sessionId": "s", "cwd": "/home/dev/app",
            "timestamp": ts(i)}
    if kind == 0:
        content = prose(40)
        if i % 97 == 0:
            content = [{"type": "text", "text": prose(10)},
                       {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": image}}]
        return dict(base, type="user", message={"role": "user", "content": content})
    if kind == 1:
        return dict(base, type="assistant", message={"id": "m%d" % i, "role": "assistant", "content": [
            {"type": "text", "text": prose(120)}]})
    if kind == 2:
        return dict(base, type="assistant", message={"id": "m%d" % i, "role": "assistant", "content": [
            {"type": "tool_use", "id": "toolu_%d" % i, "name": "Edit", "input": {
                "file_path": "/home/dev/app/src/parser%d.ts" % (i % 50),
                "old_string": "\n".join(prose(12) for _ in range(20)),
                "new_string": "\n".join(prose(12) for _ in range(24))}}]})
    if kind == 3:
        return dict(base, type="assistant", message={"id": "m%d" % i, "role": "assistant", "content": [
            {"type": "tool_use", "id": "toolu_%d" % i, "name": "Bash",
             "input": {"command": "npm test -- --run parser%d" % i, "description": ""}}]})
    if kind == 4:
        return dict(base, type="user", message={"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_%d" % (i - 1), "is_error": i % 20 == 4,
             "content": "\n".join(prose(14) for _ in range(60))}]})
    return dict(base, type="assistant", message={"id": "m%d" % i, "role": "assistant", "content": [
        {"type": "thinking", "thinking": prose(80)}, {"type": "text", "text": prose(30)}]})


def codex(i):
    kind = i % 5
    if kind == 0:
        payload = {"type": "message", "role": "user", "content": [{"type": "input_text", "text": prose(40)}]}
    elif kind == 1:
        payload = {"type": "function_call", "name": "exec_command", "call_id": "call_%d" % i,
                   "arguments": json.dumps({"cmd": "rg -n parser src/ | head -%d" % (i % 90), "workdir": "/w"})}
    elif kind == 2:
        payload = {"type": "function_call_output", "call_id": "call_%d" % (i - 1),
                   "output": "Process exited with code 0\nOutput:\n" + "\n".join(prose(12) for _ in range(80))}
    elif kind == 3:
        patch = "*** Begin Patch\n*** Update File: src/a%d.rs\n@@\n" % i + "\n".join(
            ("-" if j % 2 else "+") + prose(10) for j in range(40)) + "\n*** End Patch"
        payload = {"type": "custom_tool_call", "name": "apply_patch", "call_id": "call_%d" % i, "input": patch}
    else:
        payload = {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": prose(150)}]}
    record = {"timestamp": ts(i), "type": "response_item", "payload": payload}
    if i % 11 == 0:
        record = {"timestamp": ts(i), "type": "event_msg", "payload": {"type": "token_count", "info": {
            "total_token_usage": {"input_tokens": i, "output_tokens": i // 3}}}}
    return record


written = 0
i = 0
with open(path, "w") as out:
    while written < size:
        chunk = []
        for _ in range(200):
            record = claude(i) if (i // 50) % 2 == 0 else codex(i)
            chunk.append(json.dumps(record, separators=(",", ":"), ensure_ascii=False))
            i += 1
        text = "\n".join(chunk) + "\n"
        out.write(text)
        written += len(text.encode())
