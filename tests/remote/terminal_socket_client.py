#!/usr/bin/python3
"""A phone on a terminal's live socket, through python3-websockets, for the end-to-end tests.

Usage: terminal_socket_client.py PORT KEY TERMINAL SCENARIO
Prints one JSON object of what it saw.
"""
import asyncio
import base64
import json
import sys
import time
import urllib.request

import websockets

PORT, KEY, TERMINAL, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
HEADERS = {"Authorization": "Bearer " + KEY}


def http(method, path):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (PORT, path), method=method, headers=HEADERS)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def end_offset():
    return http("GET", "/v1/terminals/%s/output?wait=0&after=100000000000" % TERMINAL)[1]["next"]


def connect(after=None):
    uri = "ws://127.0.0.1:%s/v1/terminals/%s/live" % (PORT, TERMINAL)
    if after is not None:
        uri += "?after=%d" % after
    return websockets.connect(uri, extra_headers=HEADERS, max_size=None)


async def recv(ws, timeout):
    try:
        return json.loads(await asyncio.wait_for(ws.recv(), timeout))
    except asyncio.TimeoutError:
        return "timeout"
    except websockets.ConnectionClosed:
        return "closed"


async def drain(ws, quiet):
    """Messages until `quiet` seconds pass without one, or the socket closes."""
    got = []
    while True:
        m = await recv(ws, quiet)
        if m == "timeout":
            return got, False
        if m == "closed":
            return got, True
        got.append(m)


async def windows():
    end = end_offset()
    seen, total = [], 0
    async with connect() as ws:
        while total < end:
            m = await recv(ws, 5)
            if not isinstance(m, dict):
                break
            n = len(base64.b64decode(m["data"]))
            total += n
            seen.append([n, m["more"], m["start"], m["next"]])
    return {"end": end, "windows": seen}


async def silent():
    end = end_offset()
    async with connect(end) as ws:
        t0 = time.monotonic()
        m = await recv(ws, 30)
        return {"end": end, "message": m, "seconds": time.monotonic() - t0}


async def exited():
    async with connect(end_offset()) as ws:
        await ws.send(b"exit 7\n")
        last = None
        while True:
            m = await recv(ws, 10)
            if not isinstance(m, dict):
                return {"last": last, "ended": m}
            last = m
            if not m["running"]:
                break
        after, closed = await drain(ws, 1.5)
        await ws.send(b"x")
        tail, closed = await drain(ws, 5)
        return {"last": last, "afterExit": after + tail, "closedByKey": closed}


async def resizes():
    out = {}
    async with connect(end_offset()) as ws:
        await ws.send(json.dumps({"cols": 500, "rows": 300}))
        await ws.send(b"stty size; echo Z-$((6*6))\n")
        text = ""
        while "Z-36" not in text:
            m = await recv(ws, 5)
            if not isinstance(m, dict):
                break
            text += base64.b64decode(m["data"]).decode("utf-8", "replace")
        out["size"] = "300 500" in text
    for name, bad in [("cols 9", '{"cols":9,"rows":24}'), ("rows 301", '{"cols":80,"rows":301}'),
                      ("cols text", '{"cols":"80","rows":24}'), ("not json", "resize please")]:
        async with connect(end_offset()) as ws:
            await ws.send(bad)
            got, closed = await drain(ws, 5)
            out[name] = {"closed": closed, "errors": [m for m in got if "error" in m]}
    return out


async def closed_elsewhere():
    async with connect(end_offset()) as ws:
        await asyncio.sleep(0.5)
        status, _ = http("DELETE", "/v1/terminals/" + TERMINAL)
        got, closed = await drain(ws, 5)
        return {"delete": status, "messages": got, "closed": closed}


async def resume():
    async with connect(0) as ws:
        first = await recv(ws, 5)
        await ws.close()
    running = http("GET", "/v1/terminals")[1][0]["running"]
    data = base64.b64decode(first["data"])
    end = end_offset()
    async with connect(first["next"]) as ws:
        while len(data) < end:
            m = await recv(ws, 5)
            if not isinstance(m, dict):
                break
            data += base64.b64decode(m["data"])
    whole = base64.b64decode(http("GET", "/v1/terminals/%s/output?wait=0" % TERMINAL)[1]["data"])
    return {"running": running, "same": data == whole[:len(data)] and len(data) >= end, "bytes": len(data)}


async def two():
    end = end_offset()

    async def one():
        data = b""
        async with connect(0) as ws:
            while len(data) < end:
                m = await recv(ws, 5)
                if not isinstance(m, dict):
                    break
                data += base64.b64decode(m["data"])
        return data

    a, b = await asyncio.gather(one(), one())
    return {"end": end, "a": len(a), "b": len(b), "same": a == b}


SCENARIOS = {"windows": windows, "silent": silent, "exit": exited, "resize": resizes, "closed": closed_elsewhere,
             "resume": resume, "two": two}
print(json.dumps(asyncio.run(SCENARIOS[SCENARIO]())))
