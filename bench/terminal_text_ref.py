#!/usr/bin/env python3
"""The reduction of terminal output to plain text in Python's `re`, the reference for
bench/terminal_text.sh, and the generator of the output both sides reduce.

  terminal_text_ref.py generate <file>        writes 65,536 bytes of terminal output full of escape
                                              sequences (colours, cursor moves, window titles, a
                                              progress bar redrawn with carriage returns)
  terminal_text_ref.py time <file> <plain>    times `re.sub` of the escape pattern over the file
                                              (median of 200 rounds, in milliseconds) and writes the
                                              whole plain reduction to <plain> for comparison
"""
import random
import re
import statistics
import sys
import time

PATTERN = re.compile("\x1b(\\[[0-?]*[ -/]*[@-~]|\\][^\x07\x1b]*(\x07|\x1b\\\\)|[@-Z\\\\-_])")
SIZE = 65_536


def plain(text):
    text = PATTERN.sub("", text).replace("\r\n", "\n")
    return "\n".join(line.rsplit("\r", 1)[-1] for line in text.split("\n"))


def generate(path):
    rng = random.Random(7317)
    pieces = []
    size = 0
    words = ("ok", "Compiling", "src/main.rs", "warning:", "error[E0308]", "100%", "naïve", "日本語", "✓", "|", "-->")
    while size < SIZE:
        kind = rng.randrange(8)
        if kind == 0:
            piece = f"\x1b[{rng.randrange(100)};{rng.randrange(100)}m"
        elif kind == 1:
            piece = f"\x1b[{rng.randrange(1, 200)}{rng.choice('ABCDGHJKsu')}"
        elif kind == 2:
            piece = f"\x1b]0;build {rng.randrange(1000)}" + rng.choice(("\x07", "\x1b\\"))
        elif kind == 3:
            piece = "\x1b" + rng.choice("=>78DEMc")
        elif kind == 4:
            piece = f"\r[{'#' * rng.randrange(20):20}] {rng.randrange(101)}%"
        elif kind == 5:
            piece = rng.choice(("\r\n", "\n"))
        elif kind == 6:
            piece = "\x1b[?25l\x1b[2K\x1b[1G"
        else:
            piece = " " + rng.choice(words)
        pieces.append(piece)
        size += len(piece.encode())
    data = "".join(pieces).encode()[:SIZE].decode("utf-8", "ignore").encode()
    with open(path, "wb") as f:
        f.write(data)


def timed(path, out):
    text = open(path, "rb").read().decode("utf-8", "replace")
    spent = []
    for _ in range(200):
        began = time.perf_counter()
        PATTERN.sub("", text)
        spent.append((time.perf_counter() - began) * 1000)
    with open(out, "w", encoding="utf-8", newline="") as f:
        f.write(plain(text))
    print(f"re.sub median {statistics.median(spent):.3f} ms")


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2])
    else:
        timed(sys.argv[2], sys.argv[3])
