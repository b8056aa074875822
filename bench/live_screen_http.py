"""The live screen's figures (see live_screen.sh).

Usage: live_screen_http.py <tarnwick> <painter> <display> <seconds> <viewer.js> <work folder> <phone seeder>
"""
import json
import os
import resource
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Painter:
    """Fills the screen with the next colour 120 times a second (server-side fills)."""

    def __init__(self, program, display):
        env = dict(os.environ, DISPLAY=display)
        self.proc = subprocess.Popen([program, "paint"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.proc.stdin.write(b"p\n")
            self.proc.stdin.flush()
            self.proc.stdout.readline()
            time.sleep(1 / 120)

    def close(self):
        self.stop.set()
        self.thread.join()
        self.proc.stdin.close()
        self.proc.wait()


def phone_key(seeder, service):
    """A phone paired while the service is stopped."""
    return subprocess.run([seeder, service.home], check=True, capture_output=True, text=True).stdout.strip()


def viewers(service, key, script, mode, count, seconds):
    procs = [subprocess.Popen(["node", script, str(service.port), key, mode, str(seconds)], stdout=subprocess.PIPE)
             for _ in range(count)]
    return [json.loads(p.communicate()[0]) for p in procs]


def measure(service, key, script, mode, count, seconds, idle_rate):
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], service.rss())
            time.sleep(0.2)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    before = cpu_seconds(service.proc.pid)
    began = time.monotonic()
    seen = viewers(service, key, script, mode, count, seconds)
    wall = time.monotonic() - began
    used = cpu_seconds(service.proc.pid) - before - idle_rate * wall
    stop.set()
    t.join()
    return seen, used / wall, peak[0]


def main():
    tarnwick, painter_program, display, seconds, script, work, seeder = sys.argv[1:8]
    seconds = float(seconds)
    painter = Painter(painter_program, display)
    service = Service(tarnwick)
    os.environ["DISPLAY"] = display
    key = phone_key(seeder, service)
    service.start()
    start_rss = service.rss()
    # The idle baseline: the service with the painter running and nobody looking.
    before = cpu_seconds(service.proc.pid)
    time.sleep(3)
    idle_rate = (cpu_seconds(service.proc.pid) - before) / 3

    seen, cpu1, rss1 = measure(service, key, script, "video", 1, seconds, idle_rate)
    fps1 = seen[0]["video"] / seconds
    seen4, cpu4, rss4 = measure(service, key, script, "video", 4, seconds, idle_rate)
    fps4 = sum(s["video"] for s in seen4) / seconds / 4
    stills, _, _ = measure(service, key, script, "stills", 1, seconds, idle_rate)
    still_s = seconds / max(stills[0]["stills"], 1)
    time.sleep(25)
    end_rss = service.rss()
    service.stop()

    # ffmpeg at our size and settings on the same painter.
    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    ff = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-f", "x11grab", "-framerate", "60",
                         "-video_size", "1920x1080", "-i", display, "-vf", "scale=1600:900", "-pix_fmt", "nv12",
                         "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-b:v", "4M", "-maxrate",
                         "4M", "-bufsize", "4M", "-g", "240", "-profile:v", "main", "-t", str(seconds), "-f", "null",
                         "-"], capture_output=True, text=True)
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    frames = 0
    for line in ff.stderr.splitlines():
        if "frame=" in line:
            frames = int(line.split("frame=")[1].split()[0])
    ff_fps = frames / seconds
    ff_cpu = ((usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)) / seconds

    # heif-enc on the screen as it is now, at width 1000.
    png = os.path.join(work, "screen.png")
    subprocess.run(["import", "-display", display, "-window", "root", "-resize", "1000x", png], check=True)
    began = time.monotonic()
    subprocess.run(["heif-enc", "-q", "45", "-p", "preset=ultrafast", "-o", os.path.join(work, "s.heic"), png],
                   check=True, capture_output=True)
    heif_s = time.monotonic() - began
    painter.close()

    mib = 1 << 20
    print(f"one video viewer: {fps1:.1f} fps at {cpu1 * 100:.0f}% of a core; ffmpeg: {ff_fps:.1f} fps at "
          f"{ff_cpu * 100:.0f}% -> {fps1 / max(ff_fps, 1e-9):.2f}x the rate (>= 0.9), "
          f"{cpu1 / max(ff_cpu, 1e-9):.2f}x the CPU (<= 1.1)")
    print(f"4 video viewers: {fps4:.1f} fps each, {cpu4 * 100 / 4:.0f}% of a core per viewer -> "
          f"{(cpu4 / 4) / max(cpu1, 1e-9):.2f}x one viewer's (<= 1.1)")
    print(f"HEIC stills at width 1000: {still_s * 1000:.0f} ms a still (acknowledged at once); heif-enc "
          f"{heif_s * 1000:.0f} ms -> {still_s / heif_s:.2f}x (<= 0.8)")
    print(f"RSS: start {start_rss / mib:.1f} MiB, one viewer {rss1 / mib:.1f} MiB (<= 96), four "
          f"{rss4 / mib:.1f} MiB ({(rss4 - rss1) / 3 / mib:.1f} MiB per further one, <= 48), 25 s after the last "
          f"{end_rss / mib:.1f} MiB ({(end_rss - start_rss) / mib:+.1f}, within 16)")


main()
