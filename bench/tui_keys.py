"""Typing into the terminal client: the real `tarnwick tui` on a pseudo-terminal at 200 × 60 with a
10,000-line chat open and the composer focused, against the stand-in service of tui_stub.

1. Key to screen: 1,000 typed characters, each from writing its byte to reading the first whole frame
   that shows it; p99 against tmux's own for the same keys echoed by `cat` in a 200 × 60 pane whose
   client is attached to a pseudo-terminal of this harness (target <= 2x).
2. The bytes of the frame after one keystroke against a full redraw (^L) (target <= 0.05x).
3. A 1 MiB bracketed paste: from its first byte to the first frame that shows its end, against `cat`
   draining the same bytes from a pseudo-terminal (target <= 2x); and the key-to-screen median with a
   100 KB draft against an empty one (target <= 2x).
Usage: tui_keys.py <tarnwick binary>
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tui_stub import Client, Stub, home, long_chat  # noqa: E402

FRAME_END = b"\x1b[?2026l"
ESCAPES = re.compile(rb"\x1b\[[0-9;?<>=]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[@-Z\\-_=>78]")
LETTERS = b"abcdefgijknopqrsuvwxyz"


def text_of(data):
    return ESCAPES.sub(b"", data)


def read_until(c, done, timeout=20.0):
    """Reads `c` until done(bytes so far) is true; returns the bytes and the time of that read."""
    out = bytearray()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        ready, _, _ = select.select([c.fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            continue
        try:
            out += os.read(c.fd, 1 << 16)
        except BlockingIOError:
            continue
        if done(out):
            return bytes(out), time.monotonic()
    raise SystemExit(f"timed out waiting for the screen; the last bytes: {bytes(out[-300:])!r}")


def frame_with(data, letter):
    """The first whole frame of `data` whose text holds `letter`, or None."""
    start = 0
    while True:
        end = data.find(FRAME_END, start)
        if end < 0:
            return None
        if letter in text_of(data[start:end]):
            return data[start:end + len(FRAME_END)]
        start = end + len(FRAME_END)


def shown_frame(letter):
    return lambda data: frame_with(data, letter) is not None


def big_frame(data):
    """Done at the first whole frame of over 1,000 bytes: the one a paste brings (the client draws none
    while a paste comes in, and an idle frame is a few bytes)."""
    start = 0
    while True:
        end = data.find(FRAME_END, start)
        if end < 0:
            return False
        if end - start > 1000:
            return True
        start = end + len(FRAME_END)


def settle(c, seconds=0.02):
    c.read(seconds)


def type_keys(c, count, framed):
    """Latencies in ms of `count` typed letters, and the bytes of each key's frame."""
    latencies, sizes = [], []
    for i in range(count):
        letter = LETTERS[i % len(LETTERS):i % len(LETTERS) + 1]
        settle(c, 0.01)
        t0 = time.monotonic()
        c.write(letter)
        if framed:
            data, t1 = read_until(c, shown_frame(letter))
            sizes.append(len(frame_with(data, letter)))
        else:
            data, t1 = read_until(c, lambda d, letter=letter: letter in text_of(d))
        latencies.append((t1 - t0) * 1000)
    return latencies, sizes


def p(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def tmux_reference(count):
    name = f"tui-keys-{os.getpid()}"
    h = tempfile.mkdtemp()
    env = {"HOME": h, "PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "LANG": "C.UTF-8"}
    subprocess.run(["/usr/bin/tmux", "-L", name, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "60",
                    "cat", ";", "set-option", "-g", "status", "off"], env=env, check=True)
    try:
        c = Client(["/usr/bin/tmux", "-L", name, "attach"], h)
        c.read(1.5)
        latencies, _ = type_keys(c, count, framed=False)
        c.end()
    finally:
        subprocess.run(["/usr/bin/tmux", "-L", name, "kill-server"], env=env)
        shutil.rmtree(h, ignore_errors=True)
    return latencies


def cat_drain(payload):
    """Seconds for `head -c` to read `payload` from a raw pseudo-terminal."""
    h = tempfile.mkdtemp()
    c = Client(["/bin/sh", "-c", f"stty raw -echo; printf ready; head -c {len(payload)} >/dev/null; printf drained"],
               h)
    read_until(c, lambda d: b"ready" in d)
    t0 = time.monotonic()
    c.write(payload)
    read_until(c, lambda d: b"drained" in d, 60)
    took = time.monotonic() - t0
    os.waitpid(c.pid, 0)
    return took


def paste_bytes(size, marker):
    words = b"pasted words of a long text that goes on "
    body = (words * (size // len(words) + 1))[:size - len(marker)] + marker
    return b"\x1b[200~" + body + b"\x1b[201~"


def main():
    binary = sys.argv[1]
    stub = Stub(long_chat())
    folder = home(stub)
    c = Client([binary, "tui"], folder)
    # The chat's feed in; Tab moves the focus to the composer.
    c.read(4)
    c.write(b"\t")
    c.read(0.5)

    latencies, sizes = type_keys(c, 1000, framed=True)
    c.write(b"\x0c")
    full, _ = read_until(c, lambda d: FRAME_END in d)
    full_size = full.find(FRAME_END) + len(FRAME_END)
    reference = tmux_reference(1000)
    ours, theirs = p(latencies, 0.99), p(reference, 0.99)
    print(f"key to screen over 1,000 characters: p50 {p(latencies, 0.5):.2f} ms, p99 {ours:.2f} ms; "
          f"tmux echoing cat: p50 {p(reference, 0.5):.2f} ms, p99 {theirs:.2f} ms; "
          f"ratio {ours / theirs:.2f}x (target <= 2x)")
    key_frame = p(sizes, 0.5)
    print(f"frame after one keystroke: median {key_frame} bytes (p99 {p(sizes, 0.99)}); full redraw {full_size} "
          f"bytes; ratio {key_frame / full_size:.3f}x (target <= 0.05x)")

    # The paste, into an emptied draft, five times; and cat draining it five times. Medians.
    payload = paste_bytes(1 << 20, b" ENDOFTHEPASTE")
    shown, frames = [], set()
    for _ in range(5):
        c.write(b"\x15")
        c.read(0.5)
        t0 = time.monotonic()
        c.write(payload)
        data, t1 = read_until(c, big_frame, 60)
        if b"PASTE" not in text_of(data):
            raise SystemExit("the paste's frame does not show its end")
        shown.append(t1 - t0)
        frames.add(data.count(FRAME_END))
    drained = [cat_drain(payload) for _ in range(5)]
    ours, theirs = p(shown, 0.5), p(drained, 0.5)
    print(f"1 MiB bracketed paste shown after {ours * 1000:.1f} ms (median of 5), in {'/'.join(map(str, sorted(frames)))} "
          f"frame(s); cat drains it in {theirs * 1000:.1f} ms; ratio {ours / theirs:.2f}x (target <= 2x)")

    c.write(b"\x15")
    c.read(0.5)
    empty, _ = type_keys(c, 50, framed=True)
    c.write(b"\x15")
    c.read(0.5)
    settle(c)
    c.write(paste_bytes(100 * 1024, b" ENDOFTHEDRAFT"))
    read_until(c, big_frame, 30)
    c.read(0.5)
    big, _ = type_keys(c, 50, framed=True)
    print(f"key to screen with a 100 KB draft: median {p(big, 0.5):.2f} ms; with an empty draft {p(empty, 0.5):.2f} ms; "
          f"ratio {p(big, 0.5) / p(empty, 0.5):.2f}x (target <= 2x)")
    c.end()
    stub.close()
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
