#!/usr/bin/env python3
"""Path benchmark: moves a file between two network namespaces joined by an
emulated long-distance path (shared/tools/pathemu.c) with this engine and
with what a user would otherwise pick, and writes a Markdown table and a PNG
chart of the medians.

    sudo python3 bench/path/path_bench.py [--runs 3] [--seconds 15]
        [--paths 1,2] [--contenders iperf3-bbr,uftp] [--no-compete]

Every run starts a fresh relay (so its counters are the run's own), pings
side B from side A during the transfer, and charges each side and the relay
with the processor time they used. Traffic flows only between 198.18.0.1 and
198.18.0.2 inside the two namespaces. Needs root, iperf3, uftp, gnuplot and,
for the engine's rows, vantoro-xfer and vantoro-testserver in the build
directory.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # run as root from the work tree: leave no root-owned caches
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pb_contenders import Engine, Iperf3, RunCtx, all_contenders  # noqa: E402
from pb_path import (ADDR_B, PathSpec, Pinger, Relay, build_relay, idle_rtt,  # noqa: E402
                     queue_delay, tun_drops)
from pb_proc import Proc, in_ns  # noqa: E402
from pb_report import aggregate, write_chart, write_markdown  # noqa: E402

PATHS = [
    PathSpec("1G-10ms-0", 1000, 10, 0.0),
    PathSpec("200M-50ms-1pct", 200, 50, 0.01),
    PathSpec("1G-100ms-1pct", 1000, 100, 0.01),
    PathSpec("100M-300ms-0.1pct", 100, 300, 0.001),
]
COMPETE_PATH = PathSpec("200M-50ms-0", 200, 50, 0.0)
RELAY_CHECK = PathSpec("unlimited-10ms", 0, 10, 0.0)
SHM = "/dev/shm/vantoro-pathbench"


class Bench:
    def __init__(self, args):
        self.args = args
        self.repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        self.build_dir = os.path.abspath(args.build)
        self.work = os.path.join(SHM, "runs")
        self.ns_a, self.ns_b = args.ns_a, args.ns_b
        self.seed = 1
        self.relay_bin = None

    # -- one run ---------------------------------------------------------
    def run_one(self, spec, contender, rep, file, size, seconds, label=None):
        run_dir = os.path.join(self.work, f"{spec.name}.{contender.key}.{rep}")
        recv_dir = os.path.join(SHM, "recv")
        for d in (run_dir, recv_dir):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        direction = getattr(contender, "direction", "upload")
        ctx = RunCtx(spec, self.ns_a, self.ns_b, file, size, recv_dir, run_dir, seconds, self.build_dir,
                     direction=direction)
        self.seed += 1
        row = {"path": spec.name, "contender": contender.key, "name": contender.name, "rep": rep,
               "limit_mbit": spec.limit_mbit, "file_bytes": size}
        relay = Relay(self.relay_bin, spec, self.ns_a, self.ns_b, run_dir, self.seed, self.args.relay_rt)
        server = pinger = client = None
        try:
            base = idle_rtt(self.ns_a)
            row["idle_rtt_ms"] = base if base is not None else spec.rtt_ms
            server = contender.start_server(ctx)
            pinger = Pinger(self.ns_a, run_dir)
            time.sleep(0.3)
            relay_cpu0, server_cpu0 = relay.proc.cpu_now(), server.cpu_now() or 0.0
            t0, m0 = time.time(), time.monotonic()
            client = Proc(contender.client_argv(ctx), ctx.log("client.log"), stdout_path=ctx.log("client.out"))
            done = client.wait(contender.timeout(ctx))
            m1, t1 = time.monotonic(), time.time()
            relay_cpu1 = relay.proc.cpu_now()
            if not done:
                client.stop()
                row["error"] = f"no end after {contender.timeout(ctx):.0f} s"
            samples = pinger.stop()
            server.wait(3)  # a one-shot server ends by itself
            server.stop()
            row["tun_drops"] = (tun_drops(self.ns_a, "pathemu-a") or 0) + (tun_drops(self.ns_b, "pathemu-b") or 0)
            row["wall_s"] = m1 - m0
            row["client_cpu_s"] = client.cpu_seconds
            row["server_cpu_s"] = (server.cpu_seconds or 0.0) - server_cpu0
            send_side, receive_side = ("server", "client") if direction == "download" else ("client", "server")
            row["sender_cpu_s"] = row[f"{send_side}_cpu_s"]
            row["receiver_cpu_s"] = row[f"{receive_side}_cpu_s"]
            row["relay_util"] = (relay_cpu1 - relay_cpu0) / (m1 - m0) if relay_cpu1 is not None else None
            q50, q95, n = queue_delay(samples, t0, t1, row["idle_rtt_ms"])
            row.update(queue_ms_median=q50, queue_ms_p95=q95, pings=n)
        finally:
            for p in (client, pinger and pinger.proc, server):
                if p is not None:
                    p.stop()
            counters, relay_cpu = relay.stop()
        row["relay"] = counters
        row["relay_cpu_s"] = relay_cpu
        if "error" not in row:
            out = contender.outcome(ctx, client, server)
            if out.get("error"):
                row["error"] = out["error"]
            else:
                row["bytes"] = out["bytes"]
                row["seconds"] = out["seconds"]
                row["resent_bytes"] = out.get("resent_bytes")
                row["mbit"] = out["bytes"] * 8 / out["seconds"] / 1e6 if out["seconds"] > 0 else None
                row["wall_mbit"] = out["bytes"] * 8 / row["wall_s"] / 1e6
                if spec.limit_mbit > 0 and row["mbit"] is not None:
                    row["ratio"] = row["mbit"] / spec.limit_mbit
                fwd = counters.get("b->a" if direction == "download" else "a->b")
                if fwd and out["bytes"]:
                    row["wire_ratio"] = fwd["bytes_in"] / out["bytes"]
            if out.get("report"):
                row["report"] = out["report"]
        shutil.rmtree(recv_dir, ignore_errors=True)
        self.say(row, label)
        if not self.args.keep:
            shutil.rmtree(run_dir, ignore_errors=True)
        return row

    def say(self, row, label=None):
        head = f"{label or row['path']:>18} {row['name']:<26} run {row['rep']}"
        if row.get("error"):
            print(f"{head}: FAILED: {row['error']}", flush=True)
            return
        q = row.get("queue_ms_median")
        qt = f"{q:.1f}" if q is not None else "-"
        ratio = row.get("ratio")
        rt = f" ({ratio * 100:.0f}% of limit)" if ratio else ""
        print(f"{head}: {row['mbit']:.1f} Mbit/s{rt}, queue +{qt} ms, relay CPU "
              f"{(row.get('relay_util') or 0) * 100:.0f}%, client CPU {row['client_cpu_s']:.1f} s", flush=True)

    # -- the file --------------------------------------------------------
    def make_file(self, name, size):
        path = os.path.join(SHM, f"send-{name}.bin")
        chunk = 64 << 20
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(chunk, left)
                f.write(os.urandom(n))
                left -= n
        return path

    def file_size(self, spec, ceiling_mbit, seconds):
        rate = spec.rate_mbit if spec.rate_mbit > 0 else ceiling_mbit
        if ceiling_mbit:
            rate = min(rate, ceiling_mbit)
        return int(rate * (1 - spec.loss) * 1e6 / 8 * seconds)

    # -- the relay's own ceiling -------------------------------------------
    def relay_ceiling(self):
        """iperf3 BBR through the relay with no rate limit: what the relay
        itself carries on this machine now."""
        rows = [self.run_one(RELAY_CHECK, Iperf3("bbr", use_file=False), r, None, 0, 6, "relay check")
                for r in range(1, 3)]
        good = [r for r in rows if r.get("mbit")]
        if not good:
            return None, rows
        return max(r["mbit"] for r in good), rows

    # -- the competing flow ---------------------------------------------------
    def compete(self, rep, seconds):
        spec = COMPETE_PATH
        engine = Engine("udp", 4)
        size = int(spec.rate_mbit * 1e6 / 8 * 0.5 * seconds)
        file = self.make_file("compete", size)
        run_dir = os.path.join(self.work, f"compete.{rep}")
        recv_dir = os.path.join(SHM, "recv")
        for d in (run_dir, recv_dir):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        ctx = RunCtx(spec, self.ns_a, self.ns_b, file, size, recv_dir, run_dir, seconds, self.build_dir)
        head = 3.0
        cap = int(head + seconds * 4)
        self.seed += 1
        relay = Relay(self.relay_bin, spec, self.ns_a, self.ns_b, run_dir, self.seed, self.args.relay_rt)
        procs = []
        row = {"path": spec.name, "rep": rep, "file_bytes": size}
        try:
            base = idle_rtt(self.ns_a) or spec.rtt_ms
            iperf_srv = Proc(in_ns(self.ns_b, ["iperf3", "-s", "-1", "-B", ADDR_B, "-p", "5201"]),
                             ctx.log("iperf3-server.log"))
            procs.append(iperf_srv)
            server = engine.start_server(ctx)
            procs.append(server)
            time.sleep(0.5)
            pinger = Pinger(self.ns_a, run_dir)
            procs.append(pinger.proc)
            cubic_t0 = time.time()
            cubic = Proc(in_ns(self.ns_a, ["iperf3", "-c", ADDR_B, "-B", "198.18.0.1", "-p", "5201", "-C", "cubic",
                                           "-t", str(cap), "-i", "0.5", "-J"]),
                         ctx.log("cubic.log"), stdout_path=ctx.log("cubic.out"))
            procs.append(cubic)
            time.sleep(head)
            e0 = time.time()
            client = Proc(engine.client_argv(ctx), ctx.log("client.log"), stdout_path=ctx.log("client.out"))
            procs.append(client)
            if not client.wait(engine.timeout(ctx)):
                row["error"] = "the engine did not finish"
            e1 = time.time()
            cubic.stop(grace=5)  # SIGTERM makes iperf3 print its JSON with the intervals so far
            samples = pinger.stop()
            q50, q95, _ = queue_delay(samples, e0, e1, base)
            row.update(queue_ms_median=q50, queue_ms_p95=q95, engine_s=e1 - e0)
            out = engine.outcome(ctx, client, server)
            if out.get("error"):
                row["error"] = out["error"]
            else:
                row["engine_mbit"] = out["bytes"] * 8 / out["seconds"] / 1e6
            row["cubic_mbit"], row["cubic_alone_mbit"] = cubic_rates(ctx.log("cubic.out"), cubic_t0, e0, e1, base)
        finally:
            for p in reversed(procs):
                p.stop()
            counters, _ = relay.stop()
        row["relay"] = counters
        shutil.rmtree(recv_dir, ignore_errors=True)
        os.unlink(file)
        cm = row.get("cubic_mbit")
        em = row.get("engine_mbit")
        print(f"{'compete':>18} run {rep}: engine {em and round(em, 1)} Mbit/s, cubic {cm and round(cm, 1)} Mbit/s"
              + (f" FAILED: {row['error']}" if row.get("error") else ""), flush=True)
        if not self.args.keep:
            shutil.rmtree(run_dir, ignore_errors=True)
        return row

    # -- the whole matrix -------------------------------------------------
    def run(self):
        args = self.args
        os.makedirs(self.work, exist_ok=True)
        self.relay_bin = build_relay(args.pathemu_src, SHM)
        tools = {"build_dir": self.build_dir}
        contenders = all_contenders()
        if args.contenders:
            keys = args.contenders.split(",")
            contenders = [c for c in contenders if c.key in keys]
        else:
            contenders = [c for c in contenders
                          if getattr(c, "direction", "upload") == "upload" and getattr(c, "default", True)]
        ready = []
        skipped = {}
        for c in contenders:
            why = c.missing(tools)
            if why:
                skipped[c.key] = why
                print(f"skipping {c.name}: {why}", flush=True)
            else:
                ready.append(c)
        paths = PATHS
        if args.paths:
            pick = args.paths.split(",")
            paths = [p for i, p in enumerate(PATHS, 1) if str(i) in pick or p.name in pick]

        meta = machine_facts(self.ns_a)
        meta["started"] = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
        meta["load_start"] = os.getloadavg()
        meta["runs"] = args.runs
        meta["seconds"] = args.seconds
        meta["bytes"] = args.bytes
        meta["skipped"] = skipped
        meta["relay_rt"] = args.relay_rt

        ceiling, check_rows = self.relay_ceiling()
        meta["relay_ceiling_mbit"] = ceiling
        meta["relay_check"] = [{k: r.get(k) for k in ("mbit", "relay_util", "error")} for r in check_rows]
        print(f"relay ceiling (iperf3 BBR, no rate limit): {ceiling and round(ceiling)} Mbit/s", flush=True)

        rows = []
        for spec in paths:
            size = args.bytes or self.file_size(spec, ceiling, args.seconds)
            file = self.make_file(spec.name, size)
            try:
                for rep in range(1, args.runs + 1):
                    for c in ready:  # side by side: each repetition runs every contender once
                        rows.append(self.run_one(spec, c, rep, file, size, args.seconds))
            finally:
                os.unlink(file)
        compete_rows = []
        if not args.no_compete and not Engine("udp", 4).missing(tools) and shutil.which("iperf3"):
            for rep in range(1, args.runs + 1):
                compete_rows.append(self.compete(rep, args.seconds))
        meta["load_end"] = os.getloadavg()
        meta["finished"] = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")

        out_dir = os.path.abspath(args.out)
        os.makedirs(out_dir, exist_ok=True)
        stem = os.path.join(out_dir, f"path-{datetime.date.today().isoformat()}{args.suffix}")
        with open(stem + ".json", "w") as f:
            json.dump({"meta": meta, "paths": [p.__dict__ for p in paths], "rows": rows,
                       "compete": compete_rows}, f, indent=1, default=str)
        summary = aggregate(rows, paths, [c for c in contenders])
        write_chart(summary, paths, [c for c in contenders if c.key not in skipped], stem + ".png", meta)
        write_markdown(summary, paths, contenders, compete_rows, meta, stem + ".md",
                       os.path.basename(stem) + ".png", COMPETE_PATH)
        print(f"wrote {stem}.md, {stem}.png and {stem}.json", flush=True)


def cubic_rates(json_path, launched, e0, e1, base_ms):
    """CUBIC's rate while the engine ran, and before it started (from the
    iperf3 intervals; the test starts about two round trips after launch)."""
    try:
        d = json.loads(open(json_path).read())
    except (OSError, ValueError):
        return None, None
    start = launched + 2 * base_ms / 1000
    during, before = [0, 0.0], [0, 0.0]
    for iv in d.get("intervals", []):
        s = iv["sum"]
        a, b = start + s["start"], start + s["end"]
        if a >= e0 and b <= e1:
            during[0] += s["bytes"]
            during[1] += s["seconds"]
        elif b <= e0:
            before[0] += s["bytes"]
            before[1] += s["seconds"]

    def rate(x):
        return x[0] * 8 / x[1] / 1e6 if x[1] > 0 else None
    return rate(during), rate(before)


def rewrite_report(json_paths):
    """Table and chart again from saved runs; several files (comma-separated)
    are merged into the first one's report, e.g. a contender run later. A
    later file's rows replace the earlier rows of the same path and contender."""
    files = json_paths.split(",")
    with open(files[0]) as f:
        d = json.load(f)
    for extra in files[1:]:
        with open(extra) as f:
            e = json.load(f)
        rerun = {(r["path"], r["contender"]) for r in e["rows"]}
        d["rows"] = [r for r in d["rows"] if (r["path"], r["contender"]) not in rerun] + e["rows"]
        if e["compete"]:
            d["compete"] = e["compete"]
        known = {p["name"] for p in d["paths"]}
        d["paths"] += [p for p in e["paths"] if p["name"] not in known]
        merged = {k: e["meta"].get(k) for k in ("started", "finished", "load_start", "load_end", "relay_ceiling_mbit")}
        merged["paths"] = sorted({r["path"] for r in e["rows"]})
        d["meta"].setdefault("merged", []).append(merged)
    json_path = files[0]
    meta = d["meta"]
    for k in ("load_start", "load_end"):
        meta[k] = tuple(meta[k])
    names = [p["name"] for p in d["paths"]]
    paths = [p for p in PATHS if p.name in names]
    contenders = all_contenders()
    summary = aggregate(d["rows"], paths, contenders)
    stem = json_path[:-5] if json_path.endswith(".json") else json_path
    if len(files) > 1:
        with open(stem + ".json", "w") as f:
            json.dump(d, f, indent=1, default=str)
    ran = {r["contender"] for r in d["rows"]}
    write_chart(summary, paths, [c for c in contenders if c.key in ran], stem + ".png", meta)
    write_markdown(summary, paths, contenders, d["compete"], meta, stem + ".md",
                   os.path.basename(stem) + ".png", COMPETE_PATH)
    print(f"wrote {stem}.md and {stem}.png")


def machine_facts(ns):
    facts = {"cores": os.cpu_count()}
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                facts["cpu"] = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    facts["kernel"] = os.uname().release
    for key in ("net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem", "net.core.rmem_max", "net.core.wmem_max"):
        r = subprocess.run(["sysctl", "-n", key], capture_output=True, text=True)
        facts[key] = " ".join(r.stdout.split())
    for tool, argv in (("iperf3", ["iperf3", "--version"]), ("uftp", ["dpkg-query", "-W", "-f=${Version}", "uftp"])):
        try:
            r = subprocess.run(argv, capture_output=True, text=True)
            facts[tool] = (r.stdout.splitlines() or [""])[0].strip()
        except OSError:
            facts[tool] = None
    return facts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15, help="aimed length of one transfer at the path's limit")
    ap.add_argument("--bytes", type=int, default=0, help="the file's size, in place of one sized by --seconds")
    ap.add_argument("--paths", default="", help="numbers (1-4) or names of the paths to run")
    ap.add_argument("--contenders", default="", help="keys: " + ",".join(c.key for c in all_contenders()))
    ap.add_argument("--no-compete", action="store_true", help="skip the run that shares the path with CUBIC")
    ap.add_argument("--build", default=os.path.join(repo, "build", "release"))
    ap.add_argument("--out", default=os.path.join(repo, "bench", "results"))
    ap.add_argument("--suffix", default="", help="added to the output file names")
    ap.add_argument("--pathemu-src", default=os.path.join(repo, "..", "shared", "tools", "pathemu.c"))
    ap.add_argument("--relay-rt", type=int, default=20,
                    help="real-time (FIFO) priority of the relay; 0 runs it as an ordinary process")
    ap.add_argument("--ns-a", default="vtpa")
    ap.add_argument("--ns-b", default="vtpb")
    ap.add_argument("--keep", action="store_true", help="keep each run's logs under " + SHM)
    ap.add_argument("--from-json", default="", help="write the table and chart again from saved .json files (comma-separated: merged)")
    args = ap.parse_args()
    if args.from_json:
        rewrite_report(args.from_json)
        return
    if os.geteuid() != 0:
        sys.exit("path_bench: run as root (namespaces and TUN devices)")
    if not os.path.exists(args.pathemu_src):
        alt = "/work/shared/tools/pathemu.c"
        if os.path.exists(alt):
            args.pathemu_src = alt
        else:
            sys.exit(f"path_bench: {args.pathemu_src} is missing (--pathemu-src)")

    # SIGTERM/SIGHUP unwind like Ctrl-C, so every started process is stopped
    # and the relay removes both namespaces.
    def on_signal(sig, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    bench = Bench(args)
    try:
        bench.run()
    except KeyboardInterrupt:
        print("path_bench: interrupted", file=sys.stderr)
        sys.exit(130)
    finally:
        for ns in (args.ns_a, args.ns_b):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(os.path.join(SHM, "recv"), ignore_errors=True)
        if not args.keep:
            shutil.rmtree(SHM, ignore_errors=True)


if __name__ == "__main__":
    main()
