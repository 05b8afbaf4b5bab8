"""The emulated path: the relay that joins the two namespaces, its counters,
and the pings that measure the delay a transfer adds to it."""

import json
import os
import re
import subprocess
import time
from dataclasses import dataclass

from pb_proc import Proc, in_ns, median, percentile

ADDR_A = "198.18.0.1"  # the side that starts transfers
ADDR_B = "198.18.0.2"  # the side the servers run on


@dataclass(frozen=True)
class PathSpec:
    name: str
    rate_mbit: float  # 0 = no limit
    rtt_ms: float
    loss: float  # each way, per packet

    @property
    def limit_mbit(self):
        """What a reliable transfer can carry at most: rate x (1 - loss)."""
        return self.rate_mbit * (1 - self.loss)

    def label(self):
        rate = f"{self.rate_mbit / 1000:g} Gbit/s" if self.rate_mbit >= 1000 else f"{self.rate_mbit:g} Mbit/s"
        return f"{rate}, {self.rtt_ms:g} ms, {self.loss * 100:g}% loss"


def build_relay(source, out_dir):
    """The relay and, beside it, the library that warms its rings."""
    binary = os.path.join(out_dir, "pathemu")
    subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
    warm = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay_warm.c")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", warm_library(binary), warm, "-ldl"], check=True)
    return binary


def warm_library(binary):
    return os.path.join(os.path.dirname(binary), "relay_warm.so")


_COUNTERS = re.compile(
    r"pathemu (\S+): in (\d+) pkts (\d+) bytes, lost (\d+), queue drops (\d+), out (\d+) pkts (\d+) bytes")


def parse_relay_counters(text):
    """{"a->b": {...}, "b->a": {...}} from the relay's closing lines."""
    out = {}
    for m in _COUNTERS.finditer(text):
        out[m.group(1)] = {
            "packets_in": int(m.group(2)), "bytes_in": int(m.group(3)), "lost": int(m.group(4)),
            "queue_drops": int(m.group(5)), "packets_out": int(m.group(6)), "bytes_out": int(m.group(7)),
        }
    return out


def tun_drops(ns, dev):
    """Packets the kernel dropped at a TUN device (its queue towards the
    relay overflowed): counted on the device, not by the relay."""
    r = subprocess.run(["ip", "-n", ns, "-s", "-j", "link", "show", dev], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    try:
        stats = json.loads(r.stdout)[0]["stats64"]
        return stats["tx"]["dropped"] + stats["rx"]["dropped"]
    except (ValueError, KeyError, IndexError):
        return None


def cpu_mask(n):
    """The sysfs form of a mask of the first n processors ("ff", or groups of
    8 hex digits joined by commas)."""
    text = format((1 << n) - 1, "x")
    groups = []
    while text:
        groups.insert(0, text[-8:])
        text = text[:-8]
    return ",".join(groups)


def spread_receive_work(ns, dev):
    """Every packet the relay writes into a TUN device is taken up by the
    namespace's network stack on the writing thread. Receive packet steering
    hands that work to the other processors, so the relay's one thread only
    moves packets: on this machine it doubles what the relay carries."""
    path = f"/sys/class/net/{dev}/queues/rx-0/rps_cpus"
    r = subprocess.run(in_ns(ns, ["sh", "-c", f"echo {cpu_mask(os.cpu_count() or 1)} > {path}"]),
                       capture_output=True, text=True)
    return r.returncode == 0


class Relay:
    """One pathemu process; the namespaces live as long as it does."""

    def __init__(self, binary, spec, ns_a, ns_b, run_dir, seed, rt_priority=20):
        self.spec, self.ns_a, self.ns_b = spec, ns_a, ns_b
        q = spec.rtt_ms / 2
        # The relay stands in for network hardware: on a machine shared with
        # builds it runs at a real-time priority so that its single thread is
        # not the path's bottleneck (the kernel's receive work for every packet
        # it writes runs on that thread too).
        prio = ["chrt", "-f", str(rt_priority)] if rt_priority > 0 else []
        # Its rings are touched before it reports ready (see relay_warm.c).
        warm = ["env", "LD_PRELOAD=" + warm_library(binary)]
        argv = warm + prio + [binary, "--rate-mbit", f"{spec.rate_mbit:g}", "--delay-ms", f"{q:g}",
                "--loss", f"{spec.loss:g}", "--ns-a", ns_a, "--ns-b", ns_b, "--seed", str(seed)]
        self.proc = Proc(argv, os.path.join(run_dir, "relay.log"),
                         stdout_path=os.path.join(run_dir, "relay.out"))
        self.out_path = os.path.join(run_dir, "relay.out")
        deadline = time.monotonic() + 15
        while True:
            with open(self.out_path) as f:
                if f.read().startswith("ready"):
                    break
            if self.proc.poll() or time.monotonic() > deadline:
                raise RuntimeError("the relay did not come up: " + self.proc.text().strip())
            time.sleep(0.05)
        self.rps = spread_receive_work(ns_a, "pathemu-a") and spread_receive_work(ns_b, "pathemu-b")

    def stop(self):
        self.proc.stop()
        counters = parse_relay_counters(self.proc.text())
        return counters, self.proc.cpu_seconds


class Pinger:
    """Pings side B from side A during a transfer; -D stamps every reply
    with the wall clock so the samples can be cut to the transfer."""

    def __init__(self, ns_a, run_dir, interval=0.1):
        self.path = os.path.join(run_dir, "ping.out")
        self.proc = Proc(in_ns(ns_a, ["ping", "-n", "-D", "-i", str(interval), ADDR_B]),
                         os.path.join(run_dir, "ping.log"), stdout_path=self.path)

    def stop(self):
        self.proc.stop(grace=1)
        return parse_ping(open(self.path).read())


_PING_LINE = re.compile(r"^\[(\d+\.\d+)\].*time=([\d.]+) ms", re.M)


def parse_ping(text):
    """[(unix time, rtt ms)] of the replies."""
    return [(float(t), float(rtt)) for t, rtt in _PING_LINE.findall(text)]


def idle_rtt(ns_a, count=4):
    """Lowest RTT of a few pings on the idle path, None if all were lost."""
    r = subprocess.run(in_ns(ns_a, ["ping", "-n", "-D", "-c", str(count), "-i", "0.2", "-W", "2", ADDR_B]),
                       capture_output=True, text=True)
    samples = parse_ping(r.stdout)
    return min(rtt for _, rtt in samples) if samples else None


def queue_delay(samples, t0, t1, base_rtt):
    """Median and 95th percentile of the delay a transfer added to the idle
    RTT, from the pings answered between t0 and t1 (unix time)."""
    added = [max(0.0, rtt - base_rtt) for t, rtt in samples if t0 <= t <= t1]
    if not added:
        return None, None, 0
    return median(added), percentile(added, 0.95), len(added)
