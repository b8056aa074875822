"""Phone terminals through the real service, against a pseudo-terminal this script opens itself.

Then the resident memory after 500, 1,000 and 1,500 approved runs (asked by the Mac, approved by the
phone, followed to their end): it stays flat once the kept runs, items and exited terminals are full.

Usage: terminals_http.py <tarnwick> <phone seeder> <terminals_phone.js> [echo] [rate] [memory] [runs]
(every part when none is named)
Prints the keystroke echo p99 (idle and beside a terminal printing 100 MB), the rate of `cat` of
100 MB through the live socket and through GET .../output, each against the direct pty, and the
resident memory with 12 running terminals past 100 MB plus 32 exited ones.
"""
import base64
import copy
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
        # The same service under the phone's key (a copy, so that calls from several threads never
        # see the other key).
        self.keyed = copy.copy(svc)
        self.keyed.token = key

    def call(self, method, target, body=None):
        status, data = self.keyed.request(method, target, body)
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
    """The rate at which the output reached the poller (bytes it got a second), and the bytes that
    fell out of the ring before it asked for them."""
    t0 = time.perf_counter()
    lost, after = 0, start
    while after - start < MB100:
        status, out = phone.call("GET", f"/v1/terminals/{terminal}/output?wait=5&after={after}")
        lost += out["start"] - after
        after = out["next"]
    return (MB100 - lost) / (time.perf_counter() - t0), lost


def main():
    tarnwick, seeder, script = sys.argv[1:4]
    parts = set(sys.argv[4:]) or {"echo", "rate", "memory", "runs"}
    svc = Service(tarnwick)
    with open(os.path.join(svc.home, ".zshrc"), "w"):
        pass
    key = subprocess.run([seeder, svc.home], check=True, capture_output=True, text=True).stdout.strip()
    svc.start()
    try:
        phone = Phone(svc, key, script)
        idle_rss = svc.rss()
        if "echo" in parts:
            echo(phone)
        if "rate" in parts:
            rate(phone, svc, key, script)
        if "memory" in parts:
            memory(phone, idle_rss)
        if "runs" in parts:
            runs(phone, svc)
    finally:
        svc.stop()


def echo(phone):
    reference = percentile(direct_echo(1000), 0.99)
    echo_term, lat = socket_echo(phone, 1000)
    print(f"echo p99: direct pty {reference:.2f} ms, live socket {percentile(lat, 0.99):.2f} ms "
          f"(target <= {reference + 5:.2f})")
    busy = phone.open()
    phone.type(busy, "head -c 1000000000 /dev/zero\n")
    time.sleep(0.5)
    t, lat = socket_echo(phone, 1000)
    print(f"echo p99 beside 100 MB of output: {percentile(lat, 0.99):.2f} ms (target <= {reference + 20:.2f})")
    for term in (busy, echo_term, t):
        phone.call("DELETE", f"/v1/terminals/{term}")


def rate(phone, svc, key, script):
    direct = direct_rate()
    t = phone.open()
    after = phone.settle(t)
    reader = subprocess.Popen(["node", script, str(svc.port), key, t, "read", str(MB100), str(after)],
                              stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    phone.type(t, f"head -c {MB100} /dev/zero\n")
    done = json.loads(reader.communicate(timeout=600)[0].strip().splitlines()[-1])
    seconds = done["seconds"]
    got = (MB100 - done["lost"]) / seconds
    print(f"cat 100 MB: direct pty {direct / 1e6:.1f} MB/s, live socket {got / 1e6:.1f} MB/s "
          f"({got / direct:.2f}x, target >= 0.3x; {done['lost']} bytes fell out of the ring first)")
    after = phone.settle(t)
    phone.type(t, f"head -c {MB100} /dev/zero\n")
    got, lost = http_rate(phone, t, after)
    print(f"cat 100 MB: GET .../output {got / 1e6:.1f} MB/s ({got / direct:.2f}x, target >= 0.3x; {lost} bytes fell "
          f"out of the ring first)")
    phone.call("DELETE", f"/v1/terminals/{t}")


def memory(phone, idle_rss):
    # At most 12 run at once: the 32 that end are opened in groups, each group waited for.
    exited = []
    while len(exited) < 32:
        group = [phone.open() for _ in range(min(12, 32 - len(exited)))]
        for e in group:
            phone.type(e, "head -c 3000000 /dev/zero; exit\n")
        for e in group:
            while phone.call("GET", f"/v1/terminals/{e}/output?wait=5&after=100000000000000")[1]["running"]:
                pass
        exited += group
    running = [phone.open() for _ in range(12)]
    for r in running:
        phone.type(r, f"head -c {MB100 + 1000} /dev/zero\n")
    for r in running:
        while phone.end(r) < MB100:
            time.sleep(0.5)
    rss = phone.svc.rss()
    limit = idle_rss + 44 * 2 * 1024 * 1024 + 16 * 1024 * 1024
    print(f"resident memory, 12 running past 100 MB and 32 exited: {rss / 2**20:.1f} MiB "
          f"(idle {idle_rss / 2**20:.1f} MiB, target <= {limit / 2**20:.1f} MiB)")
    for r in running + exited:
        phone.call("DELETE", f"/v1/terminals/{r}")


def approved_run(phone, svc, n):
    """One command asked for by the Mac, approved from the phone and followed to its end."""
    status, asked = svc.request("POST", "/v1/runs", json.dumps(
        {"command": f"head -c 15000 /dev/urandom | base64 -w 100; echo run {n}", "why": "bench"}))
    assert status == 201, asked
    asked = json.loads(asked)
    status, body = phone.call("POST", f"/v1/items/{asked['itemID']}/answer", json.dumps({"answer": "Run on my Mac"}))
    assert status == 200, body
    began = time.monotonic()
    while True:
        status, done = svc.request("GET", f"/v1/runs/{asked['run']['id']}?wait=20")
        done = json.loads(done)
        if time.monotonic() - began > 60:
            out = phone.call("GET", f"/v1/terminals/{done.get('terminalID')}/output?wait=0")[1]
            raise RuntimeError(f"run {n} still {done} after a minute; its terminal: {out}")
        if done["state"] == "finished":
            assert done["output"].endswith(f"run {n}\n"), done
            return


def runs(phone, svc):
    from concurrent.futures import ThreadPoolExecutor
    before = svc.rss()
    seen = []
    with ThreadPoolExecutor(8) as pool:
        for upto in (500, 1000, 1500):
            list(pool.map(lambda n: approved_run(phone, svc, n), range(upto - 500, upto)))
            time.sleep(1)
            seen.append(svc.rss())
    print(f"resident memory: before {before / 2**20:.1f} MiB, after 500 approved runs {seen[0] / 2**20:.1f} MiB, "
          f"after 1,000 {seen[1] / 2**20:.1f} MiB, after 1,500 {seen[2] / 2**20:.1f} MiB "
          f"({(seen[2] - seen[0]) / 2**20:+.1f} MiB over the last 1,000, target: flat)")


if __name__ == "__main__":
    main()
