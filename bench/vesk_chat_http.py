"""POST /v1/vesk/{id}/message through the real `tarnwick serve` with 200 runs of 600 messages stored
(written by bench_vesk_files_bench's `write` mode), every message rewriting vesk.json: the median
against `dd conv=fsync` of the file's size, GET /v1/health p99 in a probe process meanwhile, and the
service's resident memory after the messages against the file's size, beside that of a service with
no runs (bench/vesk_chat.sh).

Usage: vesk_chat_http.py <tarnwick binary> <bench_vesk_files_bench binary>
"""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HealthProbe, Service  # noqa: E402

MESSAGES = 60
RUN = "00000100-0000-4000-8000-000000000000"  # one of the stored runs (bench_vesk_files_bench's ids)


def idle_rss(binary):
    """The resident memory of a service with no runs stored, for comparison."""
    service = Service(binary)
    try:
        service.start(limit=120)
        time.sleep(1)
        return service.rss()
    finally:
        service.stop()


def main():
    binary, writer = sys.argv[1], sys.argv[2]
    baseline = idle_rss(binary)
    service = Service(binary)
    try:
        size = int(subprocess.run([writer, "write", service.home], check=True, capture_output=True, text=True).stdout)
        path = os.path.join(service.home, ".tarnwick", "vesk.json")
        service.start(limit=120)
        probe = HealthProbe(service).start()
        times = []
        for i in range(MESSAGES):
            start = time.perf_counter()
            status, answer = service.request("POST", "/v1/vesk/%s/message" % RUN,
                                             json.dumps({"text": "Keep the retry path small (%d)." % i}))
            times.append(time.perf_counter() - start)
            assert status == 200, answer[:300]
        health = sorted(probe.stop())
        rss = service.rss()
        dd = []
        for _ in range(9):
            start = time.perf_counter()
            subprocess.run(["dd", "if=" + path, "of=" + os.path.join(service.home, "dd.out"), "bs=%d" % size,
                            "count=1", "conv=fsync"], check=True, capture_output=True)
            dd.append(time.perf_counter() - start)
    finally:
        service.stop()
    p50 = statistics.median(times) * 1000
    dd_ms = statistics.median(dd) * 1000
    p99 = health[min(len(health) - 1, int(len(health) * 0.99))] * 1000 if health else float("nan")
    print("vesk.json: 200 runs x 600 messages, %d bytes" % size)
    print("POST message: p50 %.1f ms over %d; dd conv=fsync of the same size: %.1f ms; ratio %.2f (at most 2)"
          % (p50, MESSAGES, dd_ms, p50 / dd_ms))
    print("GET /v1/health p99 %.2f ms over %d requests (under 5)" % (p99, len(health)))
    print("resident memory %.1f MB; %.2f x the file (at most 3); %.1f MB with no runs, the runs' share %.2f x the file"
          % (rss / 1e6, rss / size, baseline / 1e6, (rss - baseline) / size))


main()
