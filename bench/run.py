#!/usr/bin/env python3
"""Download benchmark, run by hand: dravok-get against the tools a user would pick instead.

Starts nginx on loopback with a config of its own, then measures, several rounds each:
  * a 1 GiB file unthrottled, into a disk-backed folder and into tmpfs (throughput, CPU s/GiB);
  * a 200 MiB file at limit_rate 20m per connection (speed-up of 5 connections over 1);
  * 200 downloads of a 16 KiB file in one process: the library against curl with 200 URLs.
Writes bench/results.md (Markdown table) and bench/results.png (gnuplot).

  python3 bench/run.py [--rounds 5] [--build build/release] [--quick]
                      [--scenario disk|tmpfs|slow|many ...] [--tool NAME ...]
A run limited to some scenarios or tools prints its table and leaves results.md and
results.png as they are.
"""
import argparse
import os
import platform
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GiB = 1 << 30
MiB = 1 << 20
SCENARIOS = ["disk", "tmpfs", "slow", "many"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(root, work, port):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
user root;
worker_processes 4;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location /slow/ {{ alias {root}/; limit_rate 20m; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdin=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start")


def timed(cmd, cwd=None):
    """Wall seconds and CPU seconds (user + system) of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=600)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({r.returncode}): {r.stderr.decode()[-500:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def tools(get, url, out):
    t = {
        "dravok-get -j 5": [get, "-j", "5", "-o", out, url],
        "dravok-get --single": [get, "--single", "-o", out, url],
        "curl": ["curl", "-sS", "-o", out, url],
    }
    if shutil.which("aria2c"):
        t["aria2c -x5"] = ["aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none",
                           "--allow-overwrite=true", "-d", os.path.dirname(out),
                           "-o", os.path.basename(out), url]
    if shutil.which("axel"):
        t["axel -n5"] = ["axel", "-q", "-n", "5", "-o", out, url]
    if shutil.which("wget2"):
        t["wget2"] = ["wget2", "-q", "--no-robots", "-O", out, url]
    return t


def measure(name, cmd, out, size, rounds):
    walls, cpus = [], []
    for _ in range(rounds):
        if os.path.exists(out):
            os.unlink(out)
        wall, cpu = timed(cmd)
        if os.path.getsize(out) != size:
            raise RuntimeError(f"{name}: {os.path.getsize(out)} bytes, not {size}")
        walls.append(wall)
        cpus.append(cpu)
    os.unlink(out)
    speeds = [size / w / 1e6 for w in walls]
    return {
        "MB/s": statistics.median(speeds), "min": min(speeds), "max": max(speeds),
        "cpu_s_per_GiB": statistics.median(cpus) / (size / GiB),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--quick", action="store_true", help="256 MiB instead of 1 GiB, 3 rounds")
    ap.add_argument("--scenario", action="append", choices=SCENARIOS,
                    help="run only this scenario (repeatable)")
    ap.add_argument("--tool", action="append",
                    help="run only the tools whose name starts with this (repeatable)")
    a = ap.parse_args()
    scenarios = a.scenario or SCENARIOS
    partial = bool(a.scenario or a.tool)

    def chosen(name):
        return not a.tool or any(name.startswith(t) for t in a.tool)

    rounds = 3 if a.quick else a.rounds
    big = 256 * MiB if a.quick else GiB

    subprocess.run(["cmake", "-S", ROOT, "-B", a.build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", a.build, "-j", str(os.cpu_count()), "--target",
                    "dravok-get", "dravok"], check=True, stdout=subprocess.DEVNULL)
    get = os.path.join(a.build, "tools", "dravok-get", "dravok-get")
    libdir = os.path.join(a.build, "src")

    work = tempfile.mkdtemp(prefix="dravok-bench-")
    data = os.path.join(work, "www")
    os.makedirs(data)
    disk = tempfile.mkdtemp(prefix="dravok-bench-disk-", dir="/var/tmp")
    ram = tempfile.mkdtemp(prefix="dravok-bench-ram-", dir="/dev/shm")
    many = os.path.join(work, "many")
    os.makedirs(many)
    for name, size in (("big.bin", big), ("mid.bin", 200 * MiB), ("small.bin", 16 * 1024)):
        with open(os.path.join(data, name), "wb") as f:
            left = size
            while left:
                n = min(left, 8 * MiB)
                f.write(os.urandom(n))
                left -= n
    many_bin = os.path.join(work, "many_downloads")
    subprocess.run(["cc", "-O2", "-I", os.path.join(ROOT, "include"),
                    os.path.join(HERE, "many_downloads.c"), "-L", libdir, "-ldravok", "-pthread",
                    f"-Wl,-rpath,{libdir}", "-o", many_bin], check=True)

    port = free_port()
    nginx = start_nginx(data, work, port)
    base = f"http://127.0.0.1:{port}"
    rows = []  # (scenario, tool, result)
    try:
        for label, folder in (("disk", disk), ("tmpfs", ram)):
            if label not in scenarios:
                continue
            out = os.path.join(folder, "out.bin")
            for name, cmd in tools(get, f"{base}/big.bin", out).items():
                if not chosen(name):
                    continue
                print(f"{label}: {name}", flush=True)
                rows.append((f"{big // MiB} MiB unthrottled, {label}", name,
                             measure(name, cmd, out, big, rounds)))
        out = os.path.join(ram, "out.bin")
        for name, cmd in tools(get, f"{base}/slow/mid.bin", out).items():
            if "slow" not in scenarios or not chosen(name):
                continue
            print(f"20 MiB/s per connection: {name}", flush=True)
            rows.append(("200 MiB, limit_rate 20m", name, measure(name, cmd, out, 200 * MiB, rounds)))

        per_lib = per_curl = None
        if "many" in scenarios:
            print("200 x 16 KiB", flush=True)
            n = 200
            lib = [timed([many_bin, str(n), f"{base}/small.bin", many])[0]
                   for _ in range(rounds)]
            curl_cmd = ["curl", "-sS"]
            for i in range(n):
                curl_cmd += ["-o", os.path.join(many, f"c{i}.bin"), f"{base}/small.bin"]
            cur = [timed(curl_cmd)[0] for _ in range(rounds)]
            per_lib = statistics.median(lib) / n * 1000
            per_curl = statistics.median(cur) / n * 1000
    finally:
        nginx.terminate()
        nginx.wait()
        for d in (work, disk, ram):
            shutil.rmtree(d, ignore_errors=True)

    # Report.
    md = ["# Benchmark results", "",
          f"Machine: {platform.node()}, {os.cpu_count()} cores, {platform.platform()}; "
          f"nginx on 127.0.0.1; {rounds} rounds each, median (min-max).", "",
          "| scenario | tool | MB/s | min-max | CPU s/GiB |", "|---|---|---:|---:|---:|"]
    for scen, name, r in rows:
        md.append(f"| {scen} | {name} | {r['MB/s']:.0f} | {r['min']:.0f}-{r['max']:.0f} | "
                  f"{r['cpu_s_per_GiB']:.2f} |")
    md += ["", "## Against the targets", ""]
    for label in ("disk", "tmpfs"):
        scen = f"{big // MiB} MiB unthrottled, {label}"
        res = {name: r["MB/s"] for s, name, r in rows if s == scen}
        cpu = {name: r["cpu_s_per_GiB"] for s, name, r in rows if s == scen}
        peers = {k: v for k, v in res.items() if not k.startswith("dravok")}
        ours = res.get("dravok-get -j 5")
        if ours is None:
            continue
        line = f"- {scen}: 5 ranges {ours:.0f} MB/s"
        if peers:
            best = max(peers, key=peers.get)
            line += f" = {ours / peers[best]:.2f}x the fastest peer ({best}, {peers[best]:.0f})"
        if "aria2c -x5" in res:
            line += f", {ours / res['aria2c -x5']:.2f}x aria2c -x5"
        if "curl" in res:
            line += f"; vs curl {ours / res['curl']:.2f}x"
            line += f"; CPU {cpu['dravok-get -j 5']:.2f} s/GiB vs curl {cpu['curl']:.2f}"
        md.append(line)
    slow = {name: r["MB/s"] for s, name, r in rows if s == "200 MiB, limit_rate 20m"}
    if "curl" in slow:
        one = slow["curl"]
        md.append("- limit_rate 20m per connection, speed-up over one connection (curl): " +
                  ", ".join(f"{k} {v / one:.2f}x" for k, v in slow.items()))
    if per_lib is not None:
        md.append(f"- 200 x 16 KiB in one process: library {per_lib:.2f} ms per download, "
                  f"curl {per_curl:.2f} ms per URL: {per_lib / per_curl:.2f}x")
    text = "\n".join(md) + "\n"
    print(text)
    if partial:
        return
    with open(os.path.join(HERE, "results.md"), "w") as f:
        f.write(text)

    if shutil.which("gnuplot"):
        dat = os.path.join(HERE, "results.dat")
        with open(dat, "w") as f:
            for scen, name, r in rows:
                f.write(f"\"{scen}: {name}\" {r['MB/s']:.1f} {r['min']:.1f} {r['max']:.1f}\n")
        subprocess.run(["gnuplot", "-e", f"""
set terminal pngcairo size 1200,700 noenhanced; set output '{HERE}/results.png';
set style data histogram; set style fill solid 0.8; set boxwidth 0.8;
set ylabel 'MB/s (median)'; set xtics rotate by -50 font ',8'; set key off;
set title 'Downloads from nginx on loopback';
plot '{dat}' using 2:xtic(1) lc rgb '#3b7dd8'
"""], check=False)
        os.unlink(dat)


if __name__ == "__main__":
    main()
