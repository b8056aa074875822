#!/usr/bin/env python3
"""The command-line side of bench/hookup.sh: wall time medians and peak memory of the hookup commands
against the tools that do comparable work. Arguments: tarnwick, the folder of the agents' programs,
a work folder, the number of runs."""
import json
import os
import statistics
import subprocess
import sys
import time

tarnwick, agents, work, runs = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def environment(home, path):
    env = {k: v for k, v in os.environ.items() if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME")}
    env.update({"HOME": home, "PATH": path, "HTTPS_PROXY": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
                "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"})
    return env


def once(argv, env):
    """Wall seconds and peak resident kilobytes of one run."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv} failed with {child.returncode}")
    return time.monotonic() - start, usage.ru_maxrss


def median(argv, env):
    results = [once(argv, env) for _ in range(runs)]
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def check(label, ratio, allowed):
    print(f"{label}: {ratio:.2f} (allowed {allowed})" + ("" if ratio <= allowed else "  OVER"))


# The listing, with both programs connected through their own commands.
home = os.path.join(work, "listing")
os.makedirs(home)
with open(os.path.join(home, ".claude.json"), "w") as f:
    json.dump({"hasCompletedOnboarding": True, "numStartups": 1}, f)
env = environment(home, agents + ":/usr/bin:/bin")
for agent in ("claude", "codex"):
    once([tarnwick, "connect", agent, "--apply"], env)
listing, _ = median([tarnwick, "agents"], env)
claude = os.path.join(agents, "claude")
asked, _ = median(["/bin/sh", "-c", f"'{claude}' mcp get tarnwick; '{claude}' mcp get mirrow; true"], env)
print(f"agents: {listing * 1e3:.0f} ms; claude mcp get x2: {asked * 1e3:.0f} ms")
check("agents / two claude mcp get", listing / asked, 1.2)

# Planning over a big ~/.claude.json, read and rewritten by the program itself.
home = os.path.join(work, "big")
os.makedirs(home)
big = os.path.join(home, ".claude.json")
projects = {}
size = 0
while size < 20_000_000:
    key = f"/w/project-{len(projects)}"
    projects[key] = {"history": [{"display": "x" * 900, "pastedContents": {}}], "allowedTools": ["Bash(npm test)"]}
    size += 1000
with open(big, "w") as f:
    json.dump({"projects": projects, "mcpServers": {"other": {"command": "/usr/bin/other", "args": []}}}, f)
size = os.path.getsize(big)
env = environment(home, "/usr/bin:/bin")
plan, peak = median([tarnwick, "connect", "claude", "--plan", "--json"], env)
jq, _ = median(["/bin/sh", "-c", f"jq -S . '{big}' > '{big}.copy'"], env)
print(f"connect --plan over {size / 1e6:.1f} MB: {plan * 1e3:.0f} ms, peak {peak / 1024:.0f} MB; jq -S: {jq * 1e3:.0f} ms")
check("plan / jq -S", plan / jq, 2)
check("peak memory / file size", peak * 1024 / size, 5)
