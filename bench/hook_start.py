"""Start-up of the two commands Claude Code runs most, against /bin/true, with the service listening.

`tarnwick statusline claude` runs on every status-line refresh (a realistic input whose limits are
already recorded, so nothing is written, and no saved command of the developer's); `tarnwick hook
claude stop` on every agent event, here with the developer away (no display, so the idle time is
unknown), so each call posts its notice to the real service. Every executable given gets a service of
its own in a temporary HOME; the calls of all of them and /bin/true are interleaved, in a shuffled
order each round, so a change in the machine's load falls on all alike. Each call is timed alone
(spawn to exit); the medians and their ratios to /bin/true are printed. Beside them, the service's own
share of a posting hook: the same notice posted straight to it from here (it answers once the item
is on disk, so on a busy disk this is mostly the sync).

Usage: hook_start.py N tarnwick [tarnwick ...]
"""
import json
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

TRUE = "/bin/true"


def status_input(home):
    resets = int(time.time()) + 3600
    session = "5b0d3a52-3f7e-4d0a-9a51-0c2f8b1e7d11"
    return json.dumps({
        "session_id": session,
        "transcript_path": f"{home}/.claude/projects/-home-dev-app/{session}.jsonl",
        "cwd": "/home/dev/app", "model": {"id": "claude-opus-4", "display_name": "Opus"},
        "workspace": {"current_dir": "/home/dev/app", "project_dir": "/home/dev/app"},
        "version": "2.1.328", "output_style": {"name": "default"},
        "cost": {"total_cost_usd": 1.25, "total_duration_ms": 600000, "total_api_duration_ms": 120000,
                 "total_lines_added": 120, "total_lines_removed": 30},
        "exceeds_200k_tokens": False,
        "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": resets},
                        "seven_day": {"used_percentage": 17, "resets_at": resets + 400000}}})


# What the hook posts for STOP.
NOTICE = json.dumps({"detail": "Done", "from": {"agent": "claude", "name": "Claude Code", "project": "app",
                                                "session": "5b0d3a52-3f7e-4d0a-9a51-0c2f8b1e7d11"},
                     "title": "Claude finished"}, sort_keys=True, separators=(",", ":"))
STOP = json.dumps({"cwd": "/home/dev/app", "session_id": "5b0d3a52-3f7e-4d0a-9a51-0c2f8b1e7d11",
                   "last_assistant_message": "Done"})


class Program:
    """One executable with its own listening service and the input files of its two commands."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.service = Service(self.binary)
        self.service.start()
        home = self.service.home
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT",
                                 "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET", "DBUS_SESSION_BUS_ADDRESS")
                    and not k.startswith("TARNWICK_") and not k.startswith("XDG_")}
        self.env["HOME"] = home
        self.env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
        self.status_file = os.path.join(home, "statusline-input.json")
        with open(self.status_file, "w") as f:
            f.write(status_input(home))
        self.stop_file = os.path.join(home, "stop-input.json")
        with open(self.stop_file, "w") as f:
            f.write(STOP)
        # The first status line records the limits; the timed ones find them unchanged.
        run([self.binary, "statusline", "claude"], self.env, self.status_file)
        run([self.binary, "hook", "claude", "stop"], self.env, self.stop_file)
        status, body = self.service.request("GET", "/v1/items?limit=5")
        if status != 200 or b"Claude finished" not in body:
            raise RuntimeError(f"{binary}: the hook posted nothing to the service ({status})")

    def calls(self):
        """Each measured call by name: a function that runs it once and returns its nanoseconds."""
        return {"status line": lambda: run([self.binary, "statusline", "claude"], self.env, self.status_file),
                "hook call": lambda: run([self.binary, "hook", "claude", "stop"], self.env, self.stop_file),
                "its notice": self.post_notice}

    def post_notice(self):
        start = time.perf_counter_ns()
        status, _ = self.service.request("POST", "/v1/notify", NOTICE)
        took = time.perf_counter_ns() - start
        if status != 201:
            raise RuntimeError(f"{self.binary}: POST /v1/notify answered {status}")
        return took


def run(argv, env, stdin_path):
    """Spawn to exit of one call, in nanoseconds; its output goes nowhere."""
    stdin = os.open(stdin_path, os.O_RDONLY)
    null = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
    try:
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        os.waitpid(pid, 0)
        return time.perf_counter_ns() - start
    finally:
        os.close(stdin)
        os.close(null)


def main():
    n = int(sys.argv[1])
    programs = [Program(b) for b in sys.argv[2:]]
    try:
        env = dict(os.environ)
        calls = [("/bin/true", "", lambda: run([TRUE], env, os.devnull))]
        for p in programs:
            for name, call in p.calls().items():
                calls.append((p.binary, name, call))
        times = {(c[0], c[1]): [] for c in calls}
        order = random.Random(7317)
        load_before = os.getloadavg()
        for _ in range(n):
            order.shuffle(calls)
            for binary, name, call in calls:
                times[(binary, name)].append(call())
        load_after = os.getloadavg()
    finally:
        for p in programs:
            p.service.stop()

    base = statistics.median(times[("/bin/true", "")])
    print(f"calls each:     {n}, interleaved; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after "
          f"({os.cpu_count()} processors)")
    print(f"/bin/true:      median {base / 1e6:.3f} ms")
    for p in programs:
        print(p.binary)
        for name in ("status line", "hook call", "its notice"):
            t = times[(p.binary, name)]
            m = statistics.median(t)
            target = ", target at most 3" if name != "its notice" else ", the service's share"
            print(f"  {name + ':':14}median {m / 1e6:.3f} ms  (ratio {m / base:.1f}{target}), "
                  f"mean {statistics.fmean(t) / 1e6:.3f} ms")


if __name__ == "__main__":
    main()
