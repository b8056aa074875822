#!/usr/bin/env python3
"""Image uploads through the real service (POST /v1/chat-images) whose headers cost far more to read
than the file's size suggests, when a reader inflates or keeps what comes before the first image.

- png: 89 iTXt chunks of about 7.7 KB, each 7.9 MB once inflated (about 690 KB on the wire);
- jpeg: 89 comment markers of 7.7 KB before the frame;
- gif: 89 comment extensions of 7.7 KB before the first image;
- plain png: the same header followed directly by 690 KB of image data, the route's cost for an
  ordinary image of that size (the body's parse, the base64 decode and the stored file's fsync).

For each: the upload's time (median of five, each a new id, on an idle service) and how much the
service's peak resident memory (VmHWM) grew over them. Then GET /v1/sessions over 40 transcripts, the
median of 30 idle calls beside the median and worst of the calls made while eight PNG uploads run at
once (the chat service must stay free while images are checked).

With the image_info_bench program as a second argument, the same files go through imageInfo alone
first (the header read without the route, its body parse and the stored file's fsync).

Usage: image_bomb_http.py <tarnwick binary> [image_info_bench binary]
"""
import base64
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

binary = sys.argv[1]
CHUNKS = 89
INFLATED = 7_900_000


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bomb(width=64, height=48):
    text = b"Comment\0\x01\x00\0\0" + zlib.compress(b"A" * INFLATED, 9)
    rows = b"".join(b"\0" + b"\0" * 3 * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"iTXt", text) * CHUNKS + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def plain_png(width=64, height=48):
    noise = bytes((i * 2654435761 >> 13) & 0xFF for i in range(690_000))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", noise) + chunk(b"IEND", b""))


def magick(args, folder):
    program = shutil.which("magick") or shutil.which("convert")
    out = os.path.join(folder, args[-1])
    subprocess.run([program] + args[:-1] + [out], check=True)
    with open(out, "rb") as f:
        return f.read()


def jpeg_comments(folder):
    base = magick(["-size", "64x48", "plasma:", "base.jpg"], folder)
    comment = b"\xff\xfe" + struct.pack(">H", 7_702) + b"c" * 7_700
    return base[:2] + comment * CHUNKS + base[2:]


def gif_comments(folder):
    base = magick(["-size", "64x48", "xc:green", "base.gif"], folder)
    # After the header, the screen descriptor and its global colour table.
    flags = base[10]
    at = 13 + (3 * 2 ** ((flags & 7) + 1) if flags & 0x80 else 0)
    blocks = (b"\xff" + b"c" * 255) * 30
    comment = b"\x21\xfe" + blocks + b"\x00"
    return base[:at] + comment * CHUNKS + base[at:]


def write_transcripts(home, count=40):
    folder = os.path.join(home, ".claude", "projects", "-w-app")
    os.makedirs(folder)
    now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    for i in range(count):
        sid = str(uuid.UUID(int=i + 1, version=4))
        lines = []
        for k in range(30):
            kind = "user" if k % 2 == 0 else "assistant"
            lines.append(json.dumps({"type": kind, "sessionId": sid, "cwd": "/w/app", "timestamp": now,
                                     "uuid": "u%d" % k,
                                     "message": {"role": kind, "content": "step %d of the change to the parser" % k}}))
        with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
            f.write("\n".join(lines) + "\n")


def peak(svc):
    with open(f"/proc/{svc.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def upload(svc, data, mime):
    body = json.dumps({"id": str(uuid.uuid4()), "mimeType": mime, "data": base64.b64encode(data).decode()})
    start = time.perf_counter()
    status, answer = svc.request("POST", "/v1/chat-images", body, timeout=600)
    return time.perf_counter() - start, status


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def main():
    folder = tempfile.mkdtemp(prefix="tarnwick-bomb-")
    try:
        fixtures = [("png", "image/png", png_bomb()), ("plain png", "image/png", plain_png())]
        try:
            fixtures.append(("jpeg", "image/jpeg", jpeg_comments(folder)))
            fixtures.append(("gif", "image/gif", gif_comments(folder)))
        except (OSError, subprocess.CalledProcessError, TypeError) as e:
            print("ImageMagick missing, only the PNG is measured:", e)
        if len(sys.argv) > 2:
            paths = []
            for name, _, data in fixtures:
                paths.append(os.path.join(folder, name.replace(" ", "-") + ".image"))
                with open(paths[-1], "wb") as f:
                    f.write(data)
            sys.stdout.flush()
            subprocess.run([sys.argv[2]] + paths, check=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for name, mime, data in fixtures:
        with Service(binary) as svc:
            svc.request("GET", "/v1/health")
            before = peak(svc)
            times, statuses = [], set()
            for _ in range(5):
                seconds, status = upload(svc, data, mime)
                times.append(seconds)
                statuses.add(status)
            grown = peak(svc) - before
            print(f"{name}: {len(data) / 1024:.0f} KB, upload median {ms(statistics.median(times))}, "
                  f"worst {ms(max(times))}, peak memory +{grown / 2**20:.1f} MB, status {sorted(statuses)}")

    png = fixtures[0][2]
    svc = Service(binary)
    write_transcripts(svc.home)
    with svc:
        for _ in range(3):
            svc.request("GET", "/v1/sessions")

        def timed():
            start = time.perf_counter()
            status, _ = svc.request("GET", "/v1/sessions", timeout=600)
            assert status == 200, status
            return time.perf_counter() - start

        idle = statistics.median(timed() for _ in range(30))
        threads = [threading.Thread(target=upload, args=(svc, png, "image/png")) for _ in range(8)]
        busy = []
        start = time.perf_counter()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            busy.append(timed())
        for t in threads:
            t.join()
        total = time.perf_counter() - start
        print(f"GET /v1/sessions idle median {ms(idle)}; during eight PNG uploads ({ms(total)} in all, "
              f"{len(busy)} calls) median {ms(statistics.median(busy))}, worst {ms(max(busy))}, "
              f"median/idle {statistics.median(busy) / idle:.2f}x")


main()
