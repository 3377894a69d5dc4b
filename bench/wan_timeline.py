#!/usr/bin/env python3
"""Timelines of runs kept by `wan.py --keep-logs DIR`: every request of a run in the order
it reached nginx, with its connection, its time in nginx (start from the log's end time
less its duration), what it asked and what nginx handed to the socket, and whether it was
cut off; then per tool the medians of requests, connections and cut-off answers a run.

    python3 bench/wan_timeline.py DIR [RUN.json ...]

With only DIR it prints the per-tool lines; with files, their timelines too. nginx logs a
request once its last byte is in the socket, so a request that ends "at once" was sent
within the socket's buffer, and a cut-off answer shows what was sent, not what arrived.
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


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    summary(sys.argv[1])
    for p in sys.argv[2:]:
        timeline(p)
