"""Still frames of a 1920 x 1080 virtual display through the real service, beside the reference program.

Paint-to-JPEG latency: rounds of "paint, poll until a new X-Seq" (the painter is the reference
program's paint mode, answering once the server has the paint), back to back and a frame interval
apart; 50 concurrent pollers against one:
the service's CPU time per frame and whether every poller got the same bytes; resident memory before
the first poll, at its height, and 25 s after the last one.
Usage: still_frames_http.py <tarnwick> <reference program> <display> <rounds>
"""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402


def frame(service, after, wait=10):
    """(status, X-Seq or None, body) of one poll."""
    import socket
    head = (f"GET /v1/screen/frame?after={after}&wait={wait} HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
            f"Authorization: Bearer {service.token}\r\nConnection: close\r\n\r\n")
    with socket.create_connection(("127.0.0.1", service.port), timeout=60) as s:
        s.sendall(head.encode())
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    top, _, body = answer.partition(b"\r\n\r\n")
    lines = top.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    seq = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"x-seq":
            seq = int(value.strip())
    return status, seq, body


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def next_frame(service, after, tries=3):
    """X-Seq of the first frame after `after`: each poll waits up to 10 s, a few polls at most, and
    anything but a frame or "nothing new" stops the bench."""
    for _ in range(tries):
        status, got, _ = frame(service, after)
        assert status in (200, 204), status
        if status == 200:
            return got
    raise AssertionError(f"no frame after {after} in {tries} polls")


def main():
    binary, reference, display, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    os.environ["DISPLAY"] = display
    os.environ.pop("WAYLAND_DISPLAY", None)
    env = dict(os.environ)
    times = [int(line) for line in subprocess.run([reference, "rounds", str(rounds)], env=env, check=True,
                                                   capture_output=True, text=True).stdout.split()]
    ref_p50, ref_p99 = percentile(times, 0.5) / 1000, percentile(times, 0.99) / 1000

    painter = subprocess.Popen([reference, "paint"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True, bufsize=1)

    def paint():
        painter.stdin.write("\n")
        painter.stdin.flush()
        assert painter.stdout.readline().strip() == "ok"

    with Service(binary) as service:
        rss_idle = service.rss()
        status, seq, _ = frame(service, 0)
        assert status == 200, status
        rss_peak = service.rss()
        latencies = []
        for _ in range(rounds):
            paint()
            start = time.perf_counter()
            got = next_frame(service, seq)
            latencies.append((time.perf_counter() - start) * 1000)
            seq = got
            rss_peak = max(rss_peak, service.rss())
        p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
        # The same rounds a frame interval apart: back to back, each paint comes less than 1/60 s after
        # the last frame, and the capture's cap of 60 frames a second (which the reference has not)
        # holds it until then, so the figure above is about 16.7 ms less the client's turn-around.
        paced = []
        for _ in range(rounds):
            time.sleep(0.02)
            paint()
            start = time.perf_counter()
            got = next_frame(service, seq)
            paced.append((time.perf_counter() - start) * 1000)
            seq = got
        paced50, paced99 = percentile(paced, 0.5), percentile(paced, 0.99)

        def cpu_per_frame(pollers, frames):
            nonlocal seq
            bodies = {}
            lock = threading.Lock()
            go = threading.Barrier(pollers + 1)
            done = threading.Barrier(pollers + 1)
            target = {"after": seq}
            stop = {"now": False}

            def poll():
                while True:
                    go.wait()
                    if stop["now"]:
                        return
                    status, got, body = frame(service, target["after"])
                    with lock:
                        bodies.setdefault(got, set()).add(body)
                    done.wait()

            threads = [threading.Thread(target=poll) for _ in range(pollers)]
            for t in threads:
                t.start()
            before = cpu_seconds(service.proc.pid)
            for _ in range(frames):
                paint()
                go.wait()
                done.wait()
                target["after"] = max(k for k in bodies if k is not None)
            used = cpu_seconds(service.proc.pid) - before
            stop["now"] = True
            go.wait()
            for t in threads:
                t.join()
            seq = target["after"]
            identical = all(len(v) == 1 for v in bodies.values())
            return used / frames, identical

        one, _ = cpu_per_frame(1, 100)
        fifty, identical = cpu_per_frame(50, 100)
        rss_peak = max(rss_peak, service.rss())
        time.sleep(25)
        rss_after = service.rss()
    painter.stdin.close()
    painter.wait()
    mib = 1024 * 1024
    print(f"paint to JPEG, {rounds} rounds   p50 {p50:7.2f} ms   p99 {p99:7.2f} ms")
    print(f"  a frame interval apart     p50 {paced50:7.2f} ms   p99 {paced99:7.2f} ms")
    print(f"reference program            p50 {ref_p50:7.2f} ms   p99 {ref_p99:7.2f} ms")
    print(f"  p50 bound 1.5x + 8 ms = {1.5 * ref_p50 + 8:7.2f} ms: {'ok' if p50 <= 1.5 * ref_p50 + 8 else 'OVER'}")
    print(f"  p99 bound 2.5x + 8 ms = {2.5 * ref_p99 + 8:7.2f} ms: {'ok' if p99 <= 2.5 * ref_p99 + 8 else 'OVER'}")
    print(f"  a frame interval apart: p50 {'ok' if paced50 <= 1.5 * ref_p50 + 8 else 'OVER'}, "
          f"p99 {'ok' if paced99 <= 2.5 * ref_p99 + 8 else 'OVER'}")
    print(f"CPU per frame: 1 poller {one * 1000:7.2f} ms, 50 pollers {fifty * 1000:7.2f} ms, "
          f"{fifty / max(one, 1e-9):.2f}x (target <= 1.30); bodies identical: {identical}")
    print(f"RSS: idle {rss_idle / mib:6.1f} MiB, peak {rss_peak / mib:6.1f} MiB (+{(rss_peak - rss_idle) / mib:.1f}, "
          f"target <= 48), 25 s after the last poll {rss_after / mib:6.1f} MiB "
          f"(+{(rss_after - rss_idle) / mib:.1f}, target <= 8)")


if __name__ == "__main__":
    main()
