#!/usr/bin/env python3
"""The chat list through the real service: GET /v1/sessions on `tarnwick serve` over a home folder
that listing_bench made. Prints the cold, warm and after-append times, the bytes the service read
(rchar of /proc/<pid>/io) against the bytes the listing needs, the median of repeated GETs with
every cache expired and the service's memory over them, and its peak memory.

Usage: listing_http.py <tarnwick binary> <home> <manifest>
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

binary, home, manifest = sys.argv[1:4]
needed = 0
files = []
with open(manifest) as f:
    for line in f:
        cells = line.rstrip("\n").split("\t")
        files.append(cells[0])
        needed += sum(int(c.split(":")[1]) for c in cells[2:])


def proc_value(svc, name, key):
    with open(f"/proc/{svc.proc.pid}/{name}") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    raise RuntimeError(f"no {key}")


svc = Service(binary)
# The service runs in the prepared home folder, with the configuration Service wrote.
os.makedirs(os.path.join(home, ".tarnwick"), mode=0o700, exist_ok=True)
shutil.copy(os.path.join(svc.home, ".tarnwick", "config.json"), os.path.join(home, ".tarnwick", "config.json"))
shutil.rmtree(svc.home, ignore_errors=True)
svc.home = home
try:
    svc.start()
    for path in files:  # the page cache holds every transcript
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass

    def get(name):
        before = proc_value(svc, "io", "rchar:")
        start = time.monotonic()
        status, body = svc.request("GET", "/v1/sessions")
        ms = (time.monotonic() - start) * 1000
        read = proc_value(svc, "io", "rchar:") - before
        if status != 200:
            return status
        print(f"{name}: {ms:.1f} ms, {read / 2**20:.1f} MiB read ({read / needed:.2f}x the needed bytes)")
        return status

    if get("cold GET /v1/sessions") != 200:
        print("the service has no GET /v1/sessions route yet (it answered with another status)")
    else:
        time.sleep(2.1)
        get("warm GET (list cache expired, nothing changed)")
        time.sleep(2.1)
        with open(files[0], "a") as f:
            f.write('{"type":"custom-title","customTitle":"%s"}\n' % ("n" * 1000))
        get("GET after 1 KiB appended to one transcript")
        # GETs with every cache expired (the list's and the walk's), nothing changed: the median time,
        # and the service's resident memory after the first and the last, which must not grow.
        times = []
        first_rss = 0
        for i in range(15):
            time.sleep(3.1)
            start = time.monotonic()
            svc.request("GET", "/v1/sessions")
            times.append((time.monotonic() - start) * 1000)
            if i == 0:
                first_rss = proc_value(svc, "status", "VmRSS:")
        times.sort()
        print(f"{len(times)} GETs with every cache expired: median {times[len(times) // 2]:.1f} ms "
              f"({times[0]:.1f} to {times[-1]:.1f}); service RSS {first_rss / 1024:.1f} MiB after the first, "
              f"{proc_value(svc, 'status', 'VmRSS:') / 1024:.1f} MiB after the last")
        print(f"service peak RSS {proc_value(svc, 'status', 'VmHWM:') / 1024:.1f} MiB")
finally:
    # The home folder belongs to the calling script, which removes it; stop() removes only this.
    svc.home = tempfile.mkdtemp(prefix="tarnwick-bench-")
    svc.stop()
