#!/usr/bin/python3
"""An agent's tool call of run_as_developer through the real `tarnwick mcp`, over its stdio.

Usage: mcp_run_client.py TARNWICK HOME COMMAND
Prints the tool call's reply line.
"""
import json
import os
import subprocess
import sys

tarnwick, home, command = sys.argv[1:4]
env = dict(os.environ, HOME=home)
p = subprocess.Popen([tarnwick, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)


def send(message):
    p.stdin.write(json.dumps(message) + "\n")
    p.stdin.flush()


send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"clientInfo": {"name": "claude-code"}}})
p.stdout.readline()
send({"jsonrpc": "2.0", "method": "notifications/initialized"})
send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
      "params": {"name": "run_as_developer",
                 "arguments": {"command": command, "why": "to check", "cwd": "~", "timeout_minutes": 2}}})
while True:
    line = p.stdout.readline()
    if not line:
        break
    if json.loads(line).get("id") == 2:
        print(line.strip())
        break
p.stdin.close()
p.wait(timeout=10)
