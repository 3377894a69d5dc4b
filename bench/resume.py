#!/usr/bin/env python3
"""Stop-and-continue benchmark, run by hand: what a stop at half way costs each tool.

A 1 GiB file is served by nginx on loopback at limit_rate 20m per connection. For each tool
(dravok-get -j 5, aria2c -x5 -s5, axel -n 5), within each round and in rotated order:
  (a) one uninterrupted download: its wall time;
  (b) a download stopped with SIGINT once it has written about half the file, then continued with
      the tool's continue flag on the same output: the wall time of both runs together.
The cost of a stop is (b) / (a), taken within the round. Every finished file is checked by
SHA-256 against the source, and nginx's access log ($bytes_sent) gives the bytes the server
sent for each run, which shows whether ranges were fetched twice.
Writes bench/resume_results.md.

  python3 bench/resume.py [--rounds 3] [--size-mib 1024] [--build build/release]
                          [--tool NAME ...] [--stop-at 0.5]
A run with another size or limited to some tools only prints its table.
"""
import argparse
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import run as bench  # the main benchmark's nginx and helpers, beside this file

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1 << 20
TOOLS = ["dravok-get -j 5", "aria2c -x5", "axel -n5"]
TARGET = 1.05


def start_nginx(root, work, port):
    """The main benchmark's nginx, with an access log of the bytes each answer sent."""
    log_path = os.path.join(work, "access.log")
    fmt = "log_format sent '$bytes_sent $status \"$http_range\" $request_method';"
    return bench.start_nginx(root, work, port, f"{fmt}\n  access_log {log_path} sent;"), log_path


class AccessLog:
    """Bytes the server sent since the last call. nginx logs a request when it ends, which for
    a connection the client dropped can be a moment after the client exited: wait until the log
    has been quiet for a while."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.ranged = 0  # of the last take: bytes sent in 206 answers

    def take(self, quiet=1.0, limit=15.0):
        t0 = time.monotonic()
        last_size, last_change = -1, time.monotonic()
        while time.monotonic() - t0 < limit:
            size = os.path.getsize(self.path) if os.path.exists(self.path) else 0
            if size != last_size:
                last_size, last_change = size, time.monotonic()
            elif time.monotonic() - last_change >= quiet:
                break
            time.sleep(0.1)
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            text = f.read().decode(errors="replace")
        self.offset += len(text.encode())
        sent, requests, ranged = 0, 0, 0
        for line in text.splitlines():
            parts = line.split()
            if parts:
                sent += int(parts[0])
                requests += 1
                if parts[1] == "206":
                    ranged += int(parts[0])
        self.ranged = ranged
        return sent, requests


def tool_commands(name, get, url, out):
    """(fresh command, continue command) of one tool."""
    d, b = os.path.dirname(out), os.path.basename(out)
    if name == "dravok-get -j 5":
        return ([get, "-q", "-j", "5", "-o", out, url],
                [get, "-q", "-c", "-j", "5", "-o", out, url])
    if name == "aria2c -x5":
        a = ["aria2c", "-q", "-c", "-x5", "-s5", "-k1M", "--file-allocation=none",
             "--console-log-level=error", "-d", d, "-o", b, url]
        return a, a
    if name == "axel -n5":
        # Run again on the same output, axel continues from its .st file.
        a = ["axel", "-q", "-n", "5", "-o", out, url]
        return a, a
    raise ValueError(name)


def allocated(path):
    try:
        return os.stat(path).st_blocks * 512
    except FileNotFoundError:
        return 0


def recorded(path):
    """The bytes dravok-get's record beside the file says are written (its ranges' counts), or
    None without a record. Its file's blocks are reserved up front on disk-backed file systems,
    so they say nothing of progress."""
    try:
        with open(path + ".dravok") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    total = 0
    for line in lines:
        parts = line.split()
        if len(parts) == 4 and parts[0] == "range":
            total += int(parts[3])
    return total


def on_disk(path, name):
    """Bytes of the output that are there: the record's counts for dravok-get, else the
    allocated blocks (the peers write their ranges into a sparse file)."""
    if name.startswith("dravok"):
        n = recorded(path)
        return 0 if n is None else n
    return allocated(path)


def written(pid):
    """Bytes the process has handed to write calls (/proc/PID/io wchar): its file's bytes, as
    they go, for every tool alike (the record and the blocks lag or are reserved)."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(cmd, stop_bytes=None):
    """Run one command; with stop_bytes, send SIGINT once it has written that many bytes.
    Returns (wall seconds, exit status, bytes written when SIGINT was sent, seconds from
    SIGINT to the tool's exit)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    at_stop = t_stop = None
    if stop_bytes is not None:
        while p.poll() is None:
            n = written(p.pid)
            if n >= stop_bytes:
                at_stop = n
                p.send_signal(signal.SIGINT)
                t_stop = time.monotonic()
                break
            time.sleep(0.01)
    try:
        _, err = p.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        p.kill()
        raise RuntimeError(f"{cmd[0]} did not end")
    wall = time.monotonic() - t0
    if stop_bytes is None and p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {err.decode()[-500:]}")
    if stop_bytes is not None and at_stop is None:
        raise RuntimeError(f"{cmd[0]} ended ({p.returncode}) before the stop point")
    return wall, p.returncode, at_stop, None if t_stop is None else t0 + wall - t_stop


def fresh_dir(parent):
    d = os.path.join(parent, "out")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def check_final(name, out, size, digest, problems, label):
    got = os.path.getsize(out)
    if got != size:
        problems.append(f"{name} {label}: {got} bytes, not {size}")
    elif bench.sha256(out) != digest:
        problems.append(f"{name} {label}: SHA-256 differs from the source")
    left = sorted(f for f in os.listdir(os.path.dirname(out)) if f != os.path.basename(out))
    if left:
        problems.append(f"{name} {label}: left beside the file: {', '.join(left)}")


def version(cmd, first_line=True):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (r.stdout or r.stderr).strip()
    return text.splitlines()[0].strip() if first_line and text else text


def package_version(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", pkg], capture_output=True,
                       text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def span(values, fmt):
    return f"{fmt.format(statistics.median(values))} | {fmt.format(min(values))}-" \
           f"{fmt.format(max(values))}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--stop-at", type=float, default=0.5,
                    help="fraction of the file on disk at which SIGINT is sent")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--tool", action="append",
                    help="run only the tools whose name starts with this (repeatable)")
    ap.add_argument("--folder", default="/var/tmp",
                    help="where the downloads are written (disk-backed by default)")
    a = ap.parse_args()
    size = a.size_mib * MiB
    names = [n for n in TOOLS if not a.tool or any(n.startswith(t) for t in a.tool)]
    missing = [n for n in names if not n.startswith("dravok") and not shutil.which(n.split()[0])]
    if missing:
        sys.exit(f"missing: {', '.join(missing)} (apt-get install aria2 axel)")
    partial = bool(a.tool) or a.size_mib != 1024

    subprocess.run(["cmake", "-S", ROOT, "-B", a.build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DDRAVOK_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", a.build, "-j", str(os.cpu_count()), "--target",
                    "dravok-get", "dravok"], check=True, stdout=subprocess.DEVNULL)
    get = os.path.join(a.build, "tools", "dravok-get", "dravok-get")

    work = tempfile.mkdtemp(prefix="dravok-resume-")
    data = os.path.join(work, "www")
    os.makedirs(data)
    dest = tempfile.mkdtemp(prefix="dravok-resume-out-", dir=a.folder)
    src = os.path.join(data, "big.bin")
    digest = bench.random_file(src, size)

    port = bench.free_port()
    nginx, log_path = start_nginx(data, work, port)
    log = AccessLog(log_path)
    url = f"http://127.0.0.1:{port}/slow/big.bin"
    results = {n: [] for n in names}  # per round: dict of measurements
    problems, loads = [], []
    started = time.monotonic()
    try:
        log.take(quiet=0.2)
        for r in range(a.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            loads.append(os.getloadavg()[0])
            for name in order:
                out = os.path.join(fresh_dir(dest), "out.bin")
                fresh, cont = tool_commands(name, get, url, out)
                whole = run(fresh)[0]
                check_final(name, out, size, digest, problems, f"round {r + 1} uninterrupted")
                sent_a, req_a = log.take()

                out = os.path.join(fresh_dir(dest), "out.bin")
                first, status1, at_stop, stop_s = run(fresh, int(size * a.stop_at))
                kept = on_disk(out, name)
                log_mid = log.take()
                second = run(cont)[0]
                check_final(name, out, size, digest, problems, f"round {r + 1} continued")
                sent_b2, req_b2 = log.take()
                ranged_b2 = log.ranged
                sent_b = log_mid[0] + sent_b2
                m = {"whole": whole, "first": first, "second": second,
                     "ratio": (first + second) / whole, "status1": status1, "stop_s": stop_s,
                     "at_stop": at_stop / size, "kept": kept / size,
                     "sent_a": sent_a / size, "sent_b": sent_b / size,
                     "sent_first": log_mid[0] / size,
                     "sent_second": sent_b2 / max(size - kept, 1),
                     "ranged_second": ranged_b2 / max(size - kept, 1),
                     "requests_a": req_a, "requests_b": log_mid[1] + req_b2}
                results[name].append(m)
                print(f"round {r + 1} {name}: {whole:.2f} s; {first:.2f} + {second:.2f} s = "
                      f"{m['ratio']:.3f}x; stop at {m['at_stop']:.1%} (exit {status1} after "
                      f"{stop_s:.2f} s, "
                      f"{m['kept']:.1%} on disk after); sent {m['sent_a']:.4f}x / "
                      f"{m['sent_b']:.4f}x", flush=True)
            loads.append(os.getloadavg()[0])
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(dest, ignore_errors=True)
    elapsed = time.monotonic() - started

    def med(name, key):
        return statistics.median(m[key] for m in results[name])

    versions = [version([get, "--version"]),
                f"libcurl {package_version('libcurl4:amd64') or package_version('libcurl4')}",
                version(["nginx", "-v"]).replace("nginx version: ", ""),
                version(["aria2c", "--version"]), version(["axel", "--version"])]
    with open("/proc/meminfo") as f:
        mem_gib = int(f.readline().split()[1]) / (1 << 20)
    md = ["# Stop and continue: results", "",
          f"Machine: {os.cpu_count()} cores, {mem_gib:.0f} GiB, {platform.platform()}; output in "
          f"{a.folder} ({fs_type(a.folder)}); nginx on 127.0.0.1, {size // MiB} MiB at "
          f"limit_rate 20m per connection. Load average (1 min) at the rounds' starts and ends: "
          f"{', '.join(f'{x:.1f}' for x in loads)} (other builds share the machine). "
          f"{a.rounds} rounds, tools in rotated order within each, {elapsed / 60:.1f} min in all.",
          "", "Versions: " + "; ".join(versions) + ".", "",
          "(a) is one uninterrupted download. (b) is a download stopped by SIGINT when "
          f"{a.stop_at:.0%} of the file is written (the tool's write calls, polled every 10 ms), "
          "then continued: the ratio is (b)'s two wall times together over (a), within the round. "
          "Sent: bytes nginx sent ($bytes_sent, "
          "headers included) over the file's size; \"continued run sent / missing\" is what the "
          "server sent to the continued run over the bytes not yet on disk after the stop "
          "(dravok-get: its record's counts; the peers: allocated blocks), so above 1 it counts "
          "bytes fetched again or thrown away, and "
          "\"of it in 206 answers\" the same for the range answers alone. Median | min-max.", "",
          "| tool | (a) s | min-max | stop + continue s | min-max | ratio | min-max | "
          "on disk after the stop | SIGINT to exit s | sent (a) | sent (b) | min-max |",
          "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in names:
        rs = results[name]
        md.append(f"| {name} | {span([m['whole'] for m in rs], '{:.2f}')} | "
                  f"{span([m['first'] + m['second'] for m in rs], '{:.2f}')} | "
                  f"{span([m['ratio'] for m in rs], '{:.3f}')} | "
                  f"{med(name, 'kept'):.1%} | {med(name, 'stop_s'):.2f} | "
                  f"{med(name, 'sent_a'):.4f} | "
                  f"{span([m['sent_b'] for m in rs], '{:.4f}')} |")
    md += ["", "Per round:", "",
           "| round | tool | (a) s | stopped run s | SIGINT to exit s | exit | continued s | "
           "ratio | sent (a) | "
           "sent by the stopped run | on disk after it | continued run sent / missing | "
           "of it in 206 answers | sent (b) | "
           "requests (a) / (b) |",
           "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in range(a.rounds):
        for name in names:
            m = results[name][r]
            md.append(f"| {r + 1} | {name} | {m['whole']:.2f} | {m['first']:.2f} | "
                      f"{m['stop_s']:.2f} | "
                      f"{m['status1']} | {m['second']:.2f} | {m['ratio']:.3f} | "
                      f"{m['sent_a']:.4f} | {m['sent_first']:.4f} | {m['kept']:.4f} | "
                      f"{m['sent_second']:.4f} | {m['ranged_second']:.4f} | {m['sent_b']:.4f} | "
                      f"{m['requests_a']} / {m['requests_b']} |")
    md += ["", "## Against the target", ""]
    if "dravok-get -j 5" in results:
        ours = med("dravok-get -j 5", "ratio")
        line = f"- dravok-get: {ours:.3f}x (target at most {TARGET:.2f}x): " \
               f"{'met' if ours <= TARGET else 'missed'}"
        peers = {n: med(n, "ratio") for n in names if not n.startswith("dravok")}
        if peers:
            best = min(peers, key=peers.get)
            line += f"; the better peer {best} {peers[best]:.3f}x: " \
                    f"{'at least as good' if ours <= peers[best] else 'worse'}"
        md.append(line)
    md.append("- Every final file matched the source's SHA-256." if not problems else
              "- Problems:\n" + "\n".join(f"  - {p}" for p in problems))
    text = "\n".join(md) + "\n"
    print(text)
    if not partial:
        with open(os.path.join(HERE, "resume_results.md"), "w") as f:
            f.write(text)
    if problems:
        sys.exit(1)


def fs_type(path):
    r = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], capture_output=True,
                       text=True)
    return r.stdout.strip() or "?"


if __name__ == "__main__":
    main()
