"""The inbox under load, through the real `tarnwick serve`; each figure is printed beside its target.

    python3 bench/inbox_http.py BINARY [idle seconds] [flood seconds]

1. At rest: 500 items of 64 KiB, the service's processor share and VmRSS over the idle stretch.
2. Waiters: 1,000 and 10,000 long polls on one ask; latency of each poll's answer after the answer.
3. Listing: GET /v1/items?limit=500 on 500 small items with wrk (64 connections, one request per
   connection) against nginx serving the same bytes with "Connection: close", rounds alternating.
4. Notifications: POST /v1/notify (distinct titles) with wrk at 1 and at 64 connections.
5. Flood: 1,000 clients posting notifications; GET /v1/health probes meanwhile; afterwards every
   201 is in log.jsonl and the newest of them in items.json.
"""
import asyncio
import http.client
import json
import multiprocessing
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from service import Service, free_port, start_nginx

LISTING_REFERENCE = 0.5     # of nginx's rate
WAIT_P99 = {1000: 0.060, 10000: 0.200}
NOTIFY_TODAY = 280.0        # requests per second measured before group commit
HEALTH_P99 = 0.050


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def write_items(svc, count, detail_bytes):
    """Writes items.json directly (the service would rewrite 32 MB per creation otherwise)."""
    now = time.time()
    items = []
    for i in range(count):
        item = {"id": str(uuid.uuid4()), "title": f"Item {i}", "from": {"agent": "claude", "name": "Claude",
                "project": "bench"}, "createdAt": iso(now - i), "detail": "d" * detail_bytes}
        if i % 2 == 0:
            item.update(kind="ask", status="waiting", options=["Yes", "No"], expiresAt=iso(now + 86000))
        else:
            item.update(kind="notify", status="info")
        items.append(item)
    with open(os.path.join(svc.home, ".tarnwick", "items.json"), "w") as f:
        json.dump(items, f, separators=(",", ":"), sort_keys=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle(binary, seconds):
    svc = Service(binary)
    write_items(svc, 500, 64 * 1024)
    svc.start()
    try:
        time.sleep(3)
        rss0, cpu0, t0 = svc.rss(), cpu_seconds(svc.proc.pid), time.monotonic()
        samples = [rss0]
        while time.monotonic() - t0 < seconds:
            time.sleep(min(5, seconds))
            samples.append(svc.rss())
        cpu1, t1 = cpu_seconds(svc.proc.pid), time.monotonic()
        share = 100 * (cpu1 - cpu0) / (t1 - t0)
        drift = 100 * (max(samples) - min(samples)) / rss0
        print(f"idle, 500 items of 64 KiB, {t1 - t0:.0f} s: processor {share:.2f} % of a core (target < 0.5 %); "
              f"RSS {rss0 / 2**20:.1f} MiB -> {samples[-1] / 2**20:.1f} MiB, spread {drift:.1f} % (target within 5 %)")
    finally:
        svc.stop()


# --- wrk and nginx ----------------------------------------------------------------------------------

def nginx(work, files):
    """nginx on a free port serving `files` ({path: bytes}) with keep-alive off; (port, process)."""
    port = free_port()
    www = os.path.join(work, "www")
    for path, data in files.items():
        full = os.path.join(www, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    for root, dirs, names in os.walk(work):
        os.chmod(root, 0o755)
        for n in names:
            os.chmod(os.path.join(root, n), 0o644)
    locations = "".join(f"    location = {p} {{ default_type application/json; add_header Cache-Control no-store; }}\n"
                        for p in files)
    proc = start_nginx(work, port, www, server_lines=locations, connections=8192)
    # The reference must be nginx serving these very bytes, not an error page (its workers run as
    # another user, who must be able to reach the files).
    for path, data in files.items():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", path)
        answer = conn.getresponse()
        got = answer.read()
        conn.close()
        if answer.status != 200 or got != data:
            proc.terminate()
            raise RuntimeError(f"nginx answers {path} with {answer.status} and {len(got)} bytes, not the {len(data)} given")
    return port, proc


def wrk(port, path, connections, seconds, token=None, script=None):
    """(requests per second, p99 in ms, error text) from one wrk run."""
    args = ["wrk", f"-t{min(4, connections)}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "30s",
            "-H", "Connection: close"]
    if token:
        args += ["-H", f"Authorization: Bearer {token}"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)] if m else float("nan")
    errors = " ".join(line.strip() for line in out.splitlines() if "Socket errors" in line or "Non-2xx" in line)
    return rps, p99, errors


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def listing(binary, work, seconds, rounds):
    svc = Service(binary)
    write_items(svc, 500, 40)
    svc.start()
    try:
        target = "/v1/items?limit=500"
        status, body = svc.request("GET", target)
        assert status == 200, status
        port, proc = nginx(os.path.join(work, "listing"), {"/v1/items": body})
        try:
            ours, theirs = [], []
            for _ in range(rounds):
                ours.append(wrk(svc.port, target, 64, seconds, svc.token))
                theirs.append(wrk(port, "/v1/items", 64, seconds))
        finally:
            proc.terminate()
            proc.wait()
        a, b = median([r[0] for r in ours]), median([r[0] for r in theirs])
        print(f"listing, 500 small items ({len(body)} bytes), 64 connections, median of {rounds} rounds of {seconds} s: "
              f"tarnwick {a:.0f}/s p99 {median([r[1] for r in ours]):.1f} ms, nginx {b:.0f}/s p99 "
              f"{median([r[1] for r in theirs]):.1f} ms; ratio {a / b:.2f} (target >= {LISTING_REFERENCE})"
              + "".join(f" [{r[2]}]" for r in ours if r[2]))
    finally:
        svc.stop()


# --- waiters -----------------------------------------------------------------------------------------

def waiter_share(port, token, item, count, ready, go, out):
    """One client process holding `count` long polls; the arrival time of each whole answer
    (monotonic clock, the same in every process). A plain epoll loop over non-blocking sockets: an
    asyncio stream per poll cost the client more than the service spends on it, and the client
    shares the processors with the service."""
    request = (f"GET /v1/items/{item}/wait?timeout=120 HTTP/1.1\r\nHost: h\r\n"
               f"Authorization: Bearer {token}\r\nConnection: close\r\n\r\n").encode()
    poller = select.epoll()
    socks, answers = {}, {}
    for first in range(0, count, 250):
        for _ in range(first, min(count, first + 250)):
            for attempt in range(50):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    break
                except OSError:
                    time.sleep(0.05 * (attempt + 1))
            else:
                continue
            s.sendall(request)
            s.setblocking(False)
            socks[s.fileno()] = s
            answers[s.fileno()] = []
            poller.register(s.fileno(), select.EPOLLIN)
        time.sleep(0.05)
    ready.set()
    back = []
    deadline = time.monotonic() + 150
    while socks and time.monotonic() < deadline:
        for fd, _ in poller.poll(1.0):
            s = socks[fd]
            ended = False
            while True:
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    break
                except OSError:
                    ended = True
                    break
                if not chunk:
                    ended = True
                    break
                answers[fd].append(chunk)
            if ended:
                at = time.monotonic()
                answer = b"".join(answers.pop(fd))
                if answer.startswith(b"HTTP/1.1 200") and b'"answered"' in answer:
                    back.append(at)
                poller.unregister(fd)
                s.close()
                del socks[fd]
    out.put(back)


def waiters(svc, n, processes=8):
    """n long polls on one ask, held by several client processes so that the client's own reading
    is spread over processors; latency of each answer from the moment the answer is sent."""
    status, body = svc.request("POST", "/v1/ask", json.dumps(
        {"title": f"Hold on {n}?", "from": {"agent": "claude", "name": "Bench", "project": "b"}}))
    item = json.loads(body)["id"]
    out = multiprocessing.Queue()
    readies = [multiprocessing.Event() for _ in range(processes)]
    workers = [multiprocessing.Process(target=waiter_share, args=(svc.port, svc.token, item, n // processes,
                                                                  readies[p], None, out)) for p in range(processes)]
    for w in workers:
        w.start()
    for r in readies:
        r.wait(120)
    time.sleep(2 + n / 5000)  # every poll has reached the store
    sent = time.monotonic()
    svc.request("POST", f"/v1/items/{item}/answer", json.dumps({"answer": "Yes"}))
    replied = time.monotonic()
    arrivals = []
    for _ in workers:
        arrivals += out.get(timeout=160)
    for w in workers:
        w.join()
    lat = sorted(t - sent for t in arrivals)
    p50, p99 = lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    # The answer is on disk (and so answered) when the first of its replies goes out: its own or a
    # waiter's. From then on the figure is the wake-up and delivery alone, without the disk.
    durable = min(lat[0], replied - sent)
    q50, q99 = p50 - durable, p99 - durable
    print(f"waiters, {n} long polls on one ask ({processes} client processes): answered {len(lat)}/{n}; "
          f"from the answer on disk p50 {q50 * 1000:.0f} ms, p99 {q99 * 1000:.0f} ms (target p99 <= "
          f"{WAIT_P99[n] * 1000:.0f} ms); from the answer's request p50 {p50 * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms "
          f"(its write took {durable * 1000:.0f} ms, its own reply {(replied - sent) * 1000:.0f} ms)")


# --- notifications -----------------------------------------------------------------------------------

NOTIFY_LUA = """
local counter = 0
local thread_id = 0
function setup(thread) thread_id = thread_id + 1; thread:set("tid", thread_id) end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  counter = counter + 1
  local body = '{"title":"note ' .. tostring(tid) .. '-' .. counter .. '-' .. math.random(1, 1000000000) ..
    '","from":{"agent":"script","name":"bench","project":"b"}}'
  -- Without a headers table, so the command line's (the key) are sent too.
  return wrk.format(nil, nil, nil, body)
end
"""


def notify_rates(binary, work, seconds):
    script = os.path.join(work, "notify.lua")
    with open(script, "w") as f:
        f.write(NOTIFY_LUA)
    with Service(binary) as svc:
        one = wrk(svc.port, "/v1/notify", 1, seconds, svc.token, script)
        many = wrk(svc.port, "/v1/notify", 64, seconds, svc.token, script)
    print(f"notifications, {seconds} s each: 1 client {one[0]:.0f}/s, 64 clients {many[0]:.0f}/s p99 {many[1]:.1f} ms; "
          f"{many[0] / one[0]:.1f}x one client (target >= 3x) and {many[0] / NOTIFY_TODAY:.1f}x the "
          f"{NOTIFY_TODAY:.0f}/s of before (target >= 3x)" + (f" [{many[2]}]" if many[2] else ""))


# --- flood -------------------------------------------------------------------------------------------

def health_probes(port, token, stop, out):
    while not stop.is_set():
        t = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(f"GET /v1/health HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            out.append((time.monotonic() - t, data.startswith(b"HTTP/1.1 200")))
        except OSError:
            out.append((time.monotonic() - t, False))
        time.sleep(0.02)


def incomplete_request(port, out):
    """Sends half a request head and waits for the service to cut the connection."""
    t = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: h\r\n")
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
    out.append(time.monotonic() - t)


async def flood(svc, clients, seconds):
    created, timeouts, failures = [], 0, 0
    end = time.monotonic() + seconds

    async def client(c):
        nonlocal timeouts, failures
        i = 0
        while time.monotonic() < end:
            i += 1
            body = json.dumps({"title": f"flood {c}-{i}", "from": {"agent": "script", "name": "f", "project": "b"}})
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", svc.port), 30)
                writer.write((f"POST /v1/notify HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer {svc.token}\r\n"
                              f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode())
                answer = await asyncio.wait_for(reader.read(), 30)
                writer.close()
            except asyncio.TimeoutError:
                timeouts += 1
                continue
            except OSError:
                failures += 1
                await asyncio.sleep(0.05)
                continue
            if answer.startswith(b"HTTP/1.1 201"):
                created.append(json.loads(answer.split(b"\r\n\r\n", 1)[1])["id"])
            else:
                failures += 1

    await asyncio.gather(*(client(c) for c in range(clients)))
    return created, timeouts, failures


def flood_run(binary, clients, seconds):
    with Service(binary) as svc:
        stop, probes = threading.Event(), []
        prober = threading.Thread(target=health_probes, args=(svc.port, svc.token, stop, probes))
        prober.start()
        cuts = []
        cutter = threading.Thread(target=incomplete_request, args=(svc.port, cuts))
        cutter.start()
        created, timeouts, failures = asyncio.run(flood(svc, clients, seconds))
        stop.set()
        prober.join()
        cutter.join()
        with open(os.path.join(svc.home, ".tarnwick", "log.jsonl")) as f:
            order = [json.loads(line)["id"] for line in f]
        logged = set(order)
        with open(os.path.join(svc.home, ".tarnwick", "items.json")) as f:
            stored = {i["id"] for i in json.load(f)}
        lost_log = sum(1 for i in created if i not in logged)
        # The inbox keeps the newest 500 (all notifications here, so the oldest go first): every 201
        # among the last 500 the store logged must be in items.json, the others were pushed out.
        newest = set(order[-500:])
        lost_items = sum(1 for i in created if i in newest and i not in stored)
        lat = sorted(t for t, _ in probes)
        bad = sum(1 for _, ok in probes if not ok)
        p50, p99 = lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        print(f"flood, {clients} clients posting notifications for {seconds} s: {len(created)} created "
              f"({len(created) / seconds:.0f}/s), {timeouts} timed out at 30 s (target 0), {failures} other failures; "
              f"health p50 {p50 * 1000:.1f} ms p99 {p99 * 1000:.1f} ms max {lat[-1] * 1000:.0f} ms over {len(lat)} probes "
              f"(target p99 < {HEALTH_P99 * 1000:.0f} ms), {bad} probes not 200; 201s missing from log.jsonl: {lost_log}, "
              f"from items.json (newest 500): {lost_items} (target 0); an incomplete request held open was cut "
              f"after {cuts[0]:.1f} s (deadline 15 s)")


def main():
    binary = sys.argv[1]
    idle_seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    flood_seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    work = tempfile.mkdtemp(prefix="tarnwick-inbox-bench-")
    # nginx's workers (another user) serve files from inside it.
    os.chmod(work, 0o755)
    idle(binary, idle_seconds)
    # Before the loads that open a million connections: their closed sockets linger in TIME_WAIT for
    # a minute and slow the waiters' own connecting, which is the client's cost, not the service's.
    for n in (1000, 10000):
        with Service(binary) as svc:
            waiters(svc, n)
    listing(binary, work, 10, 3)
    notify_rates(binary, work, 10)
    flood_run(binary, 1000, flood_seconds)


if __name__ == "__main__":
    main()
