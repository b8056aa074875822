"""Runs `tarnwick pair --code-only` the way a developer at a terminal does, and records what happened.

Scenarios: "answered" types the owner's password at polkit's prompt, "wrong" another one, "cancelled"
ends the prompt with an end of file, "no-terminal" runs the command with standard input and output that are no terminal. Writes a
JSON object with the exit status, everything the terminal showed and standard error.
Usage: pty-pair.py <tarnwick> <scenario> <result file>
"""
import json
import os
import pty
import select
import subprocess
import sys
import time

LIMIT = 60


def on_terminal(argv, scenario):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    shown = b""
    answered = False
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        if not answered and b"Password:" in shown:
            answered = True
            typed = {"answered": b"owner secret\n", "wrong": b"not the secret\n"}.get(scenario, b"\x04")
            os.write(fd, typed)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace"), ""


def main():
    binary, scenario, result = sys.argv[1:4]
    argv = [binary, "pair", "--code-only"]
    if scenario == "no-terminal":
        ran = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
        status, shown, err = ran.returncode, ran.stdout.decode(errors="replace"), ran.stderr.decode(errors="replace")
    else:
        status, shown, err = on_terminal(argv, scenario)
    with open(result, "w") as f:
        json.dump({"status": status, "shown": shown, "err": err}, f)


if __name__ == "__main__":
    main()
