"""Setup figures as ratios, measured side by side in one run:
  - `tarnwick setup-status --json` (a stand-in tailscale, no agent programs) against a `curl -s` of
    GET /v1/health run beside it, with the service up and with it down: p50 at most 2x;
  - `tarnwick install-service` with a stand-in systemctl against writing the unit with `cp` and
    running the same systemctl calls by hand: p50 at most 1.3x, its peak RSS under 20 MB.
Usage: setup_commands.py <tarnwick> [runs]
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

TAILSCALE = """#!/bin/sh
cat <<'JSON'
{"BackendState":"Running","Self":{"DNSName":"mac.tail1.ts.net.","HostName":"mac"}}
JSON
"""
SYSTEMCTL = """#!/bin/sh
for word in "$@"; do [ "$word" = is-active ] && exit 3; done
exit 0
"""
UNIT = "dev.mirrow.daemon.service"


def timed(argv, env, check=True):
    """Wall seconds and peak RSS (bytes) of one run; fails on a non-zero status when `check`."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} {argv[1:]} failed: {proc.stderr.read().decode()[-500:]}")
    return seconds, usage.ru_maxrss * 1024


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def side_by_side(runs, first, second):
    a, b = [], []
    for _ in range(runs):
        a.append(first())
        b.append(second())
    return statistics.median(a), statistics.median(b)


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    failures = 0
    with Service(binary) as service:
        home = service.home
        os.makedirs(os.path.join(home, "bin"))
        script(os.path.join(home, "bin", "tailscale"), TAILSCALE)
        script(os.path.join(home, "bin", "systemctl"), SYSTEMCTL)
        env = {"HOME": home, "PATH": os.path.join(home, "bin") + ":/usr/bin:/bin",
               "TARNWICK_APPLICATIONS": os.path.join(home, "Applications"),
               "TARNWICK_POLKIT_ACTIONS": os.path.join(home, "actions"),
               "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
        os.makedirs(env["TARNWICK_POLKIT_ACTIONS"])
        curl = ["curl", "-s", "-o", "/dev/null", "-H", f"Authorization: Bearer {service.token}",
                f"http://127.0.0.1:{service.port}/v1/health"]
        status = [binary, "setup-status", "--json"]

        for state in ("up", "down"):
            if state == "down":
                service.proc.terminate()
                service.proc.wait(10)
            # Down, curl exits 7 on the refused connection; the time is what counts.
            probe = lambda: timed(curl, env, check=False)[0]  # noqa: E731
            ours, theirs = side_by_side(runs, lambda: timed(status, env)[0], probe)
            ratio = ours / theirs
            ok = ratio <= 2
            failures += not ok
            print(f"setup-status --json, service {state}: p50 {ours * 1000:.1f} ms, curl {theirs * 1000:.1f} ms, "
                  f"ratio {ratio:.2f} (allowed 2) {'ok' if ok else 'TOO SLOW'}")

        program = os.path.join(home, ".local", "bin", "tarnwick")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(binary, program)
        unit = os.path.join(home, ".config", "systemd", "user", UNIT)
        os.makedirs(os.path.dirname(unit), exist_ok=True)
        template = os.path.join(home, "unit.template")
        systemctl = os.path.join(home, "bin", "systemctl")
        by_hand = ["sh", "-c",
                   f"cp '{template}' '{unit}' && '{systemctl}' --user is-active --quiet {UNIT}; "
                   f"'{systemctl}' --user daemon-reload && '{systemctl}' --user enable --now {UNIT}"]
        timed([program, "install-service"], env)
        shutil.copy2(unit, template)
        peak = 0

        def install():
            nonlocal peak
            seconds, rss = timed([program, "install-service"], env)
            peak = max(peak, rss)
            return seconds

        ours, theirs = side_by_side(runs, install, lambda: timed(by_hand, env)[0])
        ratio = ours / theirs
        ok = ratio <= 1.3
        failures += not ok
        print(f"install-service: p50 {ours * 1000:.1f} ms, cp and systemctl by hand {theirs * 1000:.1f} ms, "
              f"ratio {ratio:.2f} (allowed 1.3) {'ok' if ok else 'TOO SLOW'}")
        ok = peak < 20 * 1024 * 1024
        failures += not ok
        print(f"install-service peak RSS: {peak / 1024 / 1024:.1f} MB (allowed under 20) {'ok' if ok else 'TOO BIG'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
