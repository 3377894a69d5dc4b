#!/usr/bin/env python3
"""WAN-like download benchmark, run by hand (as root): dravok-get against its peers over an
emulated link with a round trip, random loss, and one slow connection.

Two network namespaces of the benchmark's own, a server and a client, with addresses that
exist only inside them (10.201.0.1 and 10.201.0.2). Each holds a tap device; the server's is
joined to a `vde_switch --hub`, and wirefilter, run in the client's namespace, joins the hub
to the client's tap, delaying both directions by half the round trip (this kernel has no
netem). Loss is Debian's nftables (`numgen random`) on the TCP packets each end receives;
both ends' routes set cubic, since a new namespace otherwise takes the machine's default.
nginx serves random files in the server's namespace; the tools run in the client's.

Every tool runs once per round, in an order rotated from round to round; ratios are taken
within one round; every output is checked by its SHA-256. Beside each run the emulation is
measured: wirefilter's and vde_switch's CPU, packets the emulation itself lost (sent by one
tap, never received by the other), the loss nftables made, and the round trip under load (a
ping every 100 ms during the transfer). nginx's access log gives each connection's end, so
the time the last connection ran alone.

  python3 bench/wan.py [--rounds 3] [--size-mib N] [--scenario KEY ...] [--tool NAME ...]
                       [--build DIR] [--no-install] [--redraw] [--dry]

Scenario keys: 20ms, 20ms-0.1%, 20ms-1%, 20ms-slow, and the same for 80ms and 200ms (all of
them by default). A run updates the scenarios it measured in bench/wan-results.json, keeping
the others, and writes bench/wan-results.md and bench/wan-results.png from all of them (a
scenario run with --tool keeps only those tools); --dry only prints the table.
"""
import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import run as bench  # the loopback benchmark's nginx, hashing, results and picture writing

HERE = bench.HERE
ROOT = bench.ROOT
MiB = bench.MiB
STEM = "wan-results"
SERVER_IP, CLIENT_IP, PREFIX = "10.201.0.1", "10.201.0.2", "10.201.0.0/24"
PORT = 8080  # inside the server's own namespace: nothing else listens there
SERVER_TAP, CLIENT_TAP = "wan0", "wan1"
RTTS = [20, 80, 200]
LOSSES = [0.0, 0.1, 1.0]
# The path's bottleneck: a token bucket at both taps' egress with a queue of 100 ms. Without
# it TCP's bursts (cubic is not paced here, and this kernel has no fq) overflow the sockets
# between the hub and wirefilter, and the emulation itself loses several percent of the data.
RATE = "200mbit"
SLOW_RATE = "512k"  # about a tenth of what each of five connections gets through the bottleneck
OURS = "dravok-get -j 5"
PACKAGES = dict(bench.BENCH_PACKAGES, vde_switch="vde-switch", wirefilter="vde-wirefilter",
                nft="nftables", ping="iputils-ping", ip="iproute2", ss="iproute2")
PACKAGES.pop("strace", None)


def default_mib(rtt, loss):
    """The file's size when --size-mib is not given: one connection under 1 % loss (or 0.1 %
    at 200 ms) runs at a few hundred KB/s, so 64 MiB would take one peer five minutes and
    more; the multi-connection tools still take many round trips at these sizes."""
    if loss >= 1.0:
        return 16
    return 32 if loss > 0 and rtt >= 200 else 64


def scenario_key(rtt, loss, slow):
    if slow:
        return f"{rtt}ms-slow"
    return f"{rtt}ms" if loss == 0 else f"{rtt}ms-{loss:g}%"


SCENARIOS = {}
for _rtt in RTTS:
    for _loss in LOSSES:
        SCENARIOS[scenario_key(_rtt, _loss, False)] = (_rtt, _loss, False)
    SCENARIOS[scenario_key(_rtt, 0.0, True)] = (_rtt, 0.0, True)


def title_of(rtt, loss, slow):
    if slow:
        return f"{rtt} ms, one slow connection"
    return f"{rtt} ms, {'no loss' if loss == 0 else f'{loss:g} % loss'}"


def log(text):
    print(text, flush=True)


def sh(cmd, check=True, text=None):
    r = subprocess.run(cmd, input=text, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip() or r.returncode}")
    return r.stdout


def cpu_seconds(pid):
    """User + system seconds of a process so far (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


class Link:
    """The two namespaces, their taps, the hub and wirefilter; down() ends what up() started,
    by PID, and removes the namespaces (their taps go with them)."""

    def __init__(self, work, rate=RATE):
        tag = f"dravok-wan-{os.getpid()}"
        self.srv, self.cli = tag + "-srv", tag + "-cli"
        self.work = work
        self.sock = os.path.join(work, "hub")
        self.switch = self.filter = None
        self.delay = None
        self.made = []
        self.rate = rate

    def ns(self, name):
        return ["ip", "netns", "exec", name]

    def up(self):
        for name, tap, ip in ((self.srv, SERVER_TAP, SERVER_IP), (self.cli, CLIENT_TAP, CLIENT_IP)):
            sh(["ip", "netns", "add", name])
            self.made.append(name)
            x = self.ns(name)
            # The hub and wirefilter pass frames over unix datagram sockets; a socket takes its
            # queue length when it is made, and the default of 10 drops frames under bursts.
            sh(x + ["sysctl", "-q", "-w", "net.unix.max_dgram_qlen=10000"])
            sh(x + ["ip", "link", "set", "lo", "up"])
            # Persistent, so that wirefilter can be started again with another delay.
            sh(x + ["ip", "tuntap", "add", "dev", tap, "mode", "tap"])
            sh(x + ["ip", "link", "set", tap, "txqueuelen", "10000"])
            sh(x + ["ip", "addr", "add", ip + "/24", "dev", tap])
            sh(x + ["ip", "link", "set", tap, "up"])
            sh(x + ["tc", "qdisc", "replace", "dev", tap, "root", "tbf", "rate", self.rate,
                    "burst", "32k", "latency", "100ms"])
        with open(os.path.join(self.work, "vde_switch.log"), "w") as out:
            # stdin stays open (a pipe never written): the switch reads its console there.
            self.switch = subprocess.Popen(
                self.ns(self.srv) + ["vde_switch", "--hub", "--tap", SERVER_TAP, "--sock",
                                     self.sock], stdin=subprocess.PIPE, stdout=out,
                stderr=subprocess.STDOUT)
        for _ in range(100):
            if os.path.exists(os.path.join(self.sock, "ctl")) or self.switch.poll() is not None:
                break
            time.sleep(0.05)
        if self.switch.poll() is not None or not os.path.exists(os.path.join(self.sock, "ctl")):
            raise RuntimeError("vde_switch did not start (see vde_switch.log)")
        macs = {}
        for name, tap in ((self.srv, SERVER_TAP), (self.cli, CLIENT_TAP)):
            macs[name] = sh(self.ns(name) + ["cat", f"/sys/class/net/{tap}/address"]).strip()
        for name, tap, ip, peer, peer_ns in ((self.srv, SERVER_TAP, SERVER_IP, CLIENT_IP, self.cli),
                                             (self.cli, CLIENT_TAP, CLIENT_IP, SERVER_IP, self.srv)):
            x = self.ns(name)
            # No ARP over the lossy link. cubic on the route: a namespace's own default cannot
            # be set to an algorithm the machine does not allow (tcp_allowed_congestion_control).
            sh(x + ["ip", "neigh", "replace", peer, "lladdr", macs[peer_ns], "dev", tap, "nud",
                    "permanent"])
            sh(x + ["ip", "route", "replace", PREFIX, "dev", tap, "proto", "kernel", "scope",
                    "link", "src", ip, "congctl", "cubic"])

    def set_delay(self, rtt_ms):
        """wirefilter between the hub and the client's tap, each direction delayed rtt/2."""
        if self.delay == rtt_ms:
            return
        self.stop_filter()
        with open(os.path.join(self.work, "wirefilter.log"), "a") as out:
            self.filter = subprocess.Popen(
                self.ns(self.cli) + ["wirefilter", "-v", f"{self.sock}:tap://{CLIENT_TAP}",
                                     "-d", f"{rtt_ms / 2:g}"],
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        self.delay = rtt_ms
        for _ in range(100):
            if self.filter.poll() is not None:
                raise RuntimeError("wirefilter did not start (see wirefilter.log)")
            r = subprocess.run(self.ns(self.cli) + ["ping", "-n", "-c", "1", "-W", "1",
                                                    SERVER_IP], capture_output=True)
            if r.returncode == 0:
                return
        raise RuntimeError("no answer over the emulated link")

    def set_loss(self, percent):
        """Drops that share of the TCP packets each end receives; counts what it saw and
        dropped."""
        per_million = round(percent * 10000)
        for name in (self.srv, self.cli):
            rules = ["table inet dravok_wan", "delete table inet dravok_wan",
                     "table inet dravok_wan {", "  counter seen { }", "  counter lost { }",
                     "  chain input {",
                     "    type filter hook input priority 0; policy accept;",
                     "    meta l4proto tcp counter name \"seen\""]
            if per_million:
                rules.append(f"    meta l4proto tcp numgen random mod 1000000 < {per_million} "
                             "counter name \"lost\" drop")
            rules += ["  }", "}"]
            sh(self.ns(name) + ["nft", "-f", "-"], text="\n".join(rules) + "\n")

    def counters(self):
        """Packet counts of both taps and both ends' nftables counters."""
        c = {}
        for side, name, tap in (("srv", self.srv, SERVER_TAP), ("cli", self.cli, CLIENT_TAP)):
            keys = ["tx_packets", "rx_packets", "tx_dropped", "rx_dropped"]
            out = sh(self.ns(name) + ["sh", "-c", " ".join(
                f"cat /sys/class/net/{tap}/statistics/{k};" for k in keys) +
                f" nft list counters table inet dravok_wan; tc -s qdisc show dev {tap}"])
            lines = out.split("\n")
            for k, v in zip(keys, lines):
                c[f"{side}_{k}"] = int(v)
            for m in re.finditer(r"counter (\w+) \{\s*packets (\d+)", out):
                c[f"{side}_nft_{m.group(1)}"] = int(m.group(2))
            m = re.search(r"Sent \d+ bytes (\d+) pkt \(dropped (\d+)", out)
            if m:
                c[f"{side}_queue_sent"], c[f"{side}_queue_dropped"] = int(m.group(1)), int(m.group(2))
        return c

    def cpu(self):
        return {"wirefilter": cpu_seconds(self.filter.pid) if self.filter else 0.0,
                "vde_switch": cpu_seconds(self.switch.pid) if self.switch else 0.0}

    def ping(self, count):
        """Round trips (ms) of count pings 50 ms apart on the idle link."""
        out = sh(self.ns(self.cli) + ["ping", "-n", "-c", str(count), "-i", "0.05", SERVER_IP],
                 check=False)
        return [float(x) for x in re.findall(r"time=([\d.]+) ms", out)]

    def stop_filter(self):
        if self.filter is not None:
            end(self.filter)
            self.filter = None
            self.delay = None

    def down(self):
        self.stop_filter()
        if self.switch is not None:
            end(self.switch)
            self.switch = None
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.made = []


def end(proc, wait=5):
    """Ends one process that this script started, by its PID."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Pinger:
    """A ping every 100 ms from the client while a transfer runs: the round trip under load."""

    def __init__(self, link):
        self.proc = subprocess.Popen(link.ns(link.cli) + ["ping", "-n", "-i", "0.1", SERVER_IP],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            out, _ = self.proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        rtts = [float(x) for x in re.findall(r"time=([\d.]+) ms", out)]
        m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
        sent = int(m.group(1)) if m else len(rtts)
        return rtts, sent


def congestion_controls(link):
    """The congestion control of every TCP connection open at both ends now."""
    seen = set()
    for name in (link.srv, link.cli):
        out = sh(link.ns(name) + ["ss", "-tin"], check=False)
        seen.update(re.findall(r"\b(cubic|bbr|reno|htcp|vegas|westwood|dctcp)\b", out))
    return sorted(seen)


class SocketSampler:
    """The server's TCP sockets every 50 ms while a run goes (with --keep-logs): per client
    port what the client has acknowledged, what waits in the socket (sent or not), the
    congestion window, the retransmits, and how long the socket was busy and held back by
    the client's receive window or its own send buffer. nginx logs a request once its last byte is in the
    socket, and under loss the socket holds up to megabytes: only the acknowledged bytes
    tell when a connection really carried data. One shell loop in the server's namespace,
    so that a sample costs no process start of ip netns."""
    LOOP = (f"while :; do date +%s.%N; ss -tinH state connected '( sport = :{PORT} )'; "
            "echo .; sleep 0.05; done")

    def __init__(self, link):
        self.proc = subprocess.Popen(link.ns(link.srv) + ["sh", "-c", self.LOOP],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.samples = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        t, socks, head = None, {}, None
        for line in self.proc.stdout:
            if line.strip() == ".":
                if t is not None:
                    self.samples.append({"t": t, "socks": socks})
                t, socks, head = None, {}, None
            elif t is None:
                try:
                    t = float(line)
                except ValueError:
                    pass
            elif not line[:1].isspace():
                f = line.split()
                head = None
                if len(f) >= 5:
                    head = f[4].rsplit(":", 1)[-1]
                    socks[head] = {"state": f[0], "sendq": int(f[2])}
            elif head is not None:
                s = socks[head]
                for k in ("bytes_acked", "bytes_retrans", "cwnd", "notsent", "unacked",
                          "snd_wnd", "rcv_space"):
                    m = re.search(rf"\b{k}:(\d+)", line)
                    if m:
                        s[k] = int(m.group(1))
                # Milliseconds the socket was busy sending, and of those held back by the
                # receiver's window or by its own send buffer.
                for k in ("busy", "rwnd_limited", "sndbuf_limited"):
                    m = re.search(rf"\b{k}:(\d+)ms", line)
                    if m:
                        s[k] = int(m.group(1))
                m = re.search(r"\bretrans:\d+/(\d+)", line)
                if m:
                    s["retrans"] = int(m.group(1))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        return self.samples


class AccessLog:
    """nginx's log lines since the last take: one per request, with its end time, its
    connection, its duration, status, bytes sent and Range."""
    FORMAT = ("log_format wan '$msec $connection $request_time $status $bytes_sent "
              "$request_method \"$http_range\"';")

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def take(self, quiet=0.3, limit=10.0):
        # A request the client cut off is logged when nginx notices: wait for a quiet log.
        t0 = time.monotonic()
        last, changed = -1, time.monotonic()
        while time.monotonic() - t0 < limit:
            size = os.path.getsize(self.path) if os.path.exists(self.path) else 0
            if size != last:
                last, changed = size, time.monotonic()
            elif time.monotonic() - changed >= quiet:
                break
            time.sleep(0.05)
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        rows = []
        for line in data.decode(errors="replace").splitlines():
            p = line.split(" ", 6)
            if len(p) == 7:
                rows.append({"end": float(p[0]), "conn": int(p[1]), "time": float(p[2]),
                             "status": int(p[3]), "sent": int(p[4]), "method": p[5],
                             "range": p[6].strip('"')})
        return rows


def connections(rows, size):
    """Per connection that carried a real share of the body (probes and cut-off heads left
    out): bytes sent, start, end, and whether it served the file's first byte."""
    conns = {}
    for r in rows:
        c = conns.setdefault(r["conn"], {"sent": 0, "start": r["end"] - r["time"],
                                         "end": r["end"], "first": False})
        c["sent"] += r["sent"]
        c["start"] = min(c["start"], r["end"] - r["time"])
        c["end"] = max(c["end"], r["end"])
        if r["method"] == "GET" and (r["range"] in ("-", "") or r["range"].startswith("bytes=0-")):
            c["first"] = True
    floor = max(1 * MiB, size // 100)
    return [c for c in conns.values() if c["sent"] >= floor]


def alone_time(conns):
    """How long the connection that ended last ran after the one before it ended."""
    if len(conns) < 2:
        return None
    ends = sorted(c["end"] for c in conns)
    return ends[-1] - ends[-2]


def keep_log(folder, key, round_no, name, wall, rows, size=None, started=None, sockets=None):
    """One run's requests as nginx logged them, for timelines drawn later, and the server's
    sockets sampled meanwhile (SocketSampler); started is the run's start on nginx's clock."""
    os.makedirs(folder, exist_ok=True)
    tag = re.sub(r"[^A-Za-z0-9.]+", "_", f"{key}-r{round_no}-{name}").strip("_")
    with open(os.path.join(folder, tag + ".json"), "w") as f:
        json.dump({"scenario": key, "round": round_no, "tool": name, "s": wall,
                   "size": size, "started": started, "rows": rows, "sockets": sockets}, f)


def tool_commands(get, url, out, others=()):
    """others: (label, path) of more builds of the tool, run as "dravok-get -j N (label)"."""
    d, b = os.path.dirname(out), os.path.basename(out)
    t = {
        OURS: [get, "-q", "-j", "5", "-o", out, url],
        "dravok-get -j 1": [get, "-q", "-j", "1", "-o", out, url],
        "curl": ["curl", "-sS", "-o", out, url],
        "wget2": ["wget2", "-q", "--no-robots", "-O", out, url],
        "wget2 --chunk-size=1M": ["wget2", "-q", "--no-robots", "--chunk-size=1M",
                                  "--max-threads=5", "-O", out, url],
        "aria2c -x5": ["aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none",
                       "--allow-overwrite=true", "-d", d, "-o", b, url],
        "axel -n5": ["axel", "-q", "-n", "5", "-o", out, url],
    }
    for label, path in others:
        t[f"{OURS} ({label})"] = [path, "-q", "-j", "5", "-o", out, url]
        t[f"dravok-get -j 1 ({label})"] = [path, "-q", "-j", "1", "-o", out, url]
    gets = {get} | {path for _, path in others}
    return {k: v for k, v in t.items() if shutil.which(v[0]) or v[0] in gets}


def single(name):
    """A tool that uses one connection: nothing to learn from one slow connection."""
    return name in ("curl", "wget2") or name.startswith("dravok-get -j 1")


def run_scenario(link, nginx_log, key, cmds, out_dir, size, digest, rounds, timeout,
                 keep_logs=None):
    rtt, loss, slow = SCENARIOS[key]
    link.set_delay(rtt)
    link.set_loss(loss)
    idle = link.ping(20)
    log(f"{title_of(rtt, loss, slow)}: idle round trip {statistics.median(idle):.1f} ms")
    names = list(cmds)
    res = {n: {"s": [], "MB/s": [], "cpu": [], "alone_s": [], "requests": [], "sent": [],
               "conns": [], "slow_MBps": [], "others_MBps": []} for n in names}
    runs, loads = [], []
    ccs = set()
    started = time.monotonic()
    for r in range(rounds):
        for name in bench.rotated(names, r):
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            out = os.path.join(out_dir, "out.bin")
            nginx_log.take(quiet=0.1)
            loads.append(bench.load())
            before, cpu0 = link.counters(), link.cpu()
            pinger = Pinger(link)
            sampler = threading.Timer(1.0, lambda: ccs.update(congestion_controls(link)))
            sampler.start()
            sockets = SocketSampler(link) if keep_logs else None
            run_started = time.time()
            try:
                wall, cpu = bench.timed(link.ns(link.cli) + cmds[name](out), timeout=timeout)
            finally:
                sampler.cancel()
                rtts, pings = pinger.stop()
                samples = sockets.stop() if sockets else None
            cpu1 = link.cpu()
            if os.path.getsize(out) != size or bench.sha256(out) != digest:
                raise RuntimeError(f"{name}: the file is not the one served")
            # After the log has been quiet for longer than the link's delay: no packet of the
            # run is still inside wirefilter, where it would count as lost.
            rows = nginx_log.take()
            if keep_logs:
                keep_log(keep_logs, key, r + 1, name, wall, rows, size, run_started, samples)
            after = link.counters()
            conns = connections(rows, size)
            d = {k: after[k] - before.get(k, 0) for k in after}
            run = {"tool": name, "round": r + 1, "s": wall,
                   "wirefilter_cpu": (cpu1["wirefilter"] - cpu0["wirefilter"]) / wall,
                   "vde_switch_cpu": (cpu1["vde_switch"] - cpu0["vde_switch"]) / wall,
                   "rtt": ping_summary(rtts), "pings": pings, "counters": d, "load": loads[-1]}
            runs.append(run)
            t = res[name]
            t["s"].append(wall)
            t["MB/s"].append(size / wall / 1e6)
            t["cpu"].append(cpu)
            t["alone_s"].append(alone_time(conns))
            t["requests"].append(len(rows))
            t["sent"].append(sum(x["sent"] for x in rows) / size)
            t["conns"].append(len(conns))
            if slow:
                rate = [c["sent"] / max(c["end"] - c["start"], 1e-3) / 1e6 for c in conns]
                t["slow_MBps"].append([x for x, c in zip(rate, conns) if c["first"]])
                t["others_MBps"].append([x for x, c in zip(rate, conns) if not c["first"]])
        log(f"  round {r + 1}: " + ", ".join(f"{n} {res[n]['s'][-1]:.1f} s" for n in names) +
            f" (load {bench.load()})")
    shutil.rmtree(out_dir, ignore_errors=True)
    return {"key": key, "title": title_of(rtt, loss, slow), "rtt_ms": rtt, "loss_pct": loss,
            "bottleneck": link.rate,
            "slow": slow, "size": size, "rounds": rounds, "tools": res, "loads": loads,
            "loadavg_end": list(os.getloadavg()), "idle_rtt_ms": idle, "runs": runs,
            "congestion_controls": sorted(ccs), "minutes": (time.monotonic() - started) / 60,
            "commit": COMMIT[0]}


# ---- Report --------------------------------------------------------------------------------

def med(values):
    return statistics.median(values)


def best_peer(res):
    peers = {k: v for k, v in res.items() if not k.startswith("dravok")}
    return min(peers, key=lambda k: med(peers[k]["s"])) if peers else None


def ping_summary(rtts):
    """What the results keep of one run's pings: a ping every 100 ms over long runs would
    make the results' file mostly round trips."""
    v = sorted(rtts)
    if not v:
        return {"answered": 0, "median": None, "p95": None, "max": None}
    return {"answered": len(v), "median": med(v), "p95": v[int(len(v) * 0.95)], "max": v[-1]}


def compact(data):
    """Results written before the pings were summed up per run get the same form."""
    for scen in data.get("scenarios", []):
        for run in scen["runs"]:
            if "rtt_ms" in run:
                run["rtt"] = ping_summary(run.pop("rtt_ms"))
    return data


def emulation(scen):
    """The emulation's own limits over a scenario's runs."""
    wf = [r["wirefilter_cpu"] * 100 for r in scen["runs"]]
    vde = [r["vde_switch_cpu"] * 100 for r in scen["runs"]]
    answered = [r["rtt"] for r in scen["runs"] if r["rtt"]["answered"]]
    lost_pings = sum(r["pings"] - r["rtt"]["answered"] for r in scen["runs"])
    pings = sum(r["pings"] for r in scen["runs"])

    def total(k):
        return sum(r["counters"].get(k, 0) for r in scen["runs"])

    down_sent = total("srv_tx_packets") + total("srv_tx_dropped")
    up_sent = total("cli_tx_packets") + total("cli_tx_dropped")
    return {
        "wirefilter_cpu_med": med(wf), "wirefilter_cpu_max": max(wf),
        "vde_switch_cpu_max": max(vde),
        "idle_rtt": med(scen["idle_rtt_ms"]) if scen["idle_rtt_ms"] else 0.0,
        "load_rtt_med": med([x["median"] for x in answered]) if answered else 0.0,
        "load_rtt_p95": max(x["p95"] for x in answered) if answered else 0.0,
        "load_rtt_max": max(x["max"] for x in answered) if answered else 0.0,
        "ping_loss": lost_pings / pings if pings else 0.0,
        "emu_lost_down": (down_sent - total("cli_rx_packets")) / down_sent if down_sent else 0,
        "emu_lost_up": (up_sent - total("srv_rx_packets")) / up_sent if up_sent else 0,
        "tap_dropped": total("srv_tx_dropped") + total("cli_tx_dropped"),
        "queue_dropped_down": total("srv_queue_dropped") / max(total("srv_queue_sent") +
                                                               total("srv_queue_dropped"), 1),
        "nft_down": total("cli_nft_lost") / max(total("cli_nft_seen"), 1),
        "nft_up": total("srv_nft_lost") / max(total("srv_nft_seen"), 1),
    }


def ordered(data):
    order = list(SCENARIOS)
    return sorted(data["scenarios"], key=lambda s: order.index(s["key"]))


def fmt_alone(values):
    v = [x for x in values if x is not None]
    return f"{med(v):.1f} ({min(v):.1f}-{max(v):.1f})" if v else "-"


def summary(data):
    """One line a scenario: each build's -j 5 against the best peer, and -j 1 against curl."""
    scens = ordered(data)
    ours = []
    for scen in scens:
        ours += [n for n in scen["tools"] if n.startswith(OURS) and n not in ours]
    md = ["## Summary", "",
          "Medians over the rounds; \"x\" is the median of the ratios taken within each round; "
          "\"alone\" as below.", "",
          "| scenario | MiB | rounds | load | best peer | s | " +
          " | ".join(f"{n} s | x best | alone s" for n in ours) + " | -j 1 x curl |",
          "|---|---:|---:|---:|---|---:|" + "---:|---:|---:|" * len(ours) + "---:|"]
    for scen in scens:
        res = scen["tools"]
        best = best_peer(res)
        if best is None:
            continue
        row = [scen["title"], str(scen["size"] // MiB), str(scen["rounds"]),
               f"{min(scen['loads']):.1f}-{max(scen['loads']):.1f}", best,
               f"{med(res[best]['s']):.2f}"]
        for n in ours:
            if n in res:
                row += [f"{med(res[n]['s']):.2f}", f"{med(bench.ratios(res[n]['s'], res[best]['s'])):.2f}",
                        fmt_alone(res[n]["alone_s"])]
            else:
                row += ["-", "-", "-"]
        single = [n for n in res if n.startswith("dravok-get -j 1")]
        row.append(", ".join(f"{med(bench.ratios(res[n]['s'], res['curl']['s'])):.2f}"
                             for n in single) if single and "curl" in res else "-")
        md.append("| " + " | ".join(row) + " |")
    return md + [""]


def report(data):
    m = data["machine"]
    md = ["# WAN-like benchmark results", "",
          f"Machine: {m['node']}, {m['cores']} cores, {m['memory_GiB']} GiB, {m['platform']}. "
          "Server and client in network namespaces of their own, joined by a tap, a "
          "`vde_switch --hub` and wirefilter (each direction delayed half the round trip), a "
          "bottleneck of a token bucket (tc tbf, 100 ms of queue) at both taps' egress; "
          "loss by nftables (`numgen random`) on the TCP packets each end receives; cubic on "
          "both ends' routes; nginx in the server's namespace, output into tmpfs. Every tool "
          "once per round in rotated order; medians with min-max; ratios are taken within each "
          "round against the peer with the best median time (\"best peer\"). \"Alone\" is how "
          "long the connection that ended last still ran after the one before it had ended "
          "(nginx's log: each connection's last request end, connections that carried at "
          "least 1 % of the file).", "",
          "Versions: " + "; ".join(f"{k}: {v}" for k, v in data["versions"].items()), ""]
    md += summary(data)
    for scen in ordered(data):
        res = scen["tools"]
        best = best_peer(res)
        la = scen["loads"]
        md += [f"## {scen['title']}", "",
               f"{scen['size'] // MiB} MiB, bottleneck {scen.get('bottleneck', '?')}, "
               f"{scen['rounds']} rounds, {scen['minutes']:.1f} min, "
               f"commit {scen['commit']}; 1-minute load before the runs {min(la):.1f}-"
               f"{max(la):.1f} (1/5/15 min at the end: "
               f"{', '.join(f'{x:.1f}' for x in scen['loadavg_end'])}); congestion control "
               f"seen on the connections: {', '.join(scen['congestion_controls']) or '?'}.", "",
               "| tool | s | min-max | MB/s | x best peer | min-max | alone s | connections | "
               "requests | sent / size |",
               "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, r in sorted(res.items(), key=lambda kv: med(kv[1]["s"])):
            rat = bench.ratios(r["s"], res[best]["s"]) if best else [0]
            md.append(f"| {name} | {med(r['s']):.2f} | {min(r['s']):.2f}-{max(r['s']):.2f} | "
                      f"{med(r['MB/s']):.1f} | {med(rat):.2f} | {min(rat):.2f}-{max(rat):.2f} | "
                      f"{fmt_alone(r['alone_s'])} | {med(r['conns']):.0f} | "
                      f"{med(r['requests']):.0f} | {med(r['sent']):.3f} |")
        for ours in [n for n in res if n.startswith(OURS)] if scen["slow"] else []:
            sl = [x for xs in res[ours]["slow_MBps"] for x in xs]
            ot = [x for xs in res[ours]["others_MBps"] for x in xs]
            if sl and ot:
                md += ["", f"{ours}: the connection serving byte 0 ran at {med(sl):.2f} MB/s, "
                       f"the others at {med(ot):.2f} MB/s (median over the runs' connections, "
                       "bytes over their time in nginx's log)."]
        e = emulation(scen)
        md += ["", f"Emulation: idle round trip {e['idle_rtt']:.1f} ms; under load median "
               f"{e['load_rtt_med']:.1f} ms (median of the runs' medians), 95th percentile "
               f"{e['load_rtt_p95']:.1f} ms (the highest run's), max "
               f"{e['load_rtt_max']:.1f} ms ({e['ping_loss']:.1%} of pings unanswered); "
               f"wirefilter CPU {e['wirefilter_cpu_med']:.0f} % median, "
               f"{e['wirefilter_cpu_max']:.0f} % max of one core, vde_switch "
               f"{e['vde_switch_cpu_max']:.0f} % max; lost by the emulation itself "
               f"{e['emu_lost_down']:.3%} of packets towards the client, {e['emu_lost_up']:.3%} "
               f"towards the server ({e['tap_dropped']} at the taps' queues); the bottleneck's queue "
               f"dropped {e['queue_dropped_down']:.3%} of the packets towards the client; "
               "nftables dropped "
               f"{e['nft_down']:.3%} / {e['nft_up']:.3%} of the TCP packets received.", ""]
    return "\n".join(md) + "\n"


def draw(data, png):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    scens = ordered(data)
    rtts = [r for r in RTTS if any(s["rtt_ms"] == r for s in scens)]
    names = []
    for s in scens:
        for n in s["tools"]:
            if n not in names:
                names.append(n)
    colour = {n: bench.COLOURS[i % len(bench.COLOURS)] for i, n in enumerate(names)}
    fig, axes = plt.subplots(2, len(rtts), figsize=(6 * len(rtts) + 2, 9), squeeze=False)
    fig.suptitle("Downloads over an emulated link (vde_switch + wirefilter, nftables loss): "
                 "medians, whiskers min-max", fontsize=13)
    width = 0.8 / max(1, len(names))
    for col, rtt in enumerate(rtts):
        group = [s for s in scens if s["rtt_ms"] == rtt]
        for row in (0, 1):
            ax = axes[row][col]
            for gi, s in enumerate(group):
                res = s["tools"]
                best = best_peer(res)
                for ti, n in enumerate(names):
                    if n not in res:
                        continue
                    v = res[n]["s"] if row == 0 else bench.ratios(res[n]["s"], res[best]["s"])
                    x = gi + (ti - (len(names) - 1) / 2) * width
                    mv = med(v)
                    ax.bar(x, mv, width * 0.95, color=colour[n], edgecolor="black",
                           linewidth=0.4, label=n if (gi == 0 and col == 0 and row == 0) else None)
                    ax.errorbar(x, mv, yerr=[[mv - min(v)], [max(v) - mv]], color="black",
                                capsize=2, linewidth=0.8)
            ax.set_xticks(range(len(group)))
            ax.set_xticklabels([f"{s['title'].split(', ', 1)[1]}\n{s['size'] // MiB} MiB, "
                                f"{s['rounds']} rounds" for s in group], fontsize=9)
            if row == 0:
                ax.set_yscale("log")
                ax.set_ylabel("seconds (log scale, lower is better)")
                ax.set_title(f"{rtt} ms round trip")
            else:
                ax.axhline(1.0, color="red", linestyle="--", linewidth=1)
                ax.set_ylabel("time / best peer's in the round")
            ax.grid(axis="y", alpha=0.3)
            ax.set_axisbelow(True)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=min(len(labels), 7), fontsize=9,
               frameon=False)
    fig.tight_layout(rect=(0, 0.05, 1, 0.96))
    fig.savefig(png, dpi=100, format="png")
    plt.close(fig)
    return True


# ---- Main ----------------------------------------------------------------------------------

COMMIT = ["?"]


def commit():
    r = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                       capture_output=True, text=True)
    return r.stdout.strip() or "?"


def versions(get):
    v = bench.versions(get)
    v.pop("strace", None)
    for pkg in ("vde-switch", "vde-wirefilter", "nftables", "libcurl4"):
        # One line per installed architecture (libcurl4 may be there for i386 as well).
        r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\n", f"{pkg}:amd64"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\n", pkg],
                               capture_output=True, text=True)
        v[pkg] = r.stdout.split("\n")[0].strip() if r.returncode == 0 else "?"
    return v


def tcp_settings(link):
    x = link.ns(link.cli)
    return {"client_sysctl": sh(x + ["sysctl", "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem",
                                     "net.ipv4.tcp_congestion_control"]).strip().splitlines(),
            "client_route": sh(x + ["ip", "route", "show", PREFIX]).strip(),
            "server_route": sh(link.ns(link.srv) + ["ip", "route", "show", PREFIX]).strip()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=None,
                    help="the file's size (default: 64, 32 at 200 ms with 0.1 %% loss, 16 at 1 %%)")
    ap.add_argument("--scenario", action="append", choices=list(SCENARIOS),
                    help="run only this scenario (repeatable)")
    ap.add_argument("--tool", action="append",
                    help="run only the tools whose name starts with this (repeatable)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--jobs", type=int, default=None, help="build jobs (default: all cores)")
    ap.add_argument("--compare", nargs=3, action="append", default=[],
                    metavar=("LABEL", "SOURCE_DIR", "BUILD_DIR"),
                    help="also run the tool built from another source tree, in the same rounds, "
                         "as \"dravok-get -j N (LABEL)\" (repeatable)")
    ap.add_argument("--rate", default=RATE, help="the bottleneck's rate (tc's units)")
    ap.add_argument("--timeout", type=float, default=900, help="seconds one download may take")
    ap.add_argument("--stem", default=STEM,
                    help=f"the results' files in bench/ (default {STEM}: .md, .json, .png)")
    ap.add_argument("--no-install", action="store_true", help="do not install missing packages")
    ap.add_argument("--redraw", action="store_true", help="only redraw from wan-results.json")
    ap.add_argument("--dry", action="store_true", help="print the table, keep the results")
    ap.add_argument("--keep-logs", metavar="DIR", default=None,
                    help="write each run's nginx log lines into DIR, one JSON file a run")
    a = ap.parse_args()
    results = os.path.join(HERE, a.stem + ".json")
    lock_path = os.path.join(tempfile.gettempdir(), f"dravok-{a.stem}.lock")
    if a.redraw:
        bench.use_system_python()
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(results) as f:
                bench.write_results(compact(json.load(f)), a.stem, report, draw)
        return
    if os.geteuid() != 0:
        sys.exit("wan.py makes network namespaces and tap devices: run it as root")
    if not a.no_install:
        bench.ensure_packages(PACKAGES)
    bench.use_system_python()
    missing = [p for p in ("vde_switch", "wirefilter", "nft", "ping", "nginx", "ss")
               if not shutil.which(p)]
    if missing:
        sys.exit("missing: " + ", ".join(missing))
    keys = a.scenario or list(SCENARIOS)
    sizes = {k: (a.size_mib or default_mib(*SCENARIOS[k][:2])) * MiB for k in keys}
    get, _ = bench.build(ROOT, a.build, a.jobs)
    COMMIT[0] = commit()  # what was built, whatever is committed while the rounds run
    others = [(label, bench.build(src, folder, a.jobs)[0]) for label, src, folder in a.compare]

    # An ending signal ends the run through the same clean-up as an error.
    def stop(signum, _frame):
        raise SystemExit(f"stopped by signal {signum}")
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)

    work = tempfile.mkdtemp(prefix="dravok-wan-")
    out_dir = tempfile.mkdtemp(prefix="dravok-wan-out-", dir="/dev/shm")
    www = os.path.join(work, "www")
    os.makedirs(www)
    digests = {n: bench.random_file(os.path.join(www, f"f{n // MiB}.bin"), n)
               for n in sorted(set(sizes.values()))}
    link = Link(work, a.rate)
    nginx = None
    measured = []
    try:
        link.up()
        access = os.path.join(work, "access.log")
        # The request that starts at byte 0 (a Range from 0, or none) is the slow connection.
        http_extra = (AccessLog.FORMAT + f"\n  access_log {access} wan;\n"
                      "  map $http_range $wan_rate { \"~^bytes=0-\" " + SLOW_RATE + "; \"\" " +
                      SLOW_RATE + "; default 0; }")
        locations = "    location /one-slow/ { alias " + www + "/; limit_rate $wan_rate; }\n"

        def listening():
            return os.path.exists(os.path.join(work, "nginx.pid"))
        nginx = bench.start_nginx(www, work, PORT, "", host=SERVER_IP, http_extra=http_extra,
                                  locations=locations, wrap=link.ns(link.srv), ready=listening)
        nginx_log = AccessLog(access)
        data = {"machine": bench.machine(), "versions": versions(get),
                "tcp": tcp_settings(link), "bottleneck": a.rate, "scenarios": []}
        for key in keys:
            rtt, loss, slow = SCENARIOS[key]
            size = sizes[key]
            url = f"http://{SERVER_IP}:{PORT}/{'one-slow/' if slow else ''}f{size // MiB}.bin"
            cmds = {n: (lambda out, n=n, url=url: tool_commands(get, url, out, others)[n])
                    for n in tool_commands(get, url, "out", others)
                    if (not a.tool or any(n.startswith(t) for t in a.tool))
                    and not (slow and single(n))}
            measured.append(run_scenario(link, nginx_log, key, cmds, out_dir, size,
                                         digests[size], a.rounds, a.timeout, a.keep_logs))
    finally:
        if nginx is not None:
            end(nginx)
        link.down()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(out_dir, ignore_errors=True)

    if a.dry:
        data["scenarios"] = measured
        print(report(data))
        return
    # Runs of other scenarios may end at the same time: one at a time reads, merges, writes.
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(results):
            with open(results) as f:
                old = compact(json.load(f))
            keys = {s["key"] for s in measured}
            data["scenarios"] = [s for s in old.get("scenarios", []) if s["key"] not in keys]
            data["scenarios"] += measured
        else:
            data["scenarios"] = measured
        bench.write_results(data, a.stem, report, draw)


if __name__ == "__main__":
    main()
