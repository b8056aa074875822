# A real WebSocket client (python3-websockets) against the server's echoing streams. Each case runs
# on a connection of its own and prints one line: "<path> <case>: <what happened>".
#   python3 websocket_peer.py ws://127.0.0.1:PORT "Bearer ok" "/ws echo" "/term size 65537" ...
import asyncio
import sys

import websockets


def show(message):
    if isinstance(message, bytes):
        return "binary:" + (message.hex() if len(message) <= 16 else "%dB" % len(message))
    return "text:" + message


async def run_case(ws, words):
    name = words[0]
    if name == "echo":
        out = []
        for message in ["hello", b"\x00\x01\xfe\xff", ""]:
            await ws.send(message)
            out.append(show(await ws.recv()))
        return " ".join(out)
    if name == "fragments":
        out = []
        for parts in [["frag", "ment", "ed"], [b"\x01\x02", b"\x03"]]:
            await ws.send(parts)
            out.append(show(await ws.recv()))
        return " ".join(out)
    if name == "ping":
        waiter = await ws.ping(b"abc")
        await asyncio.wait_for(waiter, 10)
        await ws.send("after the ping")
        return "pong " + show(await ws.recv())
    if name == "size":
        # A binary message of N bytes, in K fragments when asked.
        size = int(words[1])
        parts = int(words[2]) if len(words) > 2 else 1
        data = bytes(i % 251 for i in range(size))
        try:
            if parts == 1:
                await ws.send(data)
            else:
                step = (size + parts - 1) // parts
                await ws.send([data[i : i + step] for i in range(0, size, step)])
            back = await asyncio.wait_for(ws.recv(), 20)
            return "echo:%d %s" % (len(back), "same" if back == data else "different")
        except websockets.exceptions.ConnectionClosed as e:
            return "closed:%d" % e.code
    if name == "client-close":
        await ws.send("bye soon")
        first = show(await ws.recv())
        await ws.close(1000, "done")
        return "%s closed:%d" % (first, ws.close_code)
    if name == "server-close":
        await ws.send("close-me")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            return "still open"
        except websockets.exceptions.ConnectionClosed as e:
            return "closed:%d:%s" % (e.code, e.reason)
    return "unknown case"


async def main(base, authorization, cases):
    headers = {"Authorization": authorization}
    for case in cases:
        path, *words = case.split()
        try:
            async with websockets.connect(
                base + path, extra_headers=headers, open_timeout=10, close_timeout=5, max_size=None
            ) as ws:
                result = await asyncio.wait_for(run_case(ws, words), 30)
        except Exception as e:  # reported, so that the test shows what went wrong
            result = "failed: %s %s" % (type(e).__name__, e)
        print("%s: %s" % (case, result), flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
