"""What a running process spends on the kernel while a fixed amount of work
is done: its system calls, counted by strace attached to every thread of it
(`strace -c -f -p PID`), and its context switches, summed over the
/proc/PID/task/*/status of its threads. Counts, not times: for the same work
they hardly move with the machine's load, so they can be compared between
programs and builds, and guarded by a ceiling.

Shared by the benchmarks (bench/run.py) and the count guard of the tests
(tests/e2e/test_syscall_counts.py). Only the Python standard library."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

STRACE = shutil.which("strace") or "/usr/bin/strace"


class CountError(RuntimeError):
    """strace could not be attached or gave no summary."""


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of pid so
    far (threads that ended are not counted: quoll's live as long as it)."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def parse_summary(text):
    """{system call: calls} from strace -c's table."""
    counts = {}
    in_table = False
    for line in text.splitlines():
        if line.startswith("------"):
            if in_table:
                break
            in_table = True
            continue
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if in_table and len(fields) in (5, 6) and fields[3].isdigit():
            counts[fields[-1]] = counts.get(fields[-1], 0) + int(fields[3])
    return counts


class SyscallCount:
    """A context manager: strace counts pid's calls from entry to exit, then
    `counts` holds {system call: calls} and `total` their sum."""

    def __init__(self, pid, attach_timeout=10.0):
        self.pid = pid
        self.attach_timeout = attach_timeout
        self.counts = {}
        self.total = 0

    def __enter__(self):
        fd, self._out = tempfile.mkstemp(prefix="strace-", suffix=".txt")
        os.close(fd)
        self._proc = subprocess.Popen([STRACE, "-c", "-f", "-p", str(self.pid), "-o", self._out],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Every thread is traced before the work starts, or its first calls
        # would go uncounted.
        deadline = time.monotonic() + self.attach_timeout
        while not self._all_traced():
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self._end()
                raise CountError(f"strace did not attach to {self.pid}")
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self._end()
        with open(self._out) as f:
            text = f.read()
        os.unlink(self._out)
        if exc[0] is None:
            self.counts = parse_summary(text)
            if not self.counts:
                raise CountError(f"strace gave no summary for {self.pid}:\n{text}")
            self.total = sum(self.counts.values())
        return False

    def _all_traced(self):
        for status in glob.glob(f"/proc/{self.pid}/task/*/status"):
            try:
                with open(status) as f:
                    tracer = [line.split()[1] for line in f if line.startswith("TracerPid:")]
            except OSError:
                continue
            if tracer != [str(self._proc.pid)]:
                return False
        return True

    def _end(self):
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGINT)
        try:
            self._proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait(timeout=10)

    def top(self, n=8, per=1.0):
        """The n most frequent calls as "name count" texts, each count divided by per."""
        ranked = sorted(self.counts.items(), key=lambda kv: -kv[1])[:n]
        return [f"{name} {count / per:.1f}" for name, count in ranked]
