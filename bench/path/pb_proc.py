"""Processes of one benchmark run: started in a network namespace, timed, and
charged with the processor time they used."""

import os
import signal
import subprocess
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def proc_cpu_seconds(pid):
    """User + system seconds a live process used so far (all its threads);
    None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name may hold spaces; the fields after it are fixed.
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Proc:
    """A child process whose exit is collected with wait4, so its processor
    time is known even after it ended. `ip netns exec` replaces itself with
    the command, so the pid is the command's own."""

    def __init__(self, argv, log_path, stdin=subprocess.DEVNULL, stdout_path=None):
        self.argv = argv
        self.log_path = log_path
        self.log = open(log_path, "wb")
        out = open(stdout_path, "wb") if stdout_path else self.log
        self._out = out
        self.started = time.monotonic()
        self.popen = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=self.log,
                                      start_new_session=True)
        self.pid = self.popen.pid
        self.returncode = None
        self.cpu_seconds = None
        self.ended = None

    def cpu_now(self):
        if self.returncode is not None:
            return self.cpu_seconds
        return proc_cpu_seconds(self.pid)

    def _reap(self, flags):
        if self.returncode is not None:
            return True
        pid, status, usage = os.wait4(self.pid, flags)
        if pid == 0:
            return False
        self.returncode = os.waitstatus_to_exitcode(status)
        self.cpu_seconds = usage.ru_utime + usage.ru_stime
        self.ended = time.monotonic()
        self.popen.returncode = self.returncode  # keep Popen from reaping again
        self.log.close()
        if self._out is not self.log:
            self._out.close()
        return True

    def poll(self):
        return self._reap(os.WNOHANG)

    def wait(self, timeout=None):
        """True once the process ended; False when the timeout ran out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._reap(os.WNOHANG):
            if deadline is not None and time.monotonic() >= deadline:
                return False
            time.sleep(0.02)
        return True

    def stop(self, grace=3.0):
        """SIGTERM, then SIGKILL after `grace` seconds; reaps the process."""
        if self.returncode is not None:
            return
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if not self.wait(grace):
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wait()

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def in_ns(ns, argv):
    """argv run inside network namespace `ns`; as it is when ns is None."""
    return (["ip", "netns", "exec", ns] if ns else []) + list(argv)


def median(values):
    v = sorted(x for x in values if x is not None)
    if not v:
        return None
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def percentile(values, q):
    v = sorted(values)
    if not v:
        return None
    k = min(len(v) - 1, max(0, int(round(q * (len(v) - 1)))))
    return v[k]
