"""Runs `tarnwick pair --code-only` the way a developer at a terminal does, and records what happened.

Scenarios: "answered" types the owner's password at polkit's prompt, "wrong" another one, "cancelled"
ends the prompt with an end of file, "no-terminal" runs the command with standard input and output that are no terminal. Writes a
JSON object with the exit status, everything the terminal showed and standard error.
"pair-text" and "pair-json" run `tarnwick pair` and `tarnwick pair --json` (Tailscale on the PATH),
answer the prompt, and then pair a phone with the code shown through POST /v1/pair, recording its
answer's status and body as "paired".
Usage: pty-pair.py <tarnwick> <scenario> <result file>
"""
import fcntl
import json
import os
import select
import subprocess
import sys
import termios
import time
import urllib.error
import urllib.request

LIMIT = 60


def on_terminal(argv, scenario):
    # The slave stays open here until the answer is typed, so that the agent's terminal settings can be
    # read: it prints its prompt before it turns echo off with a flush, and what was typed before that
    # flush is lost (the prompt then waits for ever).
    master, slave = os.openpty()

    def controlling_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             preexec_fn=controlling_terminal, close_fds=True)
    shown = b""
    answered = False
    prompted_at = None
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        if not answered and b"Password:" in shown:
            prompted_at = prompted_at or time.monotonic()
            echo_off = not termios.tcgetattr(slave)[3] & termios.ECHO
            if echo_off or time.monotonic() - prompted_at > 10:
                answered = True
                typed = {"answered": b"owner secret\n", "pair-text": b"owner secret\n", "pair-json": b"owner secret\n",
                         "wrong": b"not the secret\n"}.get(scenario, b"\x04")
                os.write(master, typed)
                os.close(slave)
                slave = None
        if child.poll() is not None and not ready:
            break
    if slave is not None:
        os.close(slave)
    try:
        status = child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        child.kill()
        status = child.wait()
    os.close(master)
    return status, shown.decode(errors="replace"), ""


def shown_code(scenario, shown):
    text = shown.replace("\r\n", "\n")
    if scenario == "pair-json":
        # The presentation's one line, wherever the agent's own output left the terminal.
        start = text.rindex('{"code"')
        return json.loads(text[start : text.index("}", start) + 1])["code"]
    return text[: text.index("\nOr type this code")].split("\n")[-1]


def pair_phone(code):
    with open(os.path.join(os.environ["HOME"], ".tarnwick", "config.json")) as f:
        port = json.load(f)["port"]
    body = json.dumps({"code": code, "name": "Test phone"}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/v1/pair" % port, data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=20) as answer:
            return {"status": answer.status, "body": answer.read().decode()}
    except urllib.error.HTTPError as refused:
        return {"status": refused.code, "body": refused.read().decode()}


def main():
    binary, scenario, result = sys.argv[1:4]
    argv = {"pair-text": [binary, "pair"], "pair-json": [binary, "pair", "--json"]}.get(
        scenario, [binary, "pair", "--code-only"])
    if scenario == "no-terminal":
        ran = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
        status, shown, err = ran.returncode, ran.stdout.decode(errors="replace"), ran.stderr.decode(errors="replace")
    else:
        status, shown, err = on_terminal(argv, scenario)
    outcome = {"status": status, "shown": shown, "err": err}
    if scenario.startswith("pair-") and status == 0:
        try:
            outcome["paired"] = pair_phone(shown_code(scenario, shown))
        except (ValueError, KeyError, OSError) as failure:
            outcome["paired"] = {"status": -1, "body": repr(failure)}
    with open(result, "w") as f:
        json.dump(outcome, f)


if __name__ == "__main__":
    main()
