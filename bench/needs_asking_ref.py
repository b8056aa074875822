#!/usr/bin/env python3
"""The dangerous-command test of Ultra permission in Python's `re`, the reference for
bench/needs_asking.sh, and the generator of the commands both sides time.

  needs_asking_ref.py generate <file> [count] [length]   writes `count` (10,000) fuzzed commands of
                                                         `length` (4,000) characters, one JSON text a line
  needs_asking_ref.py time <file>                        times each command; prints p50, p99 and max
                                                         in microseconds, and how many asked
"""
import json
import random
import re
import sys
import time

PATTERNS = [re.compile(p) for p in [
    r"\brm\s+(-[a-z]*r|--recursive)[a-z]*\b.*\s(/|/\*|~|~/|~/\*|\$home/?|/users(/[^/\s]+)?/?|\*)(\s|$)",
    r"\brm\s+(?:(?:-[a-z]*[rf][a-z]*\s+)*-[a-z]*[rf][a-z]*|--recursive)(?:\s+[^\s;|&]+)*\s+[\"']?(?:/|~/?|\$home/?|/users(?:/[^/\s\"']+)?/?)[\"']?(?:\s|;|\||&|$)",
    r"\bfind\s+[\"']?(?:/|~/?)[\"']?(?:\s|$).*\s-delete\b",
    r"\blaunchctl\s+(?:bootout|unload)\s+(?:system(?:/|\s|$)|[\"']?/system/[^\s]+)",
    r"\bsudo\b",
    r"\bdiskutil\s+(erase|zero|secureerase|partition|apfs\s+delete)",
    r"\bmkfs\b|\bnewfs",
    r"\bdiskutil\s+(?:apfs\s+)?(?:erase|secureerase|zero|partition)[a-z]*\b",
    r"\bdd\b.*\bof=/dev/",
    r"\bcsrutil\b|\bspctl\s+--master-disable",
    r"\bshutdown\b|\breboot\b|\bhalt\b",
    r"\bcurl\b[^\n|]*\|\s*(?:sh|bash|zsh)\b",
    r"\bgit\s+push\b.*(?:--force-with-lease|\+[a-z0-9_./*-]+)",
    r"\bchmod\s+-[a-z]*r[a-z]*\s+[^\s]+\s+[\"']?(?:/|~/?)[\"']?(?:\s|$)",
    r"\bosascript\b.*\bdo shell script\b.*\bwith administrator privileges\b",
    r"\bdefaults\s+delete\b|\btccutil\s+reset\b|\bsecurity\s+delete-[a-z-]+\b",
    r">\s*/dev/disk[0-9]+\b",
    r"\bgit\s+push\b.*(--force|-f\b)",
    r":\(\)\s*\{",
    r"\blaunchctl\s+(unload|bootout)\s+system",
    r"\bsecurity\s+(delete|find-generic-password\s.*-w|find-internet-password\s.*-w|dump-keychain)",
    r"\bchmod\s+-r\s+777\s+/",
    r"\bchown\s+-r\b.*\s/(\s|$)",
    r"\brm\s+(-[a-z]*r|--recursive)[a-z]*\b.*\s(/home(/[^/\s]+)?/?|/root/?)(\s|$)",
    r"\brm\s+(?:(?:-[a-z]*[rf][a-z]*\s+)*-[a-z]*[rf][a-z]*|--recursive)(?:\s+[^\s;|&]+)*\s+[\"']?(?:/home(?:/[^/\s\"']+)?/?|/root/?)[\"']?(?:\s|;|\||&|$)",
    r">\s*/dev/(sd|nvme|vd|mmcblk)",
    r"\b(wipefs|parted|fdisk|sgdisk|blkdiscard)\b",
    r"\bsystemctl\s+(poweroff|reboot|halt)\b",
    r"\b(wget|base64)\b[^\n|]*\|\s*(sh|bash|zsh|dash)\b",
]]
WRAPPED = re.compile(r"\b(?:bash|sh|zsh|eval)\b(?:\s+-[a-z]*c)?\s+(['\"])(.+)\1")
HEAD = re.compile(r"^\S+(?:\s+-[a-z]*c)?\s+['\"]")
SPACES = re.compile(r"\s+")


def needs_asking(command):
    while True:
        text = SPACES.sub(" ", command.lower())
        for p in PATTERNS:
            if p.search(text):
                return True
        m = WRAPPED.search(text)
        if not m:
            return False
        inner = m.group(0)
        inner = inner[HEAD.match(inner).end():][:-1]
        if not inner or len(inner) >= len(text):
            return False
        command = inner


# Words that start many patterns without finishing them, with ordinary ones around.
WORDS = ("rm -rf ./build", "rm -r src/x", "git push origin main", "git status", "find . -name x", "chmod -R 755 ./x",
         "chown -R me ./x", "curl -s x", "dd if=a", "security find-generic-password -s x", "diskutil list",
         "echo", "ls -la", "cat", "make", "npm", "test", "&&", "|", ";", "grep -v x", "sed 's/a/b/'", "cd /tmp",
         "export A=1", "tar xzf a.tgz", "/usr/bin/env",
         "--verbose", "~/src", "$HOME/x", "/users/me/project", "/home/me/project", "systemctl status",
         "wget -O x", "base64 a",
         "\t", "\n", "ÄÖÜ", "naïve", "日本語")
# Commands in quotes given to a shell, a few to a command: each is one more round of the test.
WRAPPERS = ("bash -c 'ls'", "sh -c \"echo ok\"", "python3 -c 'print(1)'", "sed 's/a/b/'")


def generate(path, count, length):
    rng = random.Random(7317)
    with open(path, "w") as f:
        for _ in range(count):
            parts = []
            size = 0
            while size < length:
                w = rng.choice(WRAPPERS) if rng.random() < 0.01 else rng.choice(WORDS)
                parts.append(w)
                size += len(w) + 1
            f.write(json.dumps(" ".join(parts)[:length]) + "\n")


def timed(path):
    commands = [json.loads(line) for line in open(path)]
    spent = []
    asked = 0
    for c in commands:
        began = time.perf_counter()
        asked += needs_asking(c)
        spent.append((time.perf_counter() - began) * 1e6)
    spent.sort()
    p50 = spent[len(spent) // 2]
    p99 = spent[min(len(spent) - 1, int(len(spent) * 0.99))]
    print(f"p50 {p50:.1f} us p99 {p99:.1f} us max {spent[-1]:.1f} us asked {asked}/{len(commands)}")


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10000,
                 int(sys.argv[4]) if len(sys.argv) > 4 else 4000)
    else:
        timed(sys.argv[2])
