"""The programs that move the file across the path: this engine (through
vantoro-xfer against vantoro-testserver), iperf3 with CUBIC and BBR, and uftp.
Each one knows how to start its receiving side in namespace B, its sending
side in namespace A, and how to read what moved from their output."""

import base64
import json
import os
import re
import shutil
import time

from pb_path import ADDR_A, ADDR_B
from pb_proc import Proc, in_ns


class RunCtx:
    """Everything one run needs to know."""

    def __init__(self, spec, ns_a, ns_b, file, size, recv_dir, run_dir, seconds, build_dir,
                 addr_b=ADDR_B, direction="upload"):
        self.spec, self.ns_a, self.ns_b = spec, ns_a, ns_b
        self.addr_b, self.direction = addr_b, direction
        self.file, self.size, self.recv_dir, self.run_dir = file, size, recv_dir, run_dir
        self.seconds, self.build_dir = seconds, build_dir

    def log(self, name):
        return os.path.join(self.run_dir, name)


class Outcome(dict):
    """bytes, seconds (the tool's own transfer time), resent_bytes, error."""


def _wait_listening(ns, proto, port, timeout=5.0):
    import subprocess
    flag = "-ltnH" if proto == "tcp" else "-lunH"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["ip", "netns", "exec", ns, "ss", flag, f"sport = :{port}"],
                           capture_output=True, text=True)
        if r.stdout.strip():
            return True
        time.sleep(0.05)
    return False


class Iperf3:
    """iperf3 reading the file (-F) over one TCP connection with the given
    congestion control, bounded in time: a slow flow on a lossy path would
    otherwise take many minutes."""

    def __init__(self, cc, use_file=True):
        self.cc, self.use_file = cc, use_file
        self.key = "iperf3-" + cc
        self.name = "iperf3 " + cc.upper()

    def missing(self, tools):
        return None if shutil.which("iperf3") else "iperf3 is not installed"

    def start_server(self, ctx):
        p = Proc(in_ns(ctx.ns_b, ["iperf3", "-s", "-1", "-B", ADDR_B, "-p", "5201"]),
                 ctx.log("server.log"))
        _wait_listening(ctx.ns_b, "tcp", 5201)
        return p

    def time_cap(self, ctx):
        return ctx.seconds * 1.5 if self.use_file else ctx.seconds

    def client_argv(self, ctx):
        argv = ["iperf3", "-c", ADDR_B, "-B", ADDR_A, "-p", "5201", "-C", self.cc,
                "-t", str(int(self.time_cap(ctx))), "-J"]
        if self.use_file:
            argv += ["-F", ctx.file]
        return in_ns(ctx.ns_a, argv)

    def timeout(self, ctx):
        return self.time_cap(ctx) + 30

    def outcome(self, ctx, client, server):
        try:
            d = json.loads(open(ctx.log("client.out")).read())
            end = d["end"]
            recv = end["sum_received"]
            retrans = end["sum_sent"].get("retransmits", 0)
            mss = d["start"].get("tcp_mss_default") or 1448
            return Outcome(bytes=recv["bytes"], seconds=recv["seconds"], resent_bytes=retrans * mss)
        except (ValueError, KeyError, OSError) as e:
            return Outcome(error=f"no iperf3 result ({e.__class__.__name__})")


class Uftp:
    """uftp sending the file encrypted (AES-256-GCM) at a fixed rate equal to
    the path's rate, unicast to the receiving daemon: what a user who knows
    the link would set."""

    key = "uftp"
    name = "uftp"
    block = 1300  # uftp's default data block

    def missing(self, tools):
        if not shutil.which("uftp") or not shutil.which("uftpd"):
            return "uftp is not installed"
        return None

    def start_server(self, ctx):
        p = Proc(in_ns(ctx.ns_b, ["uftpd", "-d", "-q", "-p", "1044", "-D", ctx.recv_dir]),
                 ctx.log("server.log"))
        _wait_listening(ctx.ns_b, "udp", 1044)
        return p

    def client_argv(self, ctx):
        kbps = int(ctx.spec.rate_mbit * 1000) if ctx.spec.rate_mbit > 0 else -1
        return in_ns(ctx.ns_a, ["uftp", "-M", ADDR_B, "-p", "1044", "-R", str(kbps),
                                "-Y", "aes256-gcm", "-q", ctx.file])

    def timeout(self, ctx):
        return ctx.seconds * 4 + 30

    def outcome(self, ctx, client, server):
        text = client.text() + open(ctx.log("client.out"), errors="replace").read()
        m = re.search(r"Status: Completed\s+time:\s+([\d.]+) seconds", text)
        if not m:
            return Outcome(error="uftp did not complete")
        naks = sum(int(n) for n in re.findall(r"Got (\d+) NAKs", text))
        got = os.path.join(ctx.recv_dir, os.path.basename(ctx.file))
        size = os.path.getsize(got) if os.path.exists(got) else 0
        if size != ctx.size:
            return Outcome(error=f"uftp left {size} of {ctx.size} bytes")
        return Outcome(bytes=ctx.size, seconds=float(m.group(1)), resent_bytes=naks * self.block)


def decode_ticket(link):
    """The JSON object a ticket link carries (URL-safe base64, no padding)."""
    text = link.strip()
    if "ticket/" in text:
        text = text.rsplit("ticket/", 1)[1]
    text += "=" * (-len(text) % 4)
    return json.loads(base64.urlsafe_b64decode(text))


def find_ticket(text, direction, name=None):
    """The first ticket link in the server's output whose direction, seen
    from the client, is `direction` ("upload" or "download"), for the item
    called `name` when one is given."""
    for m in re.finditer(r"vantoro://ticket/[A-Za-z0-9_\-/]+", text):
        try:
            t = decode_ticket(m.group(0))
            if t.get("d") == direction and (name is None or os.path.basename(t.get("n", "")) == name):
                return m.group(0)
        except (ValueError, UnicodeDecodeError):
            continue
    return None


def last_json_line(path):
    """The last line of the file that reads as a JSON object, or None."""
    found = None
    for line in open(path, errors="replace"):
        line = line.strip()
        if line.startswith("{"):
            try:
                found = json.loads(line)
            except ValueError:
                pass
    return found


class Engine:
    """This engine: vantoro-xfer in namespace A sends the file to
    vantoro-testserver in namespace B over UDP lanes or TCP streams."""

    def __init__(self, transport, count, direction="upload"):
        self.transport, self.count, self.direction = transport, count, direction
        unit = "lanes" if transport == "udp" else "streams"
        self.key = f"vantoro-{transport}{count}" + ("-down" if direction == "download" else "")
        self.name = f"Vantoro {transport.upper()} x{count} {unit}" + (" (download)" if direction == "download" else "")

    def _bin(self, ctx_or_dir, name):
        build = ctx_or_dir if isinstance(ctx_or_dir, str) else ctx_or_dir.build_dir
        for sub in ("bench", "testserver", "vantoro-desktop", "."):
            p = os.path.join(build, sub, name)
            if os.access(p, os.X_OK):
                return p
        return None

    def missing(self, tools):
        for name in ("vantoro-xfer", "vantoro-testserver"):
            if not self._bin(tools["build_dir"], name):
                return f"{name} is not built"
        return None

    def start_server(self, ctx):
        """The test server serves the folder of the file (for a download)
        and takes uploads into the receiving folder; its ticket for the run's
        direction is read from what it prints."""
        if ctx.direction == "download":
            # The client receives into the receiving folder; the server's own
            # upload folder stays apart from it.
            serve, uploads = os.path.dirname(ctx.file), os.path.join(ctx.run_dir, "uploads")
        else:
            serve, uploads = os.path.join(ctx.run_dir, "serve"), ctx.recv_dir
        os.makedirs(serve, exist_ok=True)
        p = Proc(in_ns(ctx.ns_b, [self._bin(ctx, "vantoro-testserver"), "--serve", serve,
                                  "--uploads", uploads, "--bind", ctx.addr_b] + self.server_args(ctx)),
                 ctx.log("server.log"), stdout_path=ctx.log("server.out"))
        name = os.path.basename(ctx.file) if ctx.direction == "download" else None
        deadline = time.monotonic() + 20
        self.ticket = None
        while time.monotonic() < deadline:
            text = open(ctx.log("server.out"), errors="replace").read()
            self.ticket = find_ticket(text, ctx.direction, name)
            if (self.ticket and "\nready" in text) or p.poll():
                break
            time.sleep(0.05)
        if not self.ticket:
            p.stop()
            raise RuntimeError(f"the test server printed no {ctx.direction} ticket: " + p.text()[-500:])
        return p

    def server_args(self, ctx):
        return []

    def client_argv(self, ctx):
        if ctx.direction == "download":
            verb = ["receive", ctx.recv_dir]
        else:
            verb = ["send", ctx.file]
        # A fresh state folder per run: what the engine remembers about a path
        # (start rate, lanes) must not carry over from the previous run.
        state = os.path.join(ctx.run_dir, "state")
        os.makedirs(state, exist_ok=True)
        argv = ["env", f"XDG_STATE_HOME={state}", self._bin(ctx, "vantoro-xfer"), self.ticket] + verb
        argv += ["--transport", self.transport, "--no-resume"]  # every run moves the whole file
        argv += ["--lanes" if self.transport == "udp" else "--streams", str(self.count)]
        return in_ns(ctx.ns_a, argv)

    def timeout(self, ctx):
        return ctx.seconds * 6 + 60

    def outcome(self, ctx, client, server):
        report = last_json_line(ctx.log("client.out"))
        if report is None:
            return Outcome(error="vantoro-xfer printed no report: " + client.text()[-300:].strip())
        if report.get("error"):
            return Outcome(error=report["error"], report=report)
        moved = report.get("bytes", 0) - report.get("resumed_bytes", 0)
        if ctx.direction == "download":
            got = os.path.join(ctx.recv_dir, os.path.basename(ctx.file))
            if not os.path.exists(got) or os.path.getsize(got) != ctx.size:
                return Outcome(error="the received file is missing or short", report=report)
        resent = report.get("packets_resent", 0) * max(report.get("block_size", 0), 0)
        if self.transport == "tcp" or ctx.direction == "download":
            resent = None  # the kernel's retransmissions, or the server's resends
        return Outcome(bytes=moved, seconds=report.get("seconds", 0), resent_bytes=resent, report=report)


class HttpsGet(Engine):
    """This engine's HTTPS ticket download: vantoro-https-get in namespace A
    fetches the file from the test server's ticket API in namespace B on
    `count` lanes, each its own TCP connection."""

    def __init__(self, count, cc=None):
        super().__init__("https", count, "download")
        self.cc = cc
        self.key = f"vantoro-https{count}-down" + (f"-{cc}" if cc else "")
        self.name = f"Vantoro HTTPS x{count} lanes (download{', ' + cc.upper() if cc else ''})"

    def missing(self, tools):
        if not self._bin(tools["build_dir"], "vantoro-https-get"):
            return "vantoro-https-get is not built"
        return super().missing(tools)

    def start_server(self, ctx):
        """The test server as for the engine's download, and the HTTPS
        address and authority certificate it prints."""
        p = super().start_server(ctx)
        m = re.search(r"^https (\S+) (\S+)$", open(ctx.log("server.out"), errors="replace").read(), re.M)
        if not m:
            p.stop()
            raise RuntimeError("the test server printed no HTTPS address")
        self.address, self.ca = m.group(1), m.group(2)
        self.secret = decode_ticket(self.ticket)["s"]
        return p

    def server_args(self, ctx):
        # The sender of a download is the server: its congestion control
        # decides how each connection copes with loss.
        return ["--tcp-cc", self.cc] if self.cc else []

    def timeout(self, ctx):
        # Each TCP connection is held back by loss on its own (about 3 Mbit/s
        # at 50 ms and 1 %), far below the path's rate that sized the file.
        return ctx.seconds * 80 / max(self.count, 1) ** 0.5 + 120

    def _target(self, ctx):
        return os.path.join(ctx.recv_dir, os.path.basename(ctx.file))

    def client_argv(self, ctx):
        bin_ = self._bin(ctx, "vantoro-https-get")
        return in_ns(ctx.ns_a, [bin_, "--address", self.address, "--secret", self.secret, "--ca", self.ca,
                                "--out", self._target(ctx), "--size", str(ctx.size),
                                "--lanes", str(self.count)])

    def _read_line(self, ctx, what):
        for line in reversed(open(ctx.log("client.out"), errors="replace").read().splitlines()):
            line = line.strip()
            if line.startswith("{"):
                try:
                    return json.loads(line)
                except ValueError:
                    break
        raise ValueError(f"{what} printed no result")

    def outcome(self, ctx, client, server):
        try:
            line = self._read_line(ctx, "vantoro-https-get")
        except ValueError as e:
            return Outcome(error=f"{e}: " + client.text()[-300:].strip())
        if line.get("error"):
            return Outcome(error=line["error"])
        got = self._target(ctx)
        if not os.path.exists(got) or os.path.getsize(got) != ctx.size:
            return Outcome(error="the received file is missing or short")
        return Outcome(bytes=line["bytes"], seconds=line["seconds"], resent_bytes=None)


class CurlHttps(HttpsGet):
    """curl fetching the same file from the same server as one ranged GET:
    one TCP connection, as a browser or a script would."""

    def __init__(self, cc=None):
        super().__init__(1, cc)
        self.key = "curl-https-down" + (f"-{cc}" if cc else "")
        self.name = "curl HTTPS x1 (download" + (f", {cc.upper()})" if cc else ")")

    def missing(self, tools):
        if not tools.get("curl") and not shutil.which("curl"):
            return "curl is not installed"
        return Engine.missing(self, tools)

    def client_argv(self, ctx):
        return in_ns(ctx.ns_a, ["curl", "-sS", "-o", self._target(ctx), "--cacert", self.ca,
                                "-H", f"x-vantoro-ticket: {self.secret}", "-r", f"0-{ctx.size - 1}",
                                "-w", '{"bytes":%{size_download},"seconds":%{time_total}}\n',
                                self.address + "/api/v1/transfers/ticket/content"])

    def outcome(self, ctx, client, server):
        try:
            line = self._read_line(ctx, "curl")
        except ValueError as e:
            return Outcome(error=f"{e}: " + client.text()[-300:].strip())
        # Each check names what it found, so a failed run says which went wrong.
        if client.returncode:
            return Outcome(error=f"curl ended with status {client.returncode}: " + client.text()[-300:].strip())
        if line.get("bytes") != ctx.size:
            return Outcome(error=f"curl fetched {line.get('bytes')} of {ctx.size} bytes")
        got = self._target(ctx)
        if not os.path.exists(got):
            return Outcome(error=f"curl left no file at {got}")
        if os.path.getsize(got) != ctx.size:
            return Outcome(error=f"curl's file holds {os.path.getsize(got)} of {ctx.size} bytes")
        return Outcome(bytes=line["bytes"], seconds=line["seconds"], resent_bytes=None)


class Worker(Engine):
    """The transfer worker as the application starts it (vantoro-desktop
    --transfer-worker, one job on its standard input) in namespace A, against
    the test server in B offering every HTTPS route: transport "auto" (the
    route probe, the hand-over and HTTPS lanes beside UDP), or forced "udp"
    or "https". The route lines it printed go into the row's report."""

    WORDS = "ticket-https,data-probe,route-handoff,multi-route"
    default = False  # run only when named

    def __init__(self, transport, direction):
        super().__init__(transport, 0, direction)
        down = direction == "download"
        self.key = f"worker-{transport}" + ("-down" if down else "")
        self.name = f"Worker {transport}" + (" (download)" if down else "")

    def missing(self, tools):
        for name in ("vantoro-desktop", "vantoro-testserver"):
            if not self._bin(tools["build_dir"], name):
                return f"{name} is not built"
        return None

    def server_args(self, ctx):
        # An upload arrives under the file's own name, so its HTTPS parts,
        # the wire session and the ranges beside it share one part file.
        return ["--capabilities", self.WORDS, "--upload-name", os.path.basename(ctx.file)]

    def start_server(self, ctx):
        p = super().start_server(ctx)
        m = re.search(r"^https (\S+) (\S+)$", open(ctx.log("server.out"), errors="replace").read(), re.M)
        if not m:
            p.stop()
            raise RuntimeError("the test server printed no HTTPS address")
        self.ca = m.group(2)
        return p

    def timeout(self, ctx):
        return ctx.seconds * 20 + 120

    def _target(self, ctx):
        return os.path.join(ctx.recv_dir, os.path.basename(ctx.file))

    def client_argv(self, ctx):
        job = {"ticket": self.ticket, "transport": self.transport,
               "local": ctx.recv_dir if ctx.direction == "download" else ctx.file}
        job_path = ctx.log("job.json")
        with open(job_path, "w") as f:
            json.dump(job, f)
        home = os.path.join(ctx.run_dir, "home")
        os.makedirs(os.path.join(home, "state"), exist_ok=True)
        return in_ns(ctx.ns_a, ["env", f"SSL_CERT_FILE={self.ca}", f"HOME={home}",
                                f"XDG_STATE_HOME={os.path.join(home, 'state')}",
                                "sh", "-c", 'exec "$0" --transfer-worker < "$1"',
                                self._bin(ctx, "vantoro-desktop"), job_path])

    def outcome(self, ctx, client, server):
        outcome = last_json_line(ctx.log("client.out"))
        lines = open(ctx.log("client.log"), errors="replace").read().replace("\r", "\n").splitlines()
        routes = [l[len("vantoro-route: "):] for l in lines if l.startswith("vantoro-route: ")]
        notes = [l for l in lines if l.startswith("vantoro: ") and "onnect" not in l and "looking" not in l]
        report = {"routes": routes, "notes": notes, "outcome": outcome}
        if outcome is None:
            return Outcome(error="the worker printed no outcome: " + client.text()[-300:].strip())
        if not outcome.get("ok"):
            return Outcome(error=outcome.get("error") or "failed", report=report)
        if not os.path.exists(self._target(ctx)) or os.path.getsize(self._target(ctx)) != ctx.size:
            return Outcome(error="the file that arrived is missing or short", report=report)
        return Outcome(bytes=ctx.size, seconds=outcome.get("seconds") or 0, resent_bytes=None, report=report)


def all_contenders():
    """Every contender; the download forms of the engine are for comparing
    the two directions (the path is the same both ways)."""
    return [Engine("udp", 4), Engine("udp", 8), Engine("tcp", 8), Iperf3("cubic"), Iperf3("bbr"), Uftp(),
            Engine("udp", 4, "download"), Engine("tcp", 8, "download"), HttpsGet(8), CurlHttps(),
            HttpsGet(8, "cubic"), CurlHttps("cubic"), HttpsGet(8, "bbr"), CurlHttps("bbr"),
            Worker("auto", "download"), Worker("udp", "download"), Worker("https", "download"),
            Worker("auto", "upload"), Worker("udp", "upload"), Worker("https", "upload")]
