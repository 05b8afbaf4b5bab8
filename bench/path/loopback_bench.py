#!/usr/bin/env python3
"""Loopback benchmark: one file (1 GiB by default) moved each way between
vantoro-xfer and vantoro-testserver on 127.0.0.1, over 4 UDP lanes and over
8 TCP streams, with the session report's figures and each side's processor
time. Prints a Markdown table and writes it to bench/results/loopback-<date>.md.

    python3 bench/path/loopback_bench.py [--size-mib 1024] [--runs 3]
        [--transports udp4,tcp8] [--directions upload,download]
"""

import argparse
import datetime
import json
import os
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pb_contenders import Engine, RunCtx  # noqa: E402
from pb_proc import Proc, median  # noqa: E402
from pb_path import PathSpec  # noqa: E402

SHM = "/dev/shm/vantoro-loopback-bench"


def run_one(engine, direction, rep, file, size, build_dir):
    run_dir = os.path.join(SHM, f"{engine.key}.{direction}.{rep}")
    recv_dir = os.path.join(SHM, "recv")
    for d in (run_dir, recv_dir):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    spec = PathSpec("loopback", 0, 0, 0)
    ctx = RunCtx(spec, None, None, file, size, recv_dir, run_dir, 30, build_dir,
                 addr_b="127.0.0.1", direction=direction)
    row = {"transport": engine.key, "name": engine.name, "direction": direction, "rep": rep}
    server = engine.start_server(ctx)
    client = None
    try:
        s0 = server.cpu_now() or 0.0
        client = Proc(engine.client_argv(ctx), ctx.log("client.log"), stdout_path=ctx.log("client.out"))
        if not client.wait(600):
            client.stop()
            row["error"] = "no end after 600 s"
        s1 = server.cpu_now()
        server.stop()
        row["server_cpu_s"] = (s1 if s1 is not None else server.cpu_seconds) - s0
        row["client_cpu_s"] = client.cpu_seconds
        if client.ended is not None:
            row["client_wall_s"] = client.ended - client.started
    finally:
        for p in (client, server):
            if p is not None:
                p.stop()
    if "error" not in row:
        out = engine.outcome(ctx, client, server)
        if out.get("error"):
            row["error"] = out["error"]
        else:
            row["gbit"] = out["bytes"] * 8 / out["seconds"] / 1e9 if out["seconds"] > 0 else None
            row["seconds"] = out["seconds"]
            rep_ = out.get("report", {})
            row["report"] = rep_
            if direction == "download":
                got = os.path.join(recv_dir, os.path.basename(file))
                if not os.path.exists(got) or os.path.getsize(got) != size:
                    row["error"] = "the received file is missing or short"
    shutil.rmtree(recv_dir, ignore_errors=True)
    shutil.rmtree(run_dir, ignore_errors=True)
    g = row.get("gbit")
    print(f"{engine.name:<26} {direction:<8} run {rep}: "
          + (f"FAILED: {row['error']}" if row.get("error") else f"{g:.2f} Gbit/s"), flush=True)
    return row


def main():
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(repo, "build", "release"))
    ap.add_argument("--out", default=os.path.join(repo, "bench", "results"))
    ap.add_argument("--transports", default="udp4,tcp8", help="udp4 and/or tcp8")
    ap.add_argument("--directions", default="upload,download")
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build)
    engines = [e for e in (Engine("udp", 4), Engine("tcp", 8))
               if f"{e.transport}{e.count}" in args.transports.split(",")]
    directions = [d for d in ("upload", "download") if d in args.directions.split(",")]
    why = engines[0].missing({"build_dir": build_dir})
    if why:
        sys.exit(f"loopback_bench: {why}")
    os.makedirs(os.path.join(SHM, "serve"), exist_ok=True)
    size = args.size_mib << 20
    file = os.path.join(SHM, "serve", "loopback.bin")
    rows = []
    load0 = os.getloadavg()
    try:
        with open(file, "wb") as f:
            for _ in range(args.size_mib // 64):
                f.write(os.urandom(64 << 20))
            f.write(os.urandom(size % (64 << 20)))
        for rep in range(1, args.runs + 1):
            for e in engines:
                for direction in directions:
                    rows.append(run_one(e, direction, rep, file, size, build_dir))
    finally:
        shutil.rmtree(SHM, ignore_errors=True)
    load1 = os.getloadavg()
    gb = size / 1e9
    lines = [f"Loopback, {datetime.datetime.now():%Y-%m-%d %H:%M}, {args.size_mib} MiB file, medians of "
             f"{args.runs} runs, {os.cpu_count()} cores shared with other builds (load average "
             f"{load0[0]:.1f} at the start, {load1[0]:.1f} at the end). \"upload\": vantoro-xfer sends.",
             "",
             "| direction | transport | Gbit/s | range | resent | mean RTT ms | client CPU s/GB | server CPU s/GB "
             "| verified |",
             "|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for e in engines:
        for direction in directions:
            rs = [r for r in rows if r["transport"] == e.key and r["direction"] == direction]
            ok = [r for r in rs if not r.get("error")]
            failed = f" ({len(rs) - len(ok)} failed: {rs[0].get('error') if not ok else ''})" if len(ok) < len(rs) else ""
            if not ok:
                lines.append(f"| {direction} | {e.name}{failed} | - | - | - | - | - | - | - |")
                continue
            gbits = [r["gbit"] for r in ok]
            resent = median([r["report"].get("resent_ratio") for r in ok])
            rtt = median([r["report"].get("mean_rtt_ms") or None for r in ok])  # a receiver measures none
            lines.append(
                f"| {direction} | {e.name}{failed} | {median(gbits):.2f} | {min(gbits):.2f}-{max(gbits):.2f} "
                f"| {resent * 100:.2f} % | {'-' if rtt is None else f'{rtt:.2f}'} | {median([r['client_cpu_s'] for r in ok]) / gb:.2f} "
                f"| {median([r['server_cpu_s'] for r in ok]) / gb:.2f} "
                f"| {', '.join(sorted({r['report'].get('verified', '?') for r in ok}))} |")
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, f"loopback-{datetime.date.today().isoformat()}")
    with open(stem + ".md", "w") as f:
        f.write(text)
    with open(stem + ".json", "w") as f:
        json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
