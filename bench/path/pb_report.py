"""Medians of the runs, the Markdown table and the gnuplot chart."""

import os
import subprocess
import tempfile

from pb_proc import median

# Relay processor use over a transfer from which on the relay, not the path,
# may have set the pace.
RELAY_BOUND = 0.85


def aggregate(rows, paths, contenders):
    """{(path name, contender key): medians over the successful runs}."""
    out = {}
    for spec in paths:
        for c in contenders:
            runs = [r for r in rows if r["path"] == spec.name and r["contender"] == c.key]
            if not runs:
                continue
            ok = [r for r in runs if not r.get("error") and r.get("mbit") is not None]

            def med(key, src=ok):
                return median([r.get(key) for r in src])
            way = "b->a" if getattr(c, "direction", "upload") == "download" else "a->b"
            fwd = [r.get("relay", {}).get(way, {}) for r in ok]
            out[(spec.name, c.key)] = {
                "runs": len(runs), "failed": len(runs) - len(ok),
                "errors": sorted({r["error"] for r in runs if r.get("error")}),
                "mbit": med("mbit"), "mbit_min": min((r["mbit"] for r in ok), default=None),
                "mbit_max": max((r["mbit"] for r in ok), default=None),
                "ratio": med("ratio"), "wall_mbit": med("wall_mbit"),
                "resent_mb": median([r["resent_bytes"] / 1e6 for r in ok if r.get("resent_bytes") is not None]),
                "wire_ratio": med("wire_ratio"),
                "sender_cpu_s": median([r.get("sender_cpu_s", r.get("client_cpu_s")) for r in ok]),
                "receiver_cpu_s": median([r.get("receiver_cpu_s", r.get("server_cpu_s")) for r in ok]),
                "queue_ms_median": med("queue_ms_median"), "queue_ms_p95": med("queue_ms_p95"),
                "relay_util": med("relay_util"),
                "queue_drops": median([f.get("queue_drops") for f in fwd]),
                "tun_drops": med("tun_drops"),
            }
    return out


def _f(x, fmt="{:.1f}", none="-"):
    return none if x is None else fmt.format(x)


def write_markdown(summary, paths, contenders, compete_rows, meta, out_path, png_name, compete_spec):
    m = meta
    load = lambda t: "/".join(f"{x:.1f}" for x in t)  # noqa: E731
    lines = [
        f"# Path benchmark, {m['started']}",
        "",
        f"Machine: {m.get('cpu', '?')}, {m['cores']} cores (shared with other builds and tests; "
        f"load average {load(m['load_start'])} at the start, {load(m['load_end'])} at the end), "
        f"kernel {m['kernel']}. iperf3 {m.get('iperf3') or '?'}, uftp {m.get('uftp') or '?'}.",
        f"TCP buffers as the system sets them: tcp_rmem {m['net.ipv4.tcp_rmem']}, "
        f"tcp_wmem {m['net.ipv4.tcp_wmem']}, rmem_max {m['net.core.rmem_max']}, wmem_max {m['net.core.wmem_max']}.",
        "",
        f"Medians of {m['runs']} runs per row; "
        + (f"the file has {m['bytes']:,} bytes. " if m.get("bytes") else
           f"the file is sized for about {m['seconds']:g} s at the path's limit "
           "(rate x (1 - loss), or the relay's ceiling when that is lower). ")
        + "Each run gets a fresh relay, so its counters "
        "are the run's own; the contenders take turns within each repetition. The client is in namespace A "
        "(198.18.0.1) and sends (receives, in rows marked download) to the server in B (198.18.0.2). "
        "Loss applies each way.",
        "",
        *[f"Rows {'of ' + ', '.join(x['paths']) + ' ' if x.get('paths') else ''}from a later run "
          f"({x['started']} to {x['finished']}, load average "
          f"{load(x['load_start'])} to {load(x['load_end'])}, relay ceiling {_f(x.get('relay_ceiling_mbit'), '{:.0f}')} "
          "Mbit/s)." for x in m.get("merged", [])],
        "",
        f"The relay (one thread for both directions, at real-time priority {m.get('relay_rt')}; receive packet "
        f"steering moves the namespaces' protocol work off its thread; its packet rings are touched, on huge "
        f"pages, before it reports ready) carries at most **{_f(m.get('relay_ceiling_mbit'), '{:.0f}')} "
        "Mbit/s** with no rate limit on this machine now (iperf3 BBR, 10 ms RTT): rows on faster paths measure "
        "the relay, not the path. \"relay CPU\" is the relay's processor time over the transfer's wall time: "
        f"rows where it reached {RELAY_BOUND * 100:.0f} % are marked relay-bound: the relay, not the path, may have "
        "set their pace.",
        "",
        "Columns: Mbit/s = file bytes over the tool's own transfer time (range over the runs); wall = over the "
        "sending process's whole life (connection set-up included); of limit = Mbit/s over rate x (1 - loss); "
        "resent = what the tool says it sent again; wire/file = bytes the relay took in from the sender over "
        "file bytes (headers, resends and what the queue dropped); CPU = processor seconds of the sending and "
        "the receiving program; queue = delay the transfer added to the idle RTT, pings every 100 ms through "
        "the same path, median / 95th percentile; drops = packets the relay's queue dropped (tail drop).",
        "",
        "Limits of the method: the relay runs on the same shared machine as both ends, so a packet that waits "
        "for the relay to be scheduled waits in the TUN device instead (delay and burstiness that a real path "
        "lacks); iperf3's processor time is small because the kernel does most of a TCP flow's work in the "
        "relay's and the receive steering's context.",
        "",
        f"![goodput per path and contender]({png_name})",
        "",
    ]
    for name, why in m.get("skipped", {}).items():
        lines.append(f"Not run: {name} ({why}).")
    if m.get("skipped"):
        lines.append("")
    for spec in paths:
        lines += [f"## {spec.label()} (limit {spec.limit_mbit:g} Mbit/s)", "",
                  "| contender | Mbit/s | range | of limit | wall Mbit/s | resent MB | wire/file | sender CPU s "
                  "| receiver CPU s | queue ms | relay CPU | drops |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for c in contenders:
            s = summary.get((spec.name, c.key))
            if not s:
                continue
            failed = f" ({s['failed']} of {s['runs']} failed: {'; '.join(s['errors'])})" if s["failed"] else ""
            if s["relay_util"] is not None and s["relay_util"] >= RELAY_BOUND:
                failed += " (relay-bound)"
            lines.append(
                f"| {c.name}{failed} | {_f(s['mbit'])} | {_f(s['mbit_min'])}-{_f(s['mbit_max'])} "
                f"| {_f(s['ratio'] and s['ratio'] * 100, '{:.0f} %')} | {_f(s['wall_mbit'])} | {_f(s['resent_mb'])} "
                f"| {_f(s['wire_ratio'], '{:.3f}')} | {_f(s['sender_cpu_s'])} | {_f(s['receiver_cpu_s'])} "
                f"| {_f(s['queue_ms_median'], '{:.0f}')} / {_f(s['queue_ms_p95'], '{:.0f}')} "
                f"| {_f(s['relay_util'] and s['relay_util'] * 100, '{:.0f} %')} | {_f(s['queue_drops'], '{:.0f}')} |")
        lines.append("")
    if compete_rows:
        lines += [f"## Sharing {compete_spec.label()} with a TCP CUBIC flow", "",
                  "iperf3 CUBIC starts first; 3 s later this engine (UDP, 4 lanes) sends a file sized for about "
                  "half the path. Rates while both run (CUBIC's from its 0.5 s intervals inside the engine's "
                  "transfer), CUBIC alone in its first 3 s (slow start included), and the delay added while both ran.",
                  "",
                  "| run | engine Mbit/s | CUBIC Mbit/s | CUBIC alone, first 3 s | queue ms median / p95 | relay drops |",
                  "|---:|---:|---:|---:|---:|---:|"]
        for r in compete_rows:
            drops = r.get("relay", {}).get("a->b", {}).get("queue_drops")
            err = f" ({r['error']})" if r.get("error") else ""
            lines.append(f"| {r['rep']}{err} | {_f(r.get('engine_mbit'))} | {_f(r.get('cubic_mbit'))} "
                         f"| {_f(r.get('cubic_alone_mbit'))} | {_f(r.get('queue_ms_median'), '{:.0f}')} / "
                         f"{_f(r.get('queue_ms_p95'), '{:.0f}')} | {_f(drops, '{:.0f}')} |")
        lines.append("")
    with open(out_path, "w") as f:
        f.write("\n".join(lines))


def write_chart(summary, paths, contenders, png_path, meta):
    """Clustered bars: one cluster per path, one bar per contender, beside
    the path's limit."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "goodput.dat")
        with open(data, "w") as f:
            f.write('"path" "limit: rate x (1 - loss)" ' + " ".join(f'"{c.name}"' for c in contenders) + "\n")
            for spec in paths:
                vals = [f"{spec.limit_mbit:g}"]
                for c in contenders:
                    s = summary.get((spec.name, c.key))
                    vals.append(f"{s['mbit']:.2f}" if s and s["mbit"] is not None else "?")
                f.write(f'"{spec.label().replace(" loss", "")}" ' + " ".join(vals) + "\n")
        n = len(contenders) + 2
        script = f"""
set terminal pngcairo size 1400,700 font "DejaVu Sans,11"
set output "{png_path}"
set title "Goodput through the emulated path, medians of {meta['runs']} runs ({meta['started']}, {meta['cores']} shared cores)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set datafile missing "?"
set ylabel "Mbit/s"
set yrange [0:*]
set grid ytics
set key outside right top vertical
set xtics nomirror
plot "{data}" using 2:xtic(1) title columnhead(2) lc rgb "#bbbbbb", \\
     for [i=3:{n}] "" using i title columnhead(i)
"""
        r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
        if r.returncode != 0:
            print("path_bench: gnuplot failed: " + r.stderr.strip())
