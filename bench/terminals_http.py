"""Phone terminals through the real service, against a pseudo-terminal this script opens itself.

Usage: terminals_http.py <tarnwick> <phone seeder> <terminals_phone.js>
Prints the keystroke echo p99 (idle and beside a terminal printing 100 MB), the rate of `cat` of
100 MB through the live socket and through GET .../output, each against the direct pty, and the
resident memory with 12 running terminals past 100 MB plus 32 exited ones.
"""
import base64
import json
import os
import pty
import select
import subprocess
import sys
import time
import tty

from service import Service

MB100 = 100_000_000


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def direct_echo(count):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/cat", ["cat"])
    tty.setraw(fd)
    out = []
    for _ in range(count):
        t0 = time.perf_counter()
        os.write(fd, b"a")
        while True:
            select.select([fd], [], [])
            if os.read(fd, 65536):
                break
        out.append((time.perf_counter() - t0) * 1000)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return out


def direct_rate():
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/usr/bin/head", ["head", "-c", str(MB100), "/dev/zero"])
    t0 = time.perf_counter()
    got = 0
    while got < MB100:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        got += len(chunk)
    os.waitpid(pid, 0)
    return got / (time.perf_counter() - t0)


class Phone:
    def __init__(self, svc, key, script):
        self.svc, self.key, self.script = svc, key, script

    def call(self, method, target, body=None):
        token = self.svc.token
        self.svc.token = self.key
        try:
            status, data = self.svc.request(method, target, body)
        finally:
            self.svc.token = token
        return status, json.loads(data or b"null")

    def open(self):
        status, info = self.call("POST", "/v1/terminals", "")
        assert status == 201, info
        return info["id"]

    def type(self, terminal, text):
        status, body = self.call("POST", f"/v1/terminals/{terminal}/input", json.dumps({"text": text}))
        assert status == 200, body

    def end(self, terminal):
        return self.call("GET", f"/v1/terminals/{terminal}/output?wait=0&after=100000000000000")[1]["next"]

    def settle(self, terminal, quiet=1.0):
        """Waits until the terminal printed nothing for `quiet` seconds; its end offset."""
        last, since = self.end(terminal), time.monotonic()
        while time.monotonic() - since < quiet:
            time.sleep(0.1)
            now = self.end(terminal)
            if now != last:
                last, since = now, time.monotonic()
        return last

    def node(self, terminal, mode, arg, after=0):
        r = subprocess.run(["node", self.script, str(self.svc.port), self.key, terminal, mode, str(arg), str(after)],
                           capture_output=True, text=True, timeout=600)
        return json.loads(r.stdout.strip().splitlines()[-1])


def socket_echo(phone, count):
    t = phone.open()
    phone.type(t, "stty raw -echo; exec cat\n")
    after = phone.settle(t)
    return t, phone.node(t, "echo", count, after)


def http_rate(phone, terminal, start):
    t0 = time.perf_counter()
    got, after = 0, start
    while got < MB100:
        status, out = phone.call("GET", f"/v1/terminals/{terminal}/output?wait=5&after={after}")
        got += out["next"] - max(after, out["start"])
        after = out["next"]
    return got / (time.perf_counter() - t0)


def main():
    tarnwick, seeder, script = sys.argv[1:4]
    svc = Service(tarnwick)
    with open(os.path.join(svc.home, ".zshrc"), "w"):
        pass
    key = subprocess.run([seeder, svc.home], check=True, capture_output=True, text=True).stdout.strip()
    svc.start()
    try:
        phone = Phone(svc, key, script)
        idle_rss = svc.rss()
        reference = percentile(direct_echo(1000), 0.99)
        echo_term, lat = socket_echo(phone, 1000)
        print(f"echo p99: direct pty {reference:.2f} ms, live socket {percentile(lat, 0.99):.2f} ms "
              f"(target <= {reference + 5:.2f})")
        busy = phone.open()
        phone.type(busy, "head -c 1000000000 /dev/zero\n")
        time.sleep(0.5)
        _, lat = socket_echo(phone, 1000)
        print(f"echo p99 beside 100 MB of output: {percentile(lat, 0.99):.2f} ms (target <= {reference + 20:.2f})")
        phone.call("DELETE", f"/v1/terminals/{busy}")
        phone.call("DELETE", f"/v1/terminals/{echo_term}")

        direct = direct_rate()
        t = phone.open()
        after = phone.settle(t)
        reader = subprocess.Popen(["node", script, str(svc.port), key, t, "read", str(MB100), str(after)],
                                  stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        phone.type(t, f"head -c {MB100} /dev/zero\n")
        seconds = json.loads(reader.communicate(timeout=600)[0].strip().splitlines()[-1])["seconds"]
        print(f"cat 100 MB: direct pty {direct / 1e6:.1f} MB/s, live socket {MB100 / seconds / 1e6:.1f} MB/s "
              f"({MB100 / seconds / direct:.2f}x, target >= 0.3x)")
        after = phone.settle(t)
        phone.type(t, f"head -c {MB100} /dev/zero\n")
        rate = http_rate(phone, t, after)
        print(f"cat 100 MB: GET .../output {rate / 1e6:.1f} MB/s ({rate / direct:.2f}x, target >= 0.3x)")
        phone.call("DELETE", f"/v1/terminals/{t}")

        time.sleep(1)
        for _ in range(32):
            e = phone.open()
            phone.type(e, "head -c 3000000 /dev/zero; exit\n")
        time.sleep(3)
        running = [phone.open() for _ in range(12)]
        for r in running:
            phone.type(r, f"head -c {MB100 + 1000} /dev/zero\n")
        for r in running:
            while phone.end(r) < MB100:
                time.sleep(0.5)
        rss = svc.rss()
        limit = idle_rss + 44 * 2 * 1024 * 1024 + 16 * 1024 * 1024
        print(f"resident memory, 12 running past 100 MB and 32 exited: {rss / 2**20:.1f} MiB "
              f"(idle {idle_rss / 2**20:.1f} MiB, target <= {limit / 2**20:.1f} MiB)")
    finally:
        svc.stop()


main()
