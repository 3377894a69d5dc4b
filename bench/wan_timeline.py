#!/usr/bin/env python3
"""Timelines of runs kept by `wan.py --keep-logs DIR`: every request of a run in the order
it reached nginx, with its connection, its time in nginx (start from the log's end time
less its duration), what it asked and what nginx handed to the socket, and whether it was
cut off; then per tool the medians of requests, connections and cut-off answers a run.

    python3 bench/wan_timeline.py DIR [RUN.json ...]
    python3 bench/wan_timeline.py --usage DIR [--runs]

With only DIR it prints the per-tool lines; with files, their timelines too. nginx logs a
request once its last byte is in the socket, so a request that ends "at once" was sent
within the socket's buffer, and a cut-off answer shows what was sent, not what arrived.

--usage tells where a run's connection-time went, per tool (medians over its runs; --runs
also prints every run), in two views:
  - nginx's: a connection carries a request from its start (end less duration) to its end;
  - the sockets' (runs kept with the server's sockets sampled): a connection carries data
    while the client's acknowledged bytes grow or bytes wait in the server's socket, which
    under loss is seconds after nginx's end.
Per view: "used" is the connection-time carried over 5 x the run's time; "gaps" the time
on a connection between one request's end and the next's start (nginx) or a socket idle
between two spells of carrying (sockets); "to 5" the time from the run's start until five
carry at once, then the time with fewer than five carrying before that ("start"), between
("middle") and after the last time five carried ("end"); "per conn-s" the bytes carried per
connection-second (the flows' own rate); "sent" the bytes nginx handed to its sockets over
the file's size (a cut-off answer's rest in the socket never crosses the link), "acknowledged"
what the client acknowledged over the file's size; "conns"
the connections, "new late" those opened later than LATE_S after the first request; the
congestion window is the median over samples of sockets with bytes waiting.
"""
import collections
import glob
import json
import os
import statistics
import sys


def asked(row):
    """The first byte and the length a GET asked for (None for the whole file)."""
    r = row["range"]
    if not r.startswith("bytes="):
        return None, None
    first, _, last = r[6:].partition("-")
    return int(first), (int(last) - int(first) + 1) if last else None


def timeline(path):
    with open(path) as f:
        d = json.load(f)
    rows = d["rows"]
    t0 = min(r["end"] - r["time"] for r in rows)
    sent = sum(r["sent"] for r in rows) / 2**20
    print(f"== {os.path.basename(path)}: {d['s']:.2f} s, {len(rows)} requests, {sent:.1f} MiB sent")
    for r in sorted(rows, key=lambda r: r["end"] - r["time"]):
        start = r["end"] - r["time"] - t0
        _, length = asked(r)
        cut = length is not None and r["sent"] < length
        want = f"{length / 1024:8.0f}K" if length is not None else " " * 9
        print(f"  conn {r['conn']:<5} {start:6.2f}-{start + r['time']:6.2f} s {r['method']:4} "
              f"{r['status']} sent {r['sent'] / 1024:8.0f}K of {want} {r['range']}"
              f"{'  cut off' if cut else ''}")


def summary(folder):
    runs = collections.defaultdict(list)
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        with open(path) as f:
            d = json.load(f)
        gets = [r for r in d["rows"] if r["method"] == "GET"]
        cuts = sum(1 for r in gets if asked(r)[1] is not None and r["sent"] < asked(r)[1])
        runs[(d["scenario"], d["tool"])].append(
            (d["s"], len(gets), len({r["conn"] for r in gets}), cuts))
    for (scenario, tool), v in sorted(runs.items()):
        med = [statistics.median(x[i] for x in v) for i in range(4)]
        print(f"{scenario:12} {tool:30} {med[0]:6.2f} s, GETs {med[1]:g}, connections "
              f"{med[2]:g}, cut off {med[3]:g} (per run: "
              + " ".join(f"{x[1]}/{x[2]}/{x[3]}" for x in v) + ")")


# ---- Where the connection-time went ---------------------------------------------------------

CONNS = 5
# A connection opened this long after the run's first request is a new one of its middle or
# end (the first five open two round trips after the first request at 80 ms).
LATE_S = 0.3


def spells_nginx(d):
    """Per connection: (start, end) of each request, in seconds from the run's start."""
    t0 = d.get("started") or min(r["end"] - r["time"] for r in d["rows"])
    spells = collections.defaultdict(list)
    for r in d["rows"]:
        spells[r["conn"]].append((r["end"] - r["time"] - t0, r["end"] - t0))
    return {k: sorted(v) for k, v in spells.items()}


def spells_sockets(d):
    """Per client port: the spells in which the socket carried data, from the samples: an
    interval carries when the acknowledged bytes grew over it or bytes waited at its start."""
    samples = d.get("sockets")
    if not samples:
        return None, None
    t0 = d.get("started") or samples[0]["t"]
    spells = collections.defaultdict(list)
    acked = collections.Counter()
    for a, b in zip(samples, samples[1:]):
        for port, s in b["socks"].items():
            before = a["socks"].get(port)
            # ss leaves out a count that is still 0.
            now_acked = s.get("bytes_acked", 0)
            grew = before is not None and now_acked > before.get("bytes_acked", 0)
            grew = grew or (before is None and now_acked > 1)
            waited = before is not None and before.get("sendq", 0) > 0
            acked[port] = max(acked[port], now_acked)
            if not (grew or waited):
                continue
            start, end = (a["t"] - t0, b["t"] - t0)
            v = spells[port]
            if v and abs(v[-1][1] - start) < 1e-6:
                v[-1] = (v[-1][0], end)
            else:
                v.append((start, end))
    return dict(spells), acked


def flow_state(d):
    """The median congestion window over the samples of sockets with bytes waiting, the
    retransmitted segments per MiB acknowledged, and the share of the sockets' busy time
    that the client's receive window held back (NaN where the samples do not say)."""
    cwnds = []
    most = collections.defaultdict(collections.Counter)
    for x in d.get("sockets") or []:
        for port, s in x["socks"].items():
            if s.get("sendq", 0) > 0 and "cwnd" in s:
                cwnds.append(s["cwnd"])
            for k in ("retrans", "bytes_acked", "busy", "rwnd_limited"):
                most[k][port] = max(most[k][port], s.get(k, 0))
    mib = sum(most["bytes_acked"].values()) / 2**20
    busy = sum(most["busy"].values())
    return (statistics.median(cwnds) if cwnds else float("nan"),
            sum(most["retrans"].values()) / mib if mib else float("nan"),
            sum(most["rwnd_limited"].values()) / busy if busy else float("nan"))


def usage_of(spells, wall, carried):
    """The usage figures of one run's spells (per connection, sorted, in seconds)."""
    busy = 0.0
    gaps = []
    events = []
    for v in spells.values():
        merged = []
        for a, b in v:
            if merged and a <= merged[-1][1]:
                merged[-1] = (merged[-1][0], max(merged[-1][1], b))
            else:
                merged.append((a, b))
        for (a, b), (c, _) in zip(merged, merged[1:]):
            gaps.append(c - b)
        for a, b in merged:
            busy += b - a
            events += [(a, 1), (b, -1)]
    events.sort()
    # The time with fewer than five carrying: before five first do, between, after the last.
    n, last, first5, last5 = 0, 0.0, None, None
    below = []
    for t, step in events:
        if n < CONNS:
            below.append((last, t))
        n += step
        if n >= CONNS and first5 is None:
            first5 = t
        if n >= CONNS:
            last5 = None
        elif step < 0 and n == CONNS - 1:
            last5 = t
        last = t
    end = events[-1][0] if events else 0.0
    start_below = first5 if first5 is not None else end
    tail_from = last5 if last5 is not None else end
    if first5 is None:
        tail_from = end
    middle = sum(max(0.0, min(b, tail_from) - max(a, start_below)) for a, b in below)
    return {"used": busy / (CONNS * wall), "gaps": sum(gaps), "ngaps": len(gaps),
            "to5": first5, "start": start_below, "middle": middle, "end": end - tail_from,
            "last": end, "per_conn_s": carried / busy / 1e6 if busy > 0 else 0.0}


def usage(folder, each=False):
    runs = collections.defaultdict(list)
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        with open(path) as f:
            d = json.load(f)
        rows = [r for r in d["rows"]]
        if not rows:
            continue
        size = d.get("size") or SIZES.get(d["scenario"], 64 << 20)
        gets = [r for r in rows if r["method"] == "GET"]
        sent = sum(r["sent"] for r in rows)
        conns = sorted({r["conn"] for r in gets})
        first_start = {}
        for r in gets:
            first_start[r["conn"]] = min(first_start.get(r["conn"], 1e18), r["end"] - r["time"])
        order = sorted(first_start.values())
        late = sum(1 for t in order if t > order[0] + LATE_S)
        rec = {"s": d["s"], "sent": sent / size, "conns": len(conns), "late": late,
               "gets": len(gets),
               "nginx": usage_of(spells_nginx(d), d["s"], sent)}
        sp, acked = spells_sockets(d)
        if sp:
            rec["sock"] = usage_of(sp, d["s"], sum(acked.values()))
            rec["acked"] = sum(acked.values()) / size
            rec["cwnd"], rec["retrans"], rec["rwnd"] = flow_state(d)
        runs[(d["scenario"], d["tool"])].append((d["round"], rec))
    keys = ["used", "gaps", "ngaps", "to5", "start", "middle", "end", "last", "per_conn_s"]

    def line(label, v):
        return (f"{label:6} used {v['used']:5.2f}, gaps {v['gaps']:5.2f} s in {v['ngaps']:g}, "
                f"to 5 {v['to5'] if v['to5'] is not None else float('nan'):5.2f} s, <5: start "
                f"{v['start']:5.2f} middle {v['middle']:5.2f} end {v['end']:5.2f} s, last "
                f"{v['last']:5.2f} s, per conn-s {v['per_conn_s']:5.2f} MB/s")

    for (scenario, tool), v in sorted(runs.items()):
        recs = [r for _, r in sorted(v)]
        m = {k: statistics.median(r.get(k, float("nan")) for r in recs)
             for k in ("s", "sent", "acked", "conns", "late", "gets", "cwnd", "retrans", "rwnd")}
        text = (f"{scenario} {tool}: {len(recs)} runs, {m['s']:.2f} s, GETs {m['gets']:g}, "
                f"sent {m['sent']:.3f} of the file")
        if m["acked"] == m["acked"]:  # not NaN: the sockets were sampled
            text += f" (acknowledged {m['acked']:.3f})"
        text += f", connections {m['conns']:g} (new late {m['late']:g})"
        if m["cwnd"] == m["cwnd"]:
            text += (f"; congestion window {m['cwnd']:g} segments, {m['retrans']:.1f} "
                     "retransmits per MiB")
        if m["rwnd"] == m["rwnd"]:
            text += f", receive window held back {m['rwnd'] * 100:.0f} % of the busy time"
        print(text)
        for view in ("nginx", "sock"):
            have = [r[view] for r in recs if view in r]
            if not have:
                continue
            med = {k: statistics.median(x[k] if x[k] is not None else float("nan")
                                        for x in have) for k in keys}
            print("  " + line(view, med))
        if each:
            for rnd, r in sorted(v):
                print(f"    r{rnd} {r['s']:6.2f} s, GETs {r['gets']}, conns {r['conns']}, "
                      f"sent {r['sent']:.3f}, acknowledged {r.get('acked', float('nan')):.3f}")
                for view in ("nginx", "sock"):
                    if view in r:
                        print("      " + line(view, r[view]))


# The file's size by scenario for runs kept before the size was written with them.
SIZES = {"20ms-1%": 16 << 20, "80ms-1%": 16 << 20, "200ms-1%": 16 << 20,
         "200ms-0.1%": 32 << 20}


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--usage":
        usage(sys.argv[2], each="--runs" in sys.argv[3:])
        sys.exit(0)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    summary(sys.argv[1])
    for p in sys.argv[2:]:
        timeline(p)
