#!/usr/bin/env python3
"""A phone's live screen socket, driven through python3-websockets for the end-to-end tests.

Usage: live_screen_client.py PORT KEY SCENARIO OUTDIR [DISPLAY]
Prints one JSON object of what it saw; writes stills and the H.264 stream into OUTDIR. With DISPLAY,
a painter changes the root window's colour every 30 ms so that frames keep coming.
"""
import asyncio
import json
import os
import struct
import subprocess
import sys
import threading
import time

import websockets


def paint(display, stop):
    colours = ["#203040", "#a05010", "#10a050", "#5010a0"]
    i = 0
    while not stop.is_set():
        subprocess.run(["xsetroot", "-display", display, "-solid", colours[i % 4]],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        i += 1
        time.sleep(0.03)


async def recv(ws, timeout):
    try:
        return await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return None


def still(message):
    seq, display, x, y = struct.unpack(">IIff", message[:16])
    return {"seq": seq, "display": display, "x": x, "y": y, "bytes": len(message) - 16}


def video(message):
    kind, key, vseq, display, x, y, micros = struct.unpack(">BBIIffQ", message[:26])
    return {"kind": kind, "key": key, "vseq": vseq, "display": display, "time": micros, "unit": message[26:]}


async def stills(ws, out, result):
    first = await recv(ws, 10)
    second = await recv(ws, 10)
    result["two"] = [still(m) for m in (first, second) if isinstance(m, bytes)]
    await ws.send(json.dumps({"t": "view", "width": 100}))
    # No third still without an acknowledgement.
    result["third_without_ack"] = await recv(ws, 1.5) is not None
    began = time.monotonic()
    await ws.send(json.dumps({"t": "ack", "seq": result["two"][1]["seq"]}))
    third = await recv(ws, 10)
    result["third_after_ack_s"] = time.monotonic() - began
    with open(os.path.join(out, "narrow.heic"), "wb") as f:
        f.write(third[16:])
    await ws.send(json.dumps({"t": "ack", "seq": still(third)["seq"]}))
    await ws.send(json.dumps({"t": "view", "width": 5000, "quality": "abc"}))
    await ws.send(json.dumps({"t": "ack", "seq": 1e300}))
    wide = None
    for _ in range(4):
        m = await recv(ws, 10)
        if isinstance(m, bytes):
            wide = m
            await ws.send(json.dumps({"t": "ack", "seq": still(m)["seq"]}))
    with open(os.path.join(out, "wide.heic"), "wb") as f:
        f.write(wide[16:])
    # Hostile views change nothing that matters and the socket goes on.
    await ws.send(json.dumps({"t": "view", "width": 1e308, "display": 2.5}))
    await ws.send("not json")
    await ws.send(json.dumps({"t": "view", "display": 4242}))
    other = None
    for _ in range(6):
        m = await recv(ws, 10)
        if isinstance(m, bytes):
            other = still(m)
            await ws.send(json.dumps({"t": "ack", "seq": other["seq"]}))
    result["other_display"] = other


async def video_scenario(ws, out, result):
    await ws.send(json.dumps({"t": "view", "video": True}))
    units = []
    stream = open(os.path.join(out, "video.h264"), "wb")
    began = time.monotonic()
    key_sent_at = None
    key_after = None
    while time.monotonic() - began < 9:
        m = await recv(ws, 5)
        if m is None:
            break
        # A still already on its way when video began comes first.
        if not isinstance(m, bytes) or m[0] != 2:
            continue
        v = video(m)
        stream.write(v["unit"])
        units.append({k: v[k] for k in ("kind", "key", "vseq", "display", "time")})
        if len(units) == 1:
            result["first_head"] = v["unit"][:5].hex()
        await ws.send(json.dumps({"t": "vack", "seq": v["vseq"]}))
        if key_sent_at is None and time.monotonic() - began > 2:
            await ws.send(json.dumps({"t": "key"}))
            key_sent_at = len(units)
        elif key_sent_at is not None and key_after is None and v["key"]:
            key_after = len(units) - key_sent_at
    result["key_after"] = key_after
    # Without acknowledgements the stream stops after a few messages; "key" lets it go on.
    unacked = 0
    while True:
        m = await recv(ws, 1.5)
        if m is None:
            break
        if isinstance(m, bytes) and m[0] == 2:
            v = video(m)
            stream.write(v["unit"])
            units.append({k: v[k] for k in ("kind", "key", "vseq", "display", "time")})
            unacked += 1
    result["unacked_before_pause"] = unacked
    await ws.send(json.dumps({"t": "key"}))
    m = await recv(ws, 5)
    result["resumed_with_key"] = isinstance(m, bytes) and video(m)["key"] == 1
    if isinstance(m, bytes):
        v = video(m)
        stream.write(v["unit"])
        units.append({k: v[k] for k in ("kind", "key", "vseq", "display", "time")})
    stream.close()
    result["units"] = units


async def press(ws, out, result):
    # A button pressed from the phone, then the phone goes away without letting go.
    await ws.send(json.dumps({"t": "in", "e": [{"kind": "down", "x": 0.1, "y": 0.1}]}))
    await asyncio.sleep(0.5)


async def flip(ws, out, result):
    # Views that change the display faster than a watch comes back, then the phone goes away.
    for i in range(20):
        await ws.send(json.dumps({"t": "view", "video": True, "display": 1000 + i % 3}))
    await asyncio.sleep(0.05)


async def errors(ws, out, result):
    got = []
    began = time.monotonic()
    while time.monotonic() - began < 5.5:
        m = await recv(ws, 0.5)
        if isinstance(m, str):
            got.append(json.loads(m))
    result["errors"] = got


async def main():
    port, key, scenario, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    display = sys.argv[5] if len(sys.argv) > 5 else ""
    stop = threading.Event()
    if display:
        threading.Thread(target=paint, args=(display, stop), daemon=True).start()
    result = {}
    try:
        async with websockets.connect("ws://127.0.0.1:%s/v1/screen/live" % port,
                                      extra_headers={"Authorization": "Bearer " + key},
                                      max_size=None, ping_interval=None) as ws:
            result["state"] = json.loads(await recv(ws, 10))
            await {"stills": stills, "video": video_scenario, "errors": errors, "press": press,
                    "flip": flip}[scenario](ws, out, result)
    except websockets.exceptions.InvalidStatusCode as e:
        result["refused"] = e.status_code
    finally:
        stop.set()
    print(json.dumps(result))


asyncio.run(main())
