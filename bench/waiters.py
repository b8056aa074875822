"""Memory per long poll: one ask, N concurrent GET /v1/items/<id>/wait?timeout=120 with the master
token, the service's VmRSS before they open and once they all wait (when it has settled), then the
answer, after which every poll must come back with 200.

    python3 bench/waiters.py BINARY N [N ...]
"""
import asyncio
import json
import sys
import time

from service import Service

CONNECT_BATCH = 500     # connections opened at once (the listener's backlog is finite)
SETTLE_LIMIT = 60       # seconds to wait for the memory to settle
ANSWER_LIMIT = 120      # seconds for every poll to come back after the answer


async def open_poll(svc, item, results, index):
    for attempt in range(20):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", svc.port)
            break
        except OSError:
            await asyncio.sleep(0.05 * (attempt + 1))
    else:
        results[index] = "connect failed"
        return None
    writer.write((f"GET /v1/items/{item}/wait?timeout=120 HTTP/1.1\r\nHost: 127.0.0.1:{svc.port}\r\n"
                  f"Authorization: Bearer {svc.token}\r\nConnection: close\r\n\r\n").encode())
    await writer.drain()
    return reader, writer


async def finish_poll(conn, results, index):
    reader, writer = conn
    try:
        answer = await reader.read()  # up to the service's close
        line = answer.split(b"\r\n", 1)[0]
        results[index] = int(line.split(b" ")[1]) if line.startswith(b"HTTP/1.1 ") else f"no answer {answer[:60]!r}"
    except Exception as e:  # noqa: BLE001 - a figure, not a crash
        results[index] = f"error {e}"
    finally:
        writer.close()


def settle(svc, since):
    """The RSS once three samples half a second apart agree within 0.5% (or the limit passes)."""
    samples = []
    deadline = time.monotonic() + SETTLE_LIMIT
    while time.monotonic() < deadline:
        samples.append(svc.rss())
        last = samples[-3:]
        if len(last) == 3 and time.monotonic() - since > 1.5 and max(last) - min(last) <= 0.005 * max(last):
            return last[-1]
        time.sleep(0.5)
    return samples[-1]


async def measure(svc, n):
    status, body = svc.request("POST", "/v1/ask", json.dumps(
        {"title": "Hold on?", "options": ["Yes", "No"], "from": {"agent": "claude", "name": "Bench", "project": "b"}}))
    if status != 201:
        raise RuntimeError(f"the ask was refused: {status} {body[:200]!r}")
    item = json.loads(body)["id"]
    await asyncio.sleep(1)
    before = settle(svc, time.monotonic() - 2)

    results = [None] * n
    conns = []
    started = time.monotonic()
    for first in range(0, n, CONNECT_BATCH):
        batch = range(first, min(n, first + CONNECT_BATCH))
        conns += await asyncio.gather(*(open_poll(svc, item, results, i) for i in batch))
    opened = time.monotonic() - started
    tasks = [asyncio.ensure_future(finish_poll(c, results, i)) for i, c in enumerate(conns) if c]
    waiting = await asyncio.get_running_loop().run_in_executor(None, settle, svc, time.monotonic())
    early = sum(1 for r in results if r is not None)

    status, body = svc.request("POST", f"/v1/items/{item}/answer", json.dumps({"answer": "Yes"}))
    if status != 200:
        raise RuntimeError(f"the answer was refused: {status} {body[:200]!r}")
    answered = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*tasks), ANSWER_LIMIT)
    back = time.monotonic() - answered
    ok = sum(1 for r in results if r == 200)
    others = {}
    for r in results:
        if r != 200:
            others[str(r)] = others.get(str(r), 0) + 1
    per = (waiting - before) / n
    print(f"{n:>7} {before / 2**20:>10.1f} {waiting / 2**20:>10.1f} {per:>12.0f} {opened:>8.1f} {back:>8.2f} "
          f"{ok:>7}/{n}" + (f"  answered before the answer: {early}" if early else "") +
          ("  other: " + ", ".join(f"{k} x{v}" for k, v in others.items()) if others else ""))
    return ok == n


def main():
    binary = sys.argv[1]
    counts = [int(a) for a in sys.argv[2:]] or [1000, 10000]
    print("long polls held open at once on one ask; VmRSS of the service before and while they wait")
    print(f"{'waiters':>7} {'RSS MiB':>10} {'waiting':>10} {'B/waiter':>12} {'open s':>8} {'back s':>8} {'200s':>12}")
    good = True
    for n in counts:
        with Service(binary) as svc:
            good = asyncio.run(measure(svc, n)) and good
    if not good:
        print("some polls did not come back with 200")
        sys.exit(1)


if __name__ == "__main__":
    main()
