"""The phone's input through the real service on a virtual display, beside the same input without it.

Clicks: POST /v1/screen/input {"kind":"click"} at the screen's centre with a phone's key, timed from
the request's first byte to the fixture window's ButtonPress, against the reference program's clicks
through XTEST timed from its first request to the same press (in blocks of 100, alternating).
Typing: 4,000 characters (10 % CJK and emoji) in one request, timed to the fixture's 4,000th key
press, against `xdotool type --delay 0` of the same text timed from its start; GET /v1/health probed
meanwhile.
Usage: remote_input_http.py <tarnwick> <bench helper> <reference program> <display> <clicks> <typing rounds>
"""
import http.client
import json
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HealthProbe, Service  # noqa: E402


def micros():
    return time.monotonic_ns() // 1000


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


class Fixture:
    """The reference program's window, and its events as (kind, number, µs) in a queue."""

    def __init__(self, reference):
        self.process = subprocess.Popen([reference, "fixture"], stdout=subprocess.PIPE, text=True, bufsize=1)
        assert self.process.stdout.readline().strip() == "ready", "the fixture did not come up"
        self.events = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            kind, number, at, *character = line.split()
            self.events.put((kind, int(number), int(at), chr(int(character[0], 16)) if character else None))

    def drain(self):
        while True:
            try:
                self.events.get_nowait()
            except queue.Empty:
                return

    def next(self, kind, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            got = self.events.get(timeout=max(0.001, deadline - time.monotonic()))
            if got[0] == kind:
                return got

    def keys(self, count, timeout=120):
        """The µs of the `count`-th key press from now, and the characters typed."""
        typed, at = [], None
        while len(typed) < count:
            _, _, at, character = self.next("k", timeout)
            typed.append(character)
        return at, "".join(typed)

    def stop(self):
        self.process.kill()
        self.process.wait()


class Phone:
    """A keep-alive connection with a phone's key."""

    def __init__(self, port, key):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.headers = {"Authorization": f"Bearer {key}", "Content-Type": "application/json"}

    def post(self, target, body):
        self.connection.request("POST", target, body=body, headers=self.headers)
        reply = self.connection.getresponse()
        data = reply.read()
        assert reply.status == 200, (reply.status, data)


def typed_text(count=4000):
    """`count` characters: 90 % printable ASCII, 5 % CJK, 5 % emoji, in a fixed random order."""
    rng = random.Random(54)
    ascii_chars = [chr(c) for c in range(0x20, 0x7f)]
    out = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.05:
            out.append(chr(rng.randrange(0x4E00, 0x9FA0)))
        elif roll < 0.10:
            out.append(chr(rng.randrange(0x1F600, 0x1F650)))
        else:
            out.append(rng.choice(ascii_chars))
    return "".join(out)


def differences(sent, typed):
    return sum(1 for a, b in zip(sent, typed) if a != b)


def main():
    binary, helper, reference, display = sys.argv[1:5]
    clicks, typing_rounds = int(sys.argv[5]), int(sys.argv[6])
    os.environ["DISPLAY"] = display
    os.environ.pop("WAYLAND_DISPLAY", None)
    service = Service(binary)
    seed_env = {"HOME": service.home, "XDG_DATA_HOME": os.path.join(service.home, ".local", "share"),
                "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    key = subprocess.run([helper, "seed", os.path.join(service.home, ".tarnwick")], env=seed_env, check=True,
                         capture_output=True, text=True).stdout.strip()
    service.start()
    fixture = Fixture(reference)
    try:
        phone = Phone(service.port, key)
        click = json.dumps({"kind": "click", "x": 0.5, "y": 0.5})
        ours, theirs = [], []
        block = 100
        for done in range(0, clicks, block):
            n = min(block, clicks - done)
            for _ in range(n):
                fixture.drain()
                start = micros()
                phone.post("/v1/screen/input", click)
                _, button, pressed, _ = fixture.next("b")
                assert button == 1, button
                ours.append((pressed - start) / 1000)
            out = subprocess.run([reference, "clicks", str(n)], check=True, capture_output=True, text=True).stdout
            theirs += [int(line) / 1000 for line in out.split()]
        print(f"clicks ({len(ours)} each): POST to ButtonPress p50 {percentile(ours, 0.5):.2f} ms, "
              f"p99 {percentile(ours, 0.99):.2f} ms; XTEST reference p50 {percentile(theirs, 0.5):.2f} ms, "
              f"p99 {percentile(theirs, 0.99):.2f} ms; p99 difference "
              f"{percentile(ours, 0.99) - percentile(theirs, 0.99):+.2f} ms (target <= +3 ms)")

        text = typed_text()
        half = len(text) // 2
        body = json.dumps([{"kind": "text", "text": text[:half]}, {"kind": "text", "text": text[half:]}])
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
            f.write(text)
            text_file = f.name
        typed_ours, typed_xdotool, health, wrong_ours, wrong_xdotool = [], [], [], [], []
        for _ in range(typing_rounds):
            # Borrowed keycodes go back a second after the last input: each round starts alike.
            time.sleep(1.5)
            fixture.drain()
            start = micros()
            subprocess.run(["/usr/bin/xdotool", "type", "--delay", "0", "--file", text_file], check=True)
            at, typed = fixture.keys(len(text))
            typed_xdotool.append((at - start) / 1000)
            wrong_xdotool.append(differences(text, typed))
            time.sleep(1.5)
            fixture.drain()
            probe = HealthProbe(service).start()
            time.sleep(0.05)
            start = micros()
            phone.post("/v1/screen/input", body)
            at, typed = fixture.keys(len(text))
            typed_ours.append((at - start) / 1000)
            wrong_ours.append(differences(text, typed))
            health += probe.stop()
        os.unlink(text_file)
        mine, xdo = percentile(typed_ours, 0.5), percentile(typed_xdotool, 0.5)
        print(f"typing {len(text)} characters (10 % CJK and emoji), medians of {typing_rounds} rounds: "
              f"service {mine:.1f} ms, xdotool type --delay 0 {xdo:.1f} ms, {mine / xdo:.2f}x (target <= 1.0x)")
        print(f"  characters the fixture read otherwise than sent, per round: service {wrong_ours}, "
              f"xdotool {wrong_xdotool}")
        print(f"  GET /v1/health meanwhile: {len(health)} probes, p50 {percentile(health, 0.5) * 1000:.2f} ms, "
              f"p99 {percentile(health, 0.99) * 1000:.2f} ms (target < 5 ms)")
    finally:
        fixture.stop()
        service.stop()


if __name__ == "__main__":
    main()
