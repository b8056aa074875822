"""The key shield's cost to typing: letters from the fixture program's XTEST presses reach its own
focused window, timed, with the service running and its lock off, then with the lock engaged (the
shield's grabs in place), in alternating rounds. Target: p99 with the shield within the shield-off
p99 + 1 ms.

Usage: key_shield.py <tarnwick> <fixture> <display> <presses per round> <rounds>
"""
import http.client
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402


def post(service, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
    connection.request("POST", path, body=body,
                       headers={"Authorization": "Bearer " + service.token, "Content-Type": "application/json"})
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    if reply.status != 200:
        raise RuntimeError(f"{path}: {reply.status} {data!r}")
    return json.loads(data)


def presses(fixture, display, count):
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run([fixture, str(count)], env=env, check=True, capture_output=True, text=True).stdout
    return [int(line) / 1000.0 for line in out.split()]


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def p99(values):
    return quantile(values, 0.99)


def main():
    binary, fixture, display, count, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    os.environ["DISPLAY"] = display
    os.environ["WAYLAND_DISPLAY"] = ""
    service = Service(binary)
    service.start()
    off, on = [], []
    try:
        for _ in range(rounds):
            post(service, "/v1/mac/unlock", "")
            off += presses(fixture, display, count)
            status = post(service, "/v1/mac/lock", '{"keepAwake":false}')
            if not status.get("vesk"):
                raise RuntimeError(f"the lock did not engage: {status}")
            on += presses(fixture, display, count)
        post(service, "/v1/mac/unlock", "")
    finally:
        service.stop()
    a, b = p99(off), p99(on)
    for name, values in (("off", off), ("on: ", on)):
        print(f"letters, shield {name} p50 {quantile(values, 0.5):.3f} ms, p90 {quantile(values, 0.9):.3f} ms, "
              f"p99 {p99(values):.3f} ms, max {max(values):.3f} ms ({len(values)} presses)")
    print(f"difference: {b - a:+.3f} ms (target <= +1 ms): {'met' if b <= a + 1 else 'missed'}")


if __name__ == "__main__":
    main()
