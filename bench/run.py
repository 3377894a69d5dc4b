#!/usr/bin/env python3
"""Download benchmark, run by hand: dravok-get against the tools a user would pick instead.

Starts nginx on loopback with a config of its own and measures in rounds: every tool runs once
per round, in an order rotated from round to round, and each target is a ratio taken within
one round (the machine's load drifts between rounds, much less within one). Every file a tool
writes is checked by its SHA-256.

Scenarios:
  disk   1 GiB unthrottled into a disk-backed folder (/var/tmp): MB/s and CPU s/GiB
  tmpfs  the same into tmpfs (/dev/shm)
  slow   200 MiB at limit_rate 20m per connection: speed-up over one connection; and
         dravok-get --limit-rate=15M with 1 and 5 ranges: the total rate it holds
  lag    5 ranges at 1 MiB/s, 64 KiB/s and 8 KiB/s per connection, under strace: how long
         received bytes wait before they are written
  many   200 downloads of a 16 KiB file in one process: the library against curl with 200 URLs

  python3 bench/run.py [--rounds 5] [--quick] [--scenario S ...] [--tool NAME ...]
                      [--baseline SOURCE_DIR] [--build DIR] [--redraw]

--baseline builds a second source tree (another commit, e.g. unpacked with `git archive`) and
runs its dravok-get (and library) in the same rounds as "... (before)". A run limited by
--scenario or --tool prints its table and leaves the results alone; a full run writes
bench/results.md, bench/results.json and bench/results.png together. --redraw draws the
picture and the table again from results.json.
"""
import argparse
import hashlib
import json
import os
import platform
import re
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
KiB = 1 << 10
SCENARIOS = ["disk", "tmpfs", "slow", "lag", "many"]
OURS = "dravok-get -j 5"
# The tool's own limit in the throttled scenario: below one connection's 20m, so that one
# range and five ranges both have to hold it.
LIMIT = "15M"
LIMITED = f"--limit-rate={LIMIT}"
BEFORE = " (before)"
# Debian packages of the peers and of the measuring itself; installed when missing.
BENCH_PACKAGES = {"aria2c": "aria2", "axel": "axel", "wget2": "wget2", "strace": "strace",
                  "nginx": "nginx-light", "curl": "curl"}
LAG_RATES = [("1m", MiB, 20 * MiB), ("64k", 64 * KiB, 1280 * KiB), ("8k", 8 * KiB, 160 * KiB)]


def log(text):
    print(text, flush=True)


def ensure_packages(packages=BENCH_PACKAGES):
    """Installs the peers, strace and matplotlib from Debian when they are missing; packages
    maps a program to the package that brings it."""
    missing = [pkg for prog, pkg in packages.items() if not shutil.which(prog)]
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        missing.append("python3-matplotlib")
    if not missing:
        return
    cmd = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y",
           "--no-install-recommends"] + missing
    if os.geteuid() != 0:
        cmd = ["sudo"] + cmd
    log("installing " + " ".join(missing))
    if subprocess.run(cmd).returncode != 0:
        # A fresh machine's package lists may be missing or out of date: read them once more.
        update = cmd[:cmd.index("install")] + ["update"]
        if subprocess.run(update).returncode != 0 or subprocess.run(cmd).returncode != 0:
            log("could not install " + " ".join(missing) + "; measuring without them")


def use_system_python():
    """Debian's python3-matplotlib lives in Debian's python: a python of one's own (pyenv, a
    virtual environment) first on PATH cannot import it. Runs the script there instead."""
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) == os.path.realpath(system) or not os.path.exists(system):
        return
    if subprocess.run([system, "-c", "import matplotlib"], capture_output=True).returncode == 0:
        os.execv(system, [system] + sys.argv)


def build(source, folder, jobs=None):
    """The library and the tool alone: no test targets, so no test packages."""
    subprocess.run(["cmake", "-S", source, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                    "-DDRAVOK_BUILD_TESTS=OFF", "-DDRAVOK_BUILD_TOOLS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j", str(jobs or os.cpu_count()), "--target",
                    "dravok-get", "dravok"], check=True, stdout=subprocess.DEVNULL)
    libdir = os.path.join(folder, "src")
    return os.path.join(folder, "tools", "dravok-get", "dravok-get"), libdir


def build_many(source, libdir, out):
    subprocess.run(["cc", "-O2", "-I", os.path.join(source, "include"),
                    os.path.join(HERE, "many_downloads.c"), "-L", libdir, "-ldravok",
                    "-pthread", "-ldl", f"-Wl,-rpath,{libdir}", "-o", out], check=True)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(root, work, port, access_log="access_log off;", host="127.0.0.1",
                http_extra="", locations="", wrap=(), ready=None):
    """nginx on host:port serving root, at full speed and under /slow/ (and the lag
    scenario's rates) limited per connection; access_log is the http block's log line,
    http_extra and locations more of the http and server blocks. wrap is a command that runs
    nginx (e.g. in a network namespace), and ready a check that it listens, for a host that
    this process cannot reach."""
    conf = os.path.join(work, "nginx.conf")
    rates = "".join(f"    location /r{name}/ {{ alias {root}/; limit_rate {name}; }}\n"
                    for name, _, _ in LAG_RATES)
    with open(conf, "w") as f:
        f.write(f"""daemon off;
user root;
worker_processes 4;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
  {access_log}
  {http_extra}
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  server {{
    listen {host}:{port};
    root {root};
    location /slow/ {{ alias {root}/; limit_rate 20m; }}
{rates}{locations}  }}
}}
""")
    proc = subprocess.Popen(list(wrap) + ["nginx", "-c", conf, "-p", work],
                            stdin=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection((host, port), timeout=0.2).close()
            return True
        except OSError:
            return False

    for _ in range(100):
        if proc.poll() is None and (ready or listening)():
            return proc
        time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start")


def random_file(path, size):
    """Writes size random bytes to path; their SHA-256."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 8 * MiB))
            h.update(block)
            f.write(block)
            left -= len(block)
    return h.hexdigest()


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(8 * MiB)
            if not block:
                return h.hexdigest()
            h.update(block)


def timed(cmd, cwd=None, timeout=900):
    """Wall seconds and CPU seconds (user + system) of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=timeout)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({r.returncode}): {r.stderr.decode()[-500:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def tools(gets, url, out):
    """gets: (label suffix, dravok-get path) pairs, the build measured first."""
    t = {}
    for suffix, get in gets:
        t[OURS + suffix] = [get, "-j", "5", "-o", out, url]
    t["dravok-get --single"] = [gets[0][1], "--single", "-o", out, url]
    t["curl"] = ["curl", "-sS", "-o", out, url]
    if shutil.which("aria2c"):
        t["aria2c -x5"] = ["aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none",
                           "--allow-overwrite=true", "-d", os.path.dirname(out),
                           "-o", os.path.basename(out), url]
    if shutil.which("axel"):
        t["axel -n5"] = ["axel", "-q", "-n", "5", "-o", out, url]
    if shutil.which("wget2"):
        t["wget2"] = ["wget2", "-q", "--no-robots", "-O", out, url]
    return t


def rotated(items, r):
    k = r % len(items)
    return items[k:] + items[:k]


def load():
    return round(os.getloadavg()[0], 1)


def run_rounds(cmds, out, size, digest, rounds):
    """Every tool once per round, in rotated order. Returns per tool the lists of MB/s and CPU
    s/GiB by round, and the machine's load before each run."""
    names = list(cmds)
    res = {n: {"MB/s": [], "cpu": []} for n in names}
    loads = []
    for r in range(rounds):
        for name in rotated(names, r):
            if os.path.exists(out):
                os.unlink(out)
            loads.append(load())
            wall, cpu = timed(cmds[name])
            if os.path.getsize(out) != size or sha256(out) != digest:
                raise RuntimeError(f"{name}: the file is not the one served")
            res[name]["MB/s"].append(size / wall / 1e6)
            res[name]["cpu"].append(cpu / (size / GiB))
        log(f"  round {r + 1}: " + ", ".join(f"{n} {res[n]['MB/s'][-1]:.0f}" for n in names))
    os.unlink(out)
    return res, loads


def lag_of(trace_file):
    """From `strace -f -ttt` of one download: per worker thread, how long each written byte
    waited after its arrival (a read counts when it returns, a write when it starts). The
    response headers are what a thread received beyond what it wrote; they come first."""
    whole = re.compile(r"^(\d+) +([\d.]+) (recvfrom|read|write|pwrite64)\((\d+),.*= (\d+)$")
    begun = re.compile(r"^(\d+) +([\d.]+) (recvfrom|read|write|pwrite64)\((\d+),.*<unfinished")
    ended = re.compile(r"^(\d+) +([\d.]+) <\.\.\. (recvfrom|read|write|pwrite64) resumed>.*= (\d+)$")
    threads, pending = {}, {}

    def add(pid, call, fd, at, n):
        if n == 0 or fd <= 2:
            return
        kind = "w" if call in ("write", "pwrite64") else "r"
        threads.setdefault(pid, {"r": [], "w": []})[kind].append((at, n))

    with open(trace_file) as f:
        for line in f:
            line = line.rstrip()
            m = whole.match(line)
            if m:
                add(m.group(1), m.group(3), int(m.group(4)), float(m.group(2)), int(m.group(5)))
                continue
            m = begun.match(line)
            if m:
                pending[m.group(1)] = (m.group(3), int(m.group(4)), float(m.group(2)))
                continue
            m = ended.match(line)
            if m and m.group(1) in pending:
                call, fd, start = pending.pop(m.group(1))
                at = start if call in ("write", "pwrite64") else float(m.group(2))
                add(m.group(1), call, fd, at, int(m.group(4)))
    waits = []
    for t in threads.values():
        if not t["w"] or not t["r"]:
            continue
        headers = sum(n for _, n in t["r"]) - sum(n for _, n in t["w"])
        if headers < 0:
            continue
        arrivals, total = [], 0  # (cumulative body bytes after the read, time)
        for at, n in t["r"]:
            total += n
            arrivals.append((total - headers, at))
        written, i = 0, 0
        for at, n in t["w"]:
            first = written + 1  # the oldest byte of this write
            while i < len(arrivals) and arrivals[i][0] < first:
                i += 1
            if i < len(arrivals):
                waits.append(max(0.0, at - arrivals[i][1]) * 1000)
            written += n
    return waits


def measure_lag(get, base, work, rounds):
    out = os.path.join(work, "lag.bin")
    rows = {}
    for name, rate, size in LAG_RATES:
        waits, writes = [], 0
        for _ in range(rounds):
            trace = os.path.join(work, "lag.trace")
            cmd = ["strace", "-f", "-ttt", "-qq", "-e", "trace=recvfrom,read,write,pwrite64",
                   "-o", trace, get, "-j", "5", "-o", out, f"{base}/r{name}/lag{name}.bin"]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            w = lag_of(trace)
            waits += w
            writes += len(w)
            os.unlink(trace)
            os.unlink(out)
        waits.sort()
        rows[name] = {"rate": rate, "writes": writes,
                      "median_ms": statistics.median(waits) if waits else 0.0,
                      "p99_ms": waits[int(len(waits) * 0.99)] if waits else 0.0,
                      "max_ms": waits[-1] if waits else 0.0}
        log(f"  {name}/s per range: {writes} writes, wait median {rows[name]['median_ms']:.1f} "
            f"ms, max {rows[name]['max_ms']:.1f} ms")
    return rows


def measure_many(bins, gets, base, work, rounds, small_digest):
    n = 200
    folder = os.path.join(work, "many")
    cmds = {}
    for label, binary in bins:
        cmds[label] = [binary, str(n), f"{base}/small.bin", folder]
    # The same with the tasks' adaptive ranges on (one range on the controller's thread).
    for label, binary in bins:
        name = "library (adaptive)" + label[len("library"):]
        cmds[name] = [binary, str(n), f"{base}/small.bin", folder, "adaptive"]
    # The tool with the 200 URLs in one run (it turns the switch on): 200 names of the same
    # file (links in www/many/), each saved under its own name.
    urls = os.path.join(work, "many-urls.txt")
    with open(urls, "w") as f:
        f.writelines(f"{base}/many/s{i}.bin\n" for i in range(n))
    for suffix, get in gets:
        cmds[f"{OURS}, 200 URLs{suffix}"] = [get, "-q", "-d", folder, "-i", urls]
    curl_cmd = ["curl", "-sS"]
    for i in range(n):
        curl_cmd += ["-o", os.path.join(folder, f"c{i}.bin"), f"{base}/small.bin"]
    cmds["curl"] = curl_cmd
    names = list(cmds)
    res = {name: [] for name in names}
    loads = []
    for r in range(rounds):
        for name in rotated(names, r):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            loads.append(load())
            wall, _ = timed(cmds[name])
            files = os.listdir(folder)
            if len(files) != n or any(sha256(os.path.join(folder, f)) != small_digest
                                      for f in files):
                raise RuntimeError(f"{name}: the files are not the one served")
            res[name].append(wall / n * 1000)
    shutil.rmtree(folder, ignore_errors=True)
    return res, loads


def versions(get):
    def first_line(cmd, stream="stdout"):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            text = (r.stdout if stream == "stdout" else r.stderr).strip()
            return text.splitlines()[0] if text else "?"
        except (OSError, subprocess.TimeoutExpired):
            return "not installed"
    v = {
        "dravok-get": first_line([get, "--version"]),
        "commit": first_line(["git", "-C", ROOT, "describe", "--always", "--dirty"]),
        "curl": first_line(["curl", "--version"]),
        "nginx": first_line(["nginx", "-v"], "stderr"),
    }
    for prog in ("aria2c", "axel", "wget2"):
        if shutil.which(prog):
            v[prog] = first_line([prog, "--version"])
    if shutil.which("strace"):
        v["strace"] = first_line(["strace", "-V"])
    return v


def machine():
    mem = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = int(line.split()[1]) * 1024
    return {"node": platform.node(), "cores": os.cpu_count(), "platform": platform.platform(),
            "memory_GiB": round(mem / GiB, 1)}


# ---- Report --------------------------------------------------------------------------------

def med(values):
    return statistics.median(values)


def span(values, fmt="{:.0f}"):
    return f"{fmt.format(min(values))}-{fmt.format(max(values))}"


def ratios(a, b):
    """Per-round ratios of two tools' values (same rounds)."""
    return [x / y for x, y in zip(a, b)]


def ratio_text(values):
    return f"{med(values):.2f}x ({min(values):.2f}-{max(values):.2f})"


def fastest_peer(res, key="MB/s"):
    peers = {k: v for k, v in res.items() if not k.startswith("dravok")}
    if not peers:
        return None
    return max(peers, key=lambda k: med(peers[k][key]))


def report(data):
    md = ["# Benchmark results", ""]
    m = data["machine"]
    md.append(f"Machine: {m['node']}, {m['cores']} cores, {m['memory_GiB']} GiB, "
              f"{m['platform']}; nginx on 127.0.0.1. {data['rounds']} rounds, every tool once "
              "per round in rotated order; medians with min-max; ratios are taken within each "
              "round. MB/s are 10^6 bytes per second.")
    md.append("")
    md.append("Versions: " + "; ".join(f"{k}: {v}" for k, v in data["versions"].items()))
    md.append("")
    md += ["| scenario | tool | MB/s | min-max | CPU s/GiB | min-max | load |",
           "|---|---|---:|---:|---:|---:|---:|"]
    for scen in data["scenarios"]:
        if "tools" not in scen:
            continue
        loads = scen["loads"]
        for name, r in scen["tools"].items():
            md.append(f"| {scen['title']} | {name} | {med(r['MB/s']):.0f} | {span(r['MB/s'])} | "
                      f"{med(r['cpu']):.2f} | {span(r['cpu'], '{:.2f}')} | "
                      f"{min(loads):.0f}-{max(loads):.0f} |")
    md += ["", "## Against the targets", ""]
    for scen in data["scenarios"]:
        res = scen.get("tools")
        if scen["key"] in ("disk", "tmpfs") and res and OURS in res:
            ours = res[OURS]
            line = f"- {scen['title']}: 5 ranges {med(ours['MB/s']):.0f} MB/s"
            best = fastest_peer(res)
            if best:
                line += f" = {ratio_text(ratios(ours['MB/s'], res[best]['MB/s']))} the " \
                        f"fastest peer ({best})"
            if "aria2c -x5" in res:
                line += f", {ratio_text(ratios(ours['MB/s'], res['aria2c -x5']['MB/s']))} " \
                        "aria2c -x5"
            if "curl" in res:
                line += f"; CPU {med(ours['cpu']):.2f} s/GiB = " \
                        f"{ratio_text(ratios(ours['cpu'], res['curl']['cpu']))} curl's"
            if OURS + BEFORE in res:
                line += f"; before: {med(res[OURS + BEFORE]['MB/s']):.0f} MB/s, " \
                        f"{med(res[OURS + BEFORE]['cpu']):.2f} s/GiB"
            md.append(line)
        if scen["key"] == "slow" and res and "curl" in res:
            one = res["curl"]["MB/s"]
            md.append("- limit_rate 20m per connection, speed-up over one connection (curl): " +
                      ", ".join(f"{k} {ratio_text(ratios(v['MB/s'], one))}"
                                for k, v in res.items() if LIMITED not in k))
        if scen["key"] == "slow":
            held = {k: v for k, v in res.items() if LIMITED in k}
            if held:
                limit = 15 * MiB / 1e6
                md.append(f"- {LIMITED} ({limit:.1f} MB/s in all): " +
                          ", ".join(f"{k.split(' --')[0].replace('dravok-get ', '')} "
                                    f"{med(v['MB/s']):.1f} MB/s ({span(v['MB/s'], '{:.1f}')}, "
                                    f"{med(v['MB/s']) / limit:.3f}x the limit)"
                                    for k, v in held.items()))
        if scen["key"] == "lag":
            for name, r in scen["lag"].items():
                held = r["max_ms"] / 1000 * r["rate"] / KiB
                md.append(f"- {name}/s per range: a written byte waited {r['median_ms']:.1f} ms "
                          f"(median), {r['p99_ms']:.1f} ms (99th), {r['max_ms']:.1f} ms at most "
                          f"(about {held:.0f} KiB of that range's data); {r['writes']} writes")
        if scen["key"] == "many":
            res = scen["ms"]
            lib = res["library"]
            line = f"- 200 x 16 KiB in one process: library {med(lib):.2f} ms per download " \
                   f"({span(lib, '{:.2f}')}), curl {med(res['curl']):.2f} ms per URL: " \
                   f"{ratio_text(ratios(lib, res['curl']))}"
            if "library" + BEFORE in res:
                b = res["library" + BEFORE]
                line += f"; before: {med(b):.2f} ms, {ratio_text(ratios(b, res['curl']))}"
            md.append(line)
            for name in [k for k in res if k.startswith("library (adaptive)") or ", 200 URLs" in k]:
                v = res[name]
                md.append(f"- {name}: {med(v):.2f} ms per download ({span(v, '{:.2f}')}): "
                          f"{ratio_text(ratios(v, res['curl']))} curl's time per URL")
    return "\n".join(md) + "\n"


COLOURS = ["#1f77b4", "#aec7e8", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
           "#e377c2"]


def draw(data, png):
    """Bars grouped by scenario, one colour per tool, min-max whiskers. False when matplotlib
    is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    scen = {s["key"]: s for s in data["scenarios"]}
    big = [scen[k] for k in ("disk", "tmpfs") if k in scen]
    names = []
    for s in data["scenarios"]:
        for n in s.get("tools", {}):
            if n not in names:
                names.append(n)
    colour = {n: COLOURS[i % len(COLOURS)] for i, n in enumerate(names)}

    fig, axes = plt.subplots(2, 2, figsize=(14, 9))
    fig.suptitle(f"Downloads from nginx on loopback: {data['rounds']} rounds, medians, "
                 "whiskers min-max", fontsize=13)

    def bars(ax, groups, value, ylabel, title):
        width = 0.8 / max(1, len(names))
        for gi, s in enumerate(groups):
            for ti, n in enumerate(names):
                if n not in s["tools"]:
                    continue
                v = value(s, n)
                x = gi + (ti - (len(names) - 1) / 2) * width
                m = med(v)
                ax.bar(x, m, width * 0.95, color=colour[n],
                       label=n if gi == 0 else None, edgecolor="black", linewidth=0.4)
                ax.errorbar(x, m, yerr=[[m - min(v)], [max(v) - m]], color="black",
                            capsize=3, linewidth=1)
        ax.set_xticks(range(len(groups)))
        ax.set_xticklabels([s["title"] for s in groups])
        ax.set_ylabel(ylabel)
        ax.set_title(title)
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)

    if big:
        bars(axes[0][0], big, lambda s, n: s["tools"][n]["MB/s"], "MB/s (higher is better)",
             "Throughput, 1 GiB unthrottled")
        bars(axes[0][1], big, lambda s, n: s["tools"][n]["cpu"],
             "CPU seconds per GiB (lower is better)", "CPU per GiB, 1 GiB unthrottled")
    else:
        axes[0][0].set_visible(False)
        axes[0][1].set_visible(False)
    if "slow" in scen and "curl" in scen["slow"]["tools"]:
        s = scen["slow"]
        one = s["tools"]["curl"]["MB/s"]
        ax = axes[1][0]
        present = [n for n in names if n in s["tools"]]
        for i, n in enumerate(present):
            v = ratios(s["tools"][n]["MB/s"], one)
            m = med(v)
            ax.bar(i, m, 0.7, color=colour[n], edgecolor="black", linewidth=0.4)
            ax.errorbar(i, m, yerr=[[m - min(v)], [max(v) - m]], color="black", capsize=3)
            ax.text(i, m + 0.08 if m < 4 else m - 0.35, f"{m:.2f}x", ha="center", fontsize=8,
                    color="black" if m < 4 else "white")
        ax.axhline(5.0, color="red", linestyle="--", linewidth=1)
        ax.text((len(present) - 1) / 2, 5.35, "ideal for 5 connections: 5.0x", color="red",
                ha="center", va="bottom", fontsize=9)
        ax.set_xticks(range(len(present)))
        ax.set_xticklabels(present, rotation=20, ha="right", fontsize=8)
        ax.set_ylim(0, 6)
        ax.set_ylabel("speed-up over one connection (curl)")
        ax.set_title("200 MiB at limit_rate 20m per connection")
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)
    else:
        axes[1][0].set_visible(False)
    if "many" in scen:
        ax = axes[1][1]
        res = scen["many"]["ms"]
        labels = list(res)
        for i, n in enumerate(labels):
            v = res[n]
            m = med(v)
            c = colour.get(OURS + BEFORE if n.endswith(BEFORE) else (OURS if n == "library"
                                                                      else n), "#7f7f7f")
            ax.bar(i, m, 0.6, color=c, edgecolor="black", linewidth=0.4)
            ax.errorbar(i, m, yerr=[[m - min(v)], [max(v) - m]], color="black", capsize=3)
            ax.text(i, m * 1.02, f"{m:.2f} ms", ha="center", va="bottom", fontsize=8)
        ax.set_xticks(range(len(labels)))
        ax.set_xticklabels(["library (5 ranges)" if n == "library" else n for n in labels])
        ax.set_ylabel("ms per download (lower is better)")
        ax.set_title("200 downloads of 16 KiB in one process")
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)
    else:
        axes[1][1].set_visible(False)
    handles, labels = axes[0][0].get_legend_handles_labels()
    if handles:
        fig.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize=9,
                   frameon=False)
    fig.tight_layout(rect=(0, 0.05, 1, 0.96))
    fig.savefig(png, dpi=100, format="png")
    plt.close(fig)
    return True


def write_results(data, stem="results", report_fn=report, draw_fn=draw):
    """The table, the raw numbers and the picture together: all three or the table and the
    numbers alone, with no picture left from an earlier run. stem names the files in bench/."""
    text = report_fn(data)
    print(text)
    png = os.path.join(HERE, stem + ".png")
    tmp_png = png + ".new"
    drawn = draw_fn(data, tmp_png)
    with open(os.path.join(HERE, stem + ".md"), "w") as f:
        f.write(text)
    with open(os.path.join(HERE, stem + ".json"), "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    if drawn:
        os.replace(tmp_png, png)
    else:
        if os.path.exists(png):
            os.unlink(png)
        log(f"cannot draw {stem}.png: python3-matplotlib is not installed ({stem}.png removed)")


# ---- Main ----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--baseline", help="another source tree, measured alongside as (before)")
    ap.add_argument("--quick", action="store_true", help="256 MiB instead of 1 GiB, 3 rounds")
    ap.add_argument("--scenario", action="append", choices=SCENARIOS,
                    help="run only this scenario (repeatable)")
    ap.add_argument("--tool", action="append",
                    help="run only the tools whose name starts with this (repeatable)")
    ap.add_argument("--no-install", action="store_true", help="do not install missing packages")
    ap.add_argument("--redraw", action="store_true", help="only redraw from results.json")
    a = ap.parse_args()
    if not a.no_install:
        ensure_packages()
    use_system_python()
    if a.redraw:
        with open(os.path.join(HERE, "results.json")) as f:
            write_results(json.load(f))
        return
    scenarios = a.scenario or SCENARIOS
    partial = bool(a.scenario or a.tool or a.quick)

    def chosen(name):
        return not a.tool or any(name.startswith(t) for t in a.tool)

    rounds = 3 if a.quick else a.rounds
    big = 256 * MiB if a.quick else GiB

    get, libdir = build(ROOT, a.build)
    gets = [("", get)]
    work = tempfile.mkdtemp(prefix="dravok-bench-")
    many_bins = [("library", build_many(ROOT, libdir, os.path.join(work, "many_downloads")))]
    if a.baseline:
        base_get, base_lib = build(a.baseline, os.path.join(work, "baseline-build"))
        gets.append((BEFORE, base_get))
        many_bins.append(("library" + BEFORE,
                          build_many(a.baseline, base_lib, os.path.join(work, "many_before"))))

    data_dir = os.path.join(work, "www")
    os.makedirs(data_dir)
    disk = tempfile.mkdtemp(prefix="dravok-bench-disk-", dir="/var/tmp")
    ram = tempfile.mkdtemp(prefix="dravok-bench-ram-", dir="/dev/shm")
    files = {"big.bin": big, "mid.bin": 200 * MiB, "small.bin": 16 * KiB}
    for name, _, size in LAG_RATES:
        files[f"lag{name}.bin"] = size
    digests = {name: random_file(os.path.join(data_dir, name), size)
               for name, size in files.items()}

    port = free_port()
    nginx = start_nginx(data_dir, work, port)
    base = f"http://127.0.0.1:{port}"
    data = {"machine": machine(), "versions": versions(get), "rounds": rounds,
            "scenarios": []}
    try:
        for key, folder in (("disk", disk), ("tmpfs", ram)):
            if key not in scenarios:
                continue
            title = f"{big // MiB} MiB, {'disk folder' if key == 'disk' else 'tmpfs'}"
            log(title)
            cmds = {n: c for n, c in tools(gets, f"{base}/big.bin",
                                           os.path.join(folder, "out.bin")).items() if chosen(n)}
            res, loads = run_rounds(cmds, os.path.join(folder, "out.bin"), big,
                                    digests["big.bin"], rounds)
            data["scenarios"].append({"key": key, "title": title, "tools": res, "loads": loads})
        if "slow" in scenarios:
            log("200 MiB at limit_rate 20m per connection")
            out = os.path.join(ram, "out.bin")
            cmds = {n: c for n, c in tools(gets, f"{base}/slow/mid.bin", out).items()
                    if chosen(n)}
            for j in ("1", "5"):
                name = f"dravok-get -j {j} {LIMITED}"
                if chosen(name):
                    cmds[name] = [get, "-q", "-j", j, LIMITED, "-o", out, f"{base}/slow/mid.bin"]
            res, loads = run_rounds(cmds, out, 200 * MiB, digests["mid.bin"], rounds)
            data["scenarios"].append({"key": "slow", "title": "200 MiB, limit_rate 20m",
                                      "tools": res, "loads": loads})
        if "lag" in scenarios and shutil.which("strace"):
            log("slow links: how long a received byte waits before it is written")
            loads = [load()]
            lag = measure_lag(get, base, ram, 1 if a.quick else 2)
            loads.append(load())
            data["scenarios"].append({"key": "lag", "title": "slow links", "lag": lag,
                                      "loads": loads})
        if "many" in scenarios:
            log("200 x 16 KiB")
            links = os.path.join(data_dir, "many")
            os.makedirs(links, exist_ok=True)
            for i in range(200):
                os.symlink(os.path.join(data_dir, "small.bin"), os.path.join(links, f"s{i}.bin"))
            res, loads = measure_many(many_bins, gets, base, work, rounds, digests["small.bin"])
            data["scenarios"].append({"key": "many", "title": "200 x 16 KiB", "ms": res,
                                      "loads": loads})
    finally:
        nginx.terminate()
        nginx.wait()
        for d in (work, disk, ram):
            shutil.rmtree(d, ignore_errors=True)

    if partial:
        print(report(data))
        return
    write_results(data)


if __name__ == "__main__":
    main()
