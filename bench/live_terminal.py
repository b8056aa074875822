"""The live-terminal wrapper's own figures, with the fake agent (tests/support/fake-agent) behind it and
this script in the developer's place on a pseudo-terminal of 40 rows and 120 columns:

  relay   200 MB flooded by the agent through `tarnwick claude`, beside util-linux `script -q -c`
          relaying the same agent (target: the wrapper at least 0.8 times script's rate); best of three
  echo    keystroke echo: one byte typed, the agent writes it back, the time until it shows; p99 over
          1,000 keys while idle (target: 5 ms), and while a control client stays silent and another
          asks "shows" 20 times a second over a full scrollback (target: 20 ms)

    python3 bench/live_terminal.py TARNWICK FAKE_AGENT WORK_FOLDER
"""
import json
import os
import pty
import select
import signal
import socket
import statistics
import subprocess
import sys
import termios
import threading
import time
import struct
import fcntl

RELAY_BYTES = 200 * 1000 * 1000
ROUNDS = 3
KEYS = 1000


def open_terminal(rows=40, cols=120):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    return master, slave


def environment(home, scenario):
    return {"HOME": home, "PATH": os.path.join(home, ".local", "bin") + ":/usr/bin:/bin", "TERM": "xterm-256color",
            "LANG": "C.UTF-8", "FAKE_AGENT_SCENARIO": json.dumps(scenario)}


def start(argv, home, scenario):
    """argv on a fresh terminal as its controlling terminal; returns (process, master)."""
    master, slave = open_terminal()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=environment(home, scenario),
                            cwd=home, start_new_session=True)
    os.close(slave)
    return proc, master


def relay(argv, home):
    """Seconds from the start until the flood has been read and the program has ended."""
    proc, master = start(argv, home, [{"flood": RELAY_BYTES}, {"exit": 0}])
    began = time.monotonic()
    got = 0
    while True:
        try:
            data = os.read(master, 1 << 20)
        except OSError:  # EIO: nobody holds the terminal any more
            break
        if not data:
            break
        got += len(data)
    proc.wait()
    seconds = time.monotonic() - began
    os.close(master)
    if got < RELAY_BYTES:
        raise SystemExit("relay: only %d bytes arrived through %s" % (got, argv[0]))
    return seconds


def install(home, fake):
    bin_dir = os.path.join(home, ".local", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    link = os.path.join(bin_dir, "claude")
    if not os.path.islink(link):
        os.symlink(fake, link)


def read_until(master, wanted, limit=30):
    seen = b""
    until = time.monotonic() + limit
    while wanted not in seen:
        left = until - time.monotonic()
        if left <= 0:
            raise SystemExit("echo: %r never showed" % wanted)
        ready, _, _ = select.select([master], [], [], left)
        if ready:
            seen += os.read(master, 1 << 16)
    return seen


def echo_p99(master):
    """Types KEYS single bytes a few milliseconds apart; p99 of the time until each shows."""
    samples = []
    for i in range(KEYS):
        key = b"abcdefghijklmnopqrstuvwxyz"[i % 26:i % 26 + 1]
        began = time.perf_counter()
        os.write(master, key)
        read_until(master, key)
        samples.append((time.perf_counter() - began) * 1000)
        time.sleep(0.003)
    samples.sort()
    return samples[int(len(samples) * 0.99) - 1], statistics.median(samples)


class Pressure:
    """A client that connects and never says a thing (again and again), and another that asks whether
    the screen shows a snippet 20 times a second."""

    def __init__(self, path):
        self.path = path
        self.stop = False
        self.asked = 0
        self.threads = [threading.Thread(target=self.silent), threading.Thread(target=self.shows)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *_):
        self.stop = True
        for t in self.threads:
            t.join()

    def silent(self):
        while not self.stop:
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.path)
            s.settimeout(0.2)
            while not self.stop:
                try:
                    if not s.recv(100):
                        break
                except socket.timeout:
                    continue
            s.close()

    def shows(self):
        request = json.dumps({"shows": "nosuchsnippetanywhereonthisscreenatall42"}).encode() + b"\n"
        while not self.stop:
            began = time.monotonic()
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.path)
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            s.close()
            if b'"shows"' not in answer:
                raise SystemExit("shows: unexpected answer %r" % answer)
            self.asked += 1
            time.sleep(max(0.0, 0.05 - (time.monotonic() - began)))


def main():
    tarnwick, fake, work = sys.argv[1:4]
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    install(home, fake)
    claude = os.path.join(home, ".local", "bin", "claude")

    # Relay: alternate the two so that the machine's drift spreads over both; best of each.
    ours, theirs = [], []
    for _ in range(ROUNDS):
        ours.append(relay([tarnwick, "claude"], home))
        theirs.append(relay(["/usr/bin/script", "-q", "-c", claude, "/dev/null"], home))
    mb = RELAY_BYTES / 1e6
    print("relay   %d MB: wrapper %.0f MB/s, script -q -c %.0f MB/s, ratio %.2f (target >= 0.80)" %
          (mb, mb / min(ours), mb / min(theirs), min(theirs) / min(ours)))

    # Echo: a full scrollback of long lines first, then the agent writes back every byte typed.
    line = "scrolled line of a long conversation with the agent, holding words and numbers 0123456789"
    proc, master = start([tarnwick, "claude"], home, [{"lines": 4500, "line": line}, {"write": "ready\r\n"},
                                                     {"echo": "raw"}])
    read_until(master, b"ready")
    live = os.path.join(home, ".tarnwick", "live")
    record = os.path.join(live, "%d.json" % proc.pid)
    until = time.monotonic() + 10
    while not os.path.exists(record) and time.monotonic() < until:
        time.sleep(0.01)
    idle, idle_median = echo_p99(master)
    print("echo    idle: p99 %.2f ms (median %.2f ms; target <= 5)" % (idle, idle_median))
    with Pressure(os.path.join(live, "%d.sock" % proc.pid)) as pressure:
        time.sleep(0.5)
        busy, busy_median = echo_p99(master)
        asked = pressure.asked
    print("echo    silent client + shows 20/s over 4,000 lines: p99 %.2f ms (median %.2f ms; target <= 20; %d asked)"
          % (busy, busy_median, asked))
    os.kill(proc.pid, signal.SIGHUP)
    proc.wait()
    os.close(master)


main()
