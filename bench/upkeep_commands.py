#!/usr/bin/env python3
"""The commands of bench/upkeep.sh: wall time medians against the tools that do comparable work.
Arguments: tarnwick, the folder of the agents' programs, a work folder, the number of runs."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

built, agents, work, runs = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def environment(home, path):
    env = {k: v for k, v in os.environ.items()
           if k not in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "TARNWICK_DEV_SERVICE")}
    env.update({"HOME": home, "PATH": path, "HTTPS_PROXY": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
                "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"})
    return env


def median(argv, env, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        start = time.monotonic()
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        times.append(time.monotonic() - start)
        if done.returncode != 0:
            sys.exit(f"{argv} failed with {done.returncode}")
    return statistics.median(times)


def check(label, ratio, allowed):
    print(f"{label}: {ratio:.2f} (allowed {allowed})" + ("" if ratio <= allowed else "  OVER"))


def home_with_program(name):
    """A home with the program installed under ~/.local/bin, where migrate may act."""
    home = os.path.join(work, name)
    program = os.path.join(home, ".local", "bin", "tarnwick")
    os.makedirs(os.path.dirname(program))
    shutil.copy2(built, program)
    return home, program


# migrate with everything current, both agents connected through their own programs.
home, tarnwick = home_with_program("current")
with open(os.path.join(home, ".claude.json"), "w") as f:
    json.dump({"hasCompletedOnboarding": True, "numStartups": 1}, f)
env = environment(home, agents + ":/usr/bin:/bin")
for agent in ("claude", "codex"):
    subprocess.run([tarnwick, "connect", agent, "--apply"], env=env, check=True, stdout=subprocess.DEVNULL)
subprocess.run([tarnwick, "dazu-razovez", "on"], env=env, check=True, stdout=subprocess.DEVNULL)
said = subprocess.run([tarnwick, "migrate"], env=env, capture_output=True, text=True).stdout
if not said.startswith("Everything already points at"):
    sys.exit(f"migrate had work to do: {said}")
migrate = median([tarnwick, "migrate"], env)
listing = median([tarnwick, "agents"], env)
print(f"migrate: {migrate * 1e3:.0f} ms; agents: {listing * 1e3:.0f} ms")
check("migrate / agents", migrate / listing, 1.1)

# phone-approvals on beside a big ~/.claude.json (Claude Code hooked up in the file).
home, tarnwick = home_with_program("big")
big = os.path.join(home, ".claude.json")
projects = {}
size = 0
while size < 20_000_000:
    projects[f"/w/project-{len(projects)}"] = {"history": [{"display": "x" * 900, "pastedContents": {}}],
                                               "allowedTools": ["Bash(npm test)"]}
    size += 1000
with open(big, "w") as f:
    json.dump({"projects": projects, "mcpServers": {"tarnwick": {"command": tarnwick, "args": ["mcp"]}}}, f)
settings = os.path.join(home, ".claude", "settings.json")
env = environment(home, "/usr/bin:/bin")


def approvals_off():
    if os.path.exists(settings):
        os.remove(settings)


approvals = median([tarnwick, "phone-approvals", "on"], env, approvals_off)
jq = median(["/bin/sh", "-c", f"jq . '{big}' > /dev/null"], env)
print(f"phone-approvals on beside {os.path.getsize(big) / 1e6:.1f} MB: {approvals * 1e3:.0f} ms; "
      f"jq .: {jq * 1e3:.0f} ms")
check("phone-approvals on / jq .", approvals / jq, 1.5)

# dazu-razovez on over a 1 MB ~/.zshrc.
home, tarnwick = home_with_program("shell")
zshrc = os.path.join(home, ".zshrc")
original = "".join(f"alias a{i}='echo {i} {'x' * 40}'\n" for i in range(20000))[:1_000_000]
env = environment(home, "/usr/bin:/bin")


def fresh_zshrc():
    with open(zshrc, "w") as f:
        f.write(original)
    shutil.rmtree(os.path.join(home, ".tarnwick", "backups"), ignore_errors=True)


shell = median([tarnwick, "dazu-razovez", "on"], env, fresh_zshrc)
copies = median(["/bin/sh", "-c", f"cp '{zshrc}' '{zshrc}.backup' && cp '{zshrc}' '{zshrc}.new' && "
                 f"sync -f '{zshrc}.new'"], env)
print(f"dazu-razovez on over {len(original) / 1e6:.1f} MB: {shell * 1e3:.0f} ms; cp, cp and sync -f: "
      f"{copies * 1e3:.0f} ms")
check("dazu-razovez on / cp, cp, sync", shell / copies, 2)
