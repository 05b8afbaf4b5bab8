#!/usr/bin/env python3
"""Paired loopback benchmark: two builds move the same file between their own
client and vantoro-testserver on 127.0.0.1 in turns, A B then B A, so that a
busy machine's drift falls on both alike. The client is vantoro-xfer, or with
--client worker the program's transfer worker (vantoro-desktop
--transfer-worker). Per run: the session's own time (wall) and each side's
processor time (user + system); at the end, per route and direction, the
medians of each build, the median of the per-pair ratios and how many pairs
the second build won, with the receiving side's processor time apart.
Raw rows go to OUT/paired-<label>.json, the summary to OUT/paired-<label>.md.

    python3 bench/path/paired_bench.py --a BUILD_A --b BUILD_B [--pairs 6]
        [--transports tcp8] [--directions download,upload] [--size-mib 1024]
        [--cpus 0-3] [--client xfer|worker] [--label NAME]

--cpus pins this script and everything it starts (taskset-like) to those
processors.
"""

import argparse
import datetime
import json
import os
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import loopback_bench  # noqa: E402
from loopback_bench import run_one  # noqa: E402
from pb_contenders import Engine, Worker  # noqa: E402
from pb_proc import median  # noqa: E402


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def loadavg():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", required=True, help="the build compared against")
    ap.add_argument("--b", required=True, help="the build measured")
    ap.add_argument("--pairs", type=int, default=6)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--transports", default="tcp8", help="udp4 and/or tcp8")
    ap.add_argument("--directions", default="download,upload")
    ap.add_argument("--cpus", default=None)
    ap.add_argument("--client", default="xfer", choices=("xfer", "worker"))
    ap.add_argument("--label", default=datetime.datetime.now().strftime("%Y-%m-%d-%H%M"))
    ap.add_argument("--out", default=os.path.join(repo, "bench", "results"))
    args = ap.parse_args()
    builds = {"a": os.path.abspath(args.a), "b": os.path.abspath(args.b)}
    directions = [d for d in args.directions.split(",") if d in ("upload", "download")]
    routes = []  # (engine, direction)
    for kind, count in (("udp", 4), ("tcp", 8)):
        if f"{kind}{count}" not in args.transports.split(","):
            continue
        for direction in directions:
            engine = Worker(kind, direction) if args.client == "worker" else Engine(kind, count)
            routes.append((engine, direction))
    for build in builds.values():
        why = routes[0][0].missing({"build_dir": build})
        if why:
            sys.exit(f"paired_bench: {build}: {why}")
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))
    # Apart from the scratch folder of a loopback run that may go on beside.
    loopback_bench.SHM = SHM = "/dev/shm/vantoro-paired-bench"
    os.makedirs(os.path.join(SHM, "serve"), exist_ok=True)
    size = args.size_mib << 20
    file = os.path.join(SHM, "serve", "loopback.bin")
    rows = []
    load0 = loadavg()
    started = datetime.datetime.now(datetime.timezone.utc)
    try:
        with open(file, "wb") as f:
            for _ in range(args.size_mib // 64):
                f.write(os.urandom(64 << 20))
            f.write(os.urandom(size % (64 << 20)))
        for pair in range(1, args.pairs + 1):
            order = ("a", "b") if pair % 2 else ("b", "a")
            for e, direction in routes:
                for which in order:
                    row = run_one(e, direction, pair, file, size, builds[which])
                    row.update(build=which, pair=pair, load=os.getloadavg()[0])
                    rows.append(row)
    finally:
        shutil.rmtree(SHM, ignore_errors=True)
    ended = datetime.datetime.now(datetime.timezone.utc)

    def wall(r):
        return r["seconds"]

    def receiver_cpu(r):
        return r["client_cpu_s"] if r["direction"] == "download" else r["server_cpu_s"]

    def sender_cpu(r):
        return r["server_cpu_s"] if r["direction"] == "download" else r["client_cpu_s"]

    lines = [f"Paired loopback, {started:%Y-%m-%d %H:%M}-{ended:%H:%M} UTC, {args.size_mib} MiB, "
             f"{args.pairs} pairs (A B, then B A), {os.cpu_count()} cores shared with other work "
             f"(load average {load0} at the start, {loadavg()} at the end)"
             + (f", pinned to processors {args.cpus}" if args.cpus else "") + ".",
             f"A: {builds['a']}", f"B: {builds['b']}", "",
             "| route | direction | wall s A / B | B/A wall | receiver CPU s A / B | B/A | "
             "sender CPU s A / B | B/A | pairs B faster (wall / receiver CPU) |",
             "|---|---|---|---:|---|---:|---|---:|---|"]
    for e, direction in routes:
        pairs = []
        for pair in range(1, args.pairs + 1):
            got = {r["build"]: r for r in rows if r["transport"] == e.key and r["direction"] == direction
                   and r["pair"] == pair and not r.get("error")}
            if len(got) == 2:
                pairs.append((got["a"], got["b"]))
        if not pairs:
            lines.append(f"| {e.name} | {direction} | no complete pair | | | | | | |")
            continue

        def cell(f):
            a = median([f(p[0]) for p in pairs])
            b = median([f(p[1]) for p in pairs])
            ratio = median([f(p[1]) / f(p[0]) for p in pairs if f(p[0])])
            return f"{a:.2f} / {b:.2f}", f"{ratio:.3f}"

        w, wr = cell(wall)
        rc, rr = cell(receiver_cpu)
        sc, sr = cell(sender_cpu)
        won_wall = sum(1 for a, b in pairs if wall(b) < wall(a))
        won_cpu = sum(1 for a, b in pairs if receiver_cpu(b) < receiver_cpu(a))
        lines.append(f"| {e.name} | {direction} | {w} | {wr} | {rc} | {rr} | {sc} | {sr} "
                     f"| {won_wall} / {won_cpu} of {len(pairs)} |")
    failed = [r for r in rows if r.get("error")]
    if failed:
        lines.append("")
        lines.append(f"{len(failed)} runs failed: " + "; ".join(
            f"{r['build']} {r['direction']} pair {r['pair']}: {r['error']}" for r in failed))
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, f"paired-{args.label}")
    with open(stem + ".md", "w") as f:
        f.write(text)
    with open(stem + ".json", "w") as f:
        json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
