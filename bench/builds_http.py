"""The figures of bench/builds.sh: see there. Usage: builds_http.py <tarnwick binary> [rounds]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HealthProbe, Service, free_port, start_nginx  # noqa: E402

SIZE = 400 << 20
DOWNLOADS = 4
BASE = "https://mac.tail1234.ts.net:8443"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 8 << 20))
            f.write(chunk)
            left -= len(chunk)


def curl(url):
    """Starts one download to nowhere; its output is "status bytes bytes-per-second"."""
    return subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}",
                             url], stdout=subprocess.PIPE, text=True)


def finished(process):
    out, _ = process.communicate()
    status, size, speed = out.split()
    assert status == "200" and int(size) == SIZE, out
    return float(speed)


def download(url):
    return finished(curl(url))


def nginx(work, folder):
    """nginx serving `folder` with sendfile on a free port, as bench/http.sh runs it; (process, port)."""
    port = free_port()
    process = start_nginx(work, port, folder, server_lines="    location / { default_type application/octet-stream; }\n",
                          http_lines="  sendfile on;\n  tcp_nopush on;\n")
    return process, port


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - start


def percentile(times, share):
    return times[min(len(times) - 1, int(len(times) * share))] * 1000


def publish(service, source, name):
    body = json.dumps({"path": source, "name": name, "bundleID": "com.example.app", "version": "1"})
    start = time.perf_counter()
    status, answer = service.request("POST", "/v1/builds/publish", body, timeout=300)
    took = time.perf_counter() - start
    assert status == 201, answer
    return took


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"load before: {load()}")
    service = Service(binary)
    config_path = os.path.join(service.home, ".tarnwick", "config.json")
    with open(config_path) as f:
        config = json.load(f)
    config["publicURL"] = BASE
    with open(config_path, "w") as f:
        json.dump(config, f)
    secret = config["buildSecret"]
    # nginx's workers run as an unprivileged user: its folder and file are readable by all.
    www = tempfile.mkdtemp(prefix="tarnwick-bench-www-")
    work = tempfile.mkdtemp(prefix="tarnwick-bench-nginx-")
    os.chmod(www, 0o755)
    source = os.path.join(www, "App.ipa")
    random_file(source, SIZE)
    os.chmod(source, 0o644)
    server = None
    try:
        service.start()
        server, port = nginx(work, www)
        folder = os.path.join(service.home, ".tarnwick", "builds", "App")

        # Publishing against cp into the same folder, alternating: a name not published yet against a
        # cp to a new file, and a publish that replaces the build against a cp over the file there.
        # Each starts with what came before on the disk (sync, untimed), so none pays for another's
        # writes.
        builds = os.path.join(service.home, ".tarnwick", "builds")
        publish(service, source, "App")
        target = os.path.join(folder, "cp-reference.ipa")
        fresh_cp, fresh_publish, over_cp, over_publish = [], [], [], []
        for r in range(rounds):
            if os.path.exists(target):
                os.unlink(target)
            shutil.rmtree(os.path.join(builds, "Fresh"), ignore_errors=True)
            subprocess.run(["sync"], check=True)
            fresh_cp.append(timed(["cp", source, target]))
            subprocess.run(["sync"], check=True)
            over_cp.append(timed(["cp", source, target]))
            subprocess.run(["sync"], check=True)
            fresh_publish.append(publish(service, source, "Fresh"))
            subprocess.run(["sync"], check=True)
            over_publish.append(publish(service, source, "App"))
        os.unlink(target)
        fresh = statistics.median(fresh_publish) / statistics.median(fresh_cp)
        over = statistics.median(over_publish) / statistics.median(over_cp)

        # GET /v1/health with nothing else running: the machine's own spread.
        probe = HealthProbe(service).start()
        time.sleep(3)
        idle = sorted(probe.stop())

        # One download at a time, ours and nginx's in turn.
        ours_url = f"http://127.0.0.1:{service.port}/b/{secret}/App/App.ipa"
        theirs_url = f"http://127.0.0.1:{port}/App.ipa"
        download(ours_url)
        download(theirs_url)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(download(ours_url))
            theirs.append(download(theirs_url))
        ours_median, theirs_median = statistics.median(ours), statistics.median(theirs)

        # Memory with four downloads at once, sampled every few milliseconds.
        growth = []
        for _ in range(rounds):
            before = service.rss()
            peak = before
            running = [curl(ours_url) for _ in range(DOWNLOADS)]
            while any(p.poll() is None for p in running):
                peak = max(peak, service.rss())
                time.sleep(0.002)
            for p in running:
                finished(p)
            growth.append(peak - before)

        # Health while a publish and four downloads run.
        probe = HealthProbe(service).start()
        time.sleep(0.2)
        for r in range(rounds):
            publishing = threading.Thread(target=publish, args=(service, source, f"Load{r % 2}"))
            publishing.start()
            running = [curl(ours_url) for _ in range(DOWNLOADS)]
            for p in running:
                finished(p)
            publishing.join()
        times = sorted(probe.stop())
        p99 = percentile(times, 0.99)
        p50 = statistics.median(times) * 1000

        # The same probe while the same work loads the machine without the service doing it: four
        # downloads from nginx and a cp of the file.
        probe = HealthProbe(service).start()
        time.sleep(0.2)
        for r in range(rounds):
            copying = subprocess.Popen(["cp", source, os.path.join(folder, "cp-load.ipa")])
            running = [curl(theirs_url) for _ in range(DOWNLOADS)]
            for p in running:
                finished(p)
            copying.wait()
        elsewhere = sorted(probe.stop())
    finally:
        if server:
            server.terminate()
            server.wait()
        service.stop()
        shutil.rmtree(www, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    mib = 1 << 20
    ratio = ours_median / theirs_median
    print(f"download of a {SIZE // mib} MiB .ipa over loopback, median of {rounds}: tarnwick "
          f"{ours_median / mib:.0f} MiB/s, nginx (sendfile) {theirs_median / mib:.0f} MiB/s")
    print(f"  rounds tarnwick {' '.join(f'{s / mib:.0f}' for s in ours)}; nginx {' '.join(f'{s / mib:.0f}' for s in theirs)}")
    print(f"  ratio {ratio:.2f} (target at least 0.8): {'met' if ratio >= 0.8 else 'NOT met'}")
    worst = max(growth) / mib
    print(f"RSS growth with {DOWNLOADS} downloads at once: worst {worst:.1f} MiB of "
          f"{' '.join(f'{g / mib:.1f}' for g in growth)} (target under 16): {'met' if worst < 16 else 'NOT met'}")
    print(f"GET /v1/health during a {SIZE // mib} MiB publish and {DOWNLOADS} downloads ({len(times)} probes): "
          f"p50 {p50:.2f} ms, p99 {p99:.2f} ms (target under 5): {'met' if p99 < 5 else 'NOT met'}")
    print(f"  the same probe while nginx serves 4 downloads and cp copies the file ({len(elsewhere)} probes): "
          f"p50 {statistics.median(elsewhere) * 1000:.2f} ms, p99 {percentile(elsewhere, 0.99):.2f} ms")
    print(f"  the same probe with nothing else running ({len(idle)} probes): p50 {statistics.median(idle) * 1000:.2f} ms, "
          f"p99 {percentile(idle, 0.99):.2f} ms")
    ms = lambda values: " ".join(f"{v * 1000:.0f}" for v in values)  # noqa: E731
    print(f"publish of the {SIZE // mib} MiB .ipa under a new name: median {statistics.median(fresh_publish) * 1000:.0f} ms "
          f"({ms(fresh_publish)}); cp to a new file in the same folder {statistics.median(fresh_cp) * 1000:.0f} ms "
          f"({ms(fresh_cp)}); ratio {fresh:.2f} (target at most 1.5): {'met' if fresh <= 1.5 else 'NOT met'}")
    print(f"publish replacing the build: median {statistics.median(over_publish) * 1000:.0f} ms ({ms(over_publish)}); "
          f"cp over the file there {statistics.median(over_cp) * 1000:.0f} ms ({ms(over_cp)}); ratio {over:.2f} "
          f"(target at most 1.5): {'met' if over <= 1.5 else 'NOT met'}")
    print(f"load after: {load()}")


if __name__ == "__main__":
    main()
