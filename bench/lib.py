"""The peers of the benchmarks: a throwaway OpenSSH server on a loopback port
and a HOME with a user key and known_hosts (both from
scripts/throwaway_sshd.py), an nginx origin, OpenSSH's own forwarders
(ssh -L, ssh -D), privoxy chained to ssh -D, and quoll.

Everything listens on 127.0.0.1 only, every wait is bounded, and every
process started here is registered and ended by its pid when the run ends
(normally, by an exception, or by SIGINT/SIGTERM).

Only the Python standard library is used; the tools come from Debian
(bench/setup.sh installs them)."""

import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# The throwaway sshd and the process-tree helpers live in scripts/, shared
# with the end-to-end tests and `make demo`.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))

import throwaway_sshd  # noqa: E402
from proc_tree import children_of, stat_fields  # noqa: E402
from throwaway_sshd import SSHD, NotListening, free_port, tail  # noqa: E402,F401 (SSHD: for run.py, soak.py)

SSH = shutil.which("ssh") or "/usr/bin/ssh"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
PRIVOXY = shutil.which("privoxy") or "/usr/sbin/privoxy"
CURL = shutil.which("curl") or "/usr/bin/curl"
WRK = shutil.which("wrk") or "/usr/bin/wrk"

CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30
MIB = 1 << 20


class BenchError(Exception):
    """A peer that would not start or a measurement that failed; the message
    says which, and the run goes on with the next measurement."""


# ---------------------------------------------------------------- processes

class Reaper:
    """Every process the benchmarks start, ended by pid at exit: SIGTERM,
    a bounded wait, then SIGKILL. Processes are ended newest first, so
    clients go before the servers they talk to."""

    def __init__(self):
        self._procs = []
        self._lock = threading.Lock()
        atexit.register(self.reap_all)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, _frame):
        # SystemExit unwinds the run; atexit then reaps.
        raise SystemExit(128 + signum)

    def add(self, proc, extra_pids=None):
        """Registers proc; extra_pids, if given, is called at reap time for
        more pids that belong to it (sshd's per-connection children)."""
        with self._lock:
            self._procs.append((proc, extra_pids))
        return proc

    def reap(self, proc):
        with self._lock:
            entries = [e for e in self._procs if e[0] is proc]
            self._procs = [e for e in self._procs if e[0] is not proc]
        for p, extra in entries:
            _end(p, extra)

    def reap_all(self):
        with self._lock:
            entries, self._procs = self._procs, []
        for p, extra in reversed(entries):
            _end(p, extra)


def _end(proc, extra_pids):
    children = []
    if extra_pids is not None:
        try:
            children = extra_pids()
        except OSError:
            children = []
    if proc.poll() is None:
        try:
            proc.terminate()
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)
        except ProcessLookupError:
            pass
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


REAPER = Reaper()


def spawn(args, log_path, env=None, cwd=None, extra_pids=None):
    """Starts a long-running peer with stdout and stderr to log_path."""
    log = open(log_path, "ab")
    try:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, cwd=cwd,
                                start_new_session=True)
    finally:
        log.close()
    return REAPER.add(proc, extra_pids)


# ---------------------------------------------------------------- /proc

def cpu_seconds(pid):
    """utime + stime of a live process (all its threads), in seconds."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def tree_cpu(pid):
    """{pid: cpu seconds} for pid and its live descendants."""
    out = {}
    for p in [pid] + children_of(pid):
        try:
            out[p] = cpu_seconds(p)
        except (OSError, ValueError):
            pass
    return out


def tree_cpu_delta(before, after):
    """CPU spent between two tree_cpu snapshots by the processes alive at the
    second one (a process born in between counts in full)."""
    return sum(v - before.get(p, 0.0) for p, v in after.items())


def status_kib(pid, field):
    """A kB field of /proc/PID/status (VmRSS, VmHWM), in KiB; 0 if gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def open_fds(pid):
    """How many file descriptors pid holds now (entries of /proc/PID/fd); 0 if gone."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class RssSampler:
    """Samples VmRSS of one pid every interval until stopped; peak in KiB."""

    def __init__(self, pid, interval=0.02):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)

    def _run(self, interval):
        while not self._stop.is_set():
            self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            self._stop.wait(interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)


# ---------------------------------------------------------------- network

def wait_for_port(port, proc=None, timeout=15.0, what="peer", log=None):
    """Waits until something accepts on 127.0.0.1:port; fails early when proc
    has already ended, and ends it when it does not listen in time."""
    try:
        throwaway_sshd.wait_for_port(port, timeout, proc)
    except NotListening as e:
        if proc is not None:
            REAPER.reap(proc)
        raise BenchError(f"{what} {e}" + (f":\n{tail(log)}" if log else "")) from None


# ---------------------------------------------------------------- peers

class Workdir:
    """One temporary directory for the whole run: HOME, keys, configs, logs,
    the origin's files. Removed at exit unless kept for a post-mortem."""

    def __init__(self, keep=False):
        self.path = tempfile.mkdtemp(prefix="quoll-bench-")
        self.keep = keep
        atexit.register(self.cleanup)

    def sub(self, *names):
        p = os.path.join(self.path, *names)
        os.makedirs(p, exist_ok=True)
        return p

    def file(self, *names):
        return os.path.join(self.path, *names)

    def cleanup(self):
        if self.keep:
            print(f"kept {self.path}", file=sys.stderr)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


class Home(throwaway_sshd.Home):
    """HOME for ssh and quoll, in the work dir: .ssh/id_ed25519 and known_hosts."""

    def __init__(self, work):
        super().__init__(work.sub("home"), comment="bench")


class Sshd(throwaway_sshd.Sshd):
    """OpenSSH's sshd on 127.0.0.1:<free port> with exactly one cipher, no
    compression and TCP forwarding allowed; ended with the run, and its
    per-connection processes with it."""

    def __init__(self, work, home, cipher, tag, log_level="ERROR"):
        self.cipher = cipher
        options = {"Ciphers": cipher, "Compression": "no", "UseDNS": "no", "PrintMotd": "no", "X11Forwarding": "no",
                   "MaxStartups": "100:30:200", "LogLevel": log_level}
        try:
            super().__init__([home.key + ".pub"], options, directory=work.sub(f"sshd-{tag}"), comment="bench",
                             timeout=15.0, new_session=True)
        except NotListening as e:
            raise BenchError(str(e)) from None
        REAPER.add(self.proc, lambda: children_of(self.proc.pid))


class Origin:
    """nginx in the foreground as one process (no master/worker split, so one
    pid ends it) with its own config, access log off, serving /1g (sparse),
    /10m and /1k (random bytes) from a temp dir on 127.0.0.1:<free port>.
    files adds more ({path under www: bytes}); those under /gz/ are sent
    gzip-compressed to a client that accepts it (gzip is off everywhere else)."""

    def __init__(self, work, big_bytes=GIB, files=None):
        self.dir = work.sub("nginx")
        www = work.sub("nginx", "www")
        for name, data in (files or {}).items():
            path = os.path.join(www, name.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        with open(os.path.join(www, "1g"), "wb") as f:
            f.truncate(big_bytes)  # sparse: nothing on the path compresses, so zeros cost what random bytes do
        with open(os.path.join(www, "10m"), "wb") as f:
            f.write(os.urandom(10 * MIB))
        with open(os.path.join(www, "1k"), "wb") as f:
            f.write(os.urandom(1024))
        self.big_bytes = big_bytes
        self.port = free_port()
        tmp = work.sub("nginx", "tmp")
        conf = os.path.join(self.dir, "nginx.conf")
        self.log = os.path.join(self.dir, "error.log")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.log} warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    gzip off;
    etag off;
    keepalive_timeout 300s;
    keepalive_requests 10000000;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen 127.0.0.1:{self.port} backlog=4096;
        root {www};
        location = /status {{ stub_status; }}
        location ^~ /gz/ {{ gzip on; gzip_types *; gzip_min_length 0; }}
    }}
}}
""")
        self.proc = spawn([NGINX, "-p", self.dir, "-e", self.log, "-c", conf], os.path.join(self.dir, "stderr.log"))
        wait_for_port(self.port, self.proc, what="nginx", log=self.log)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def accepted(self):
        """Connections the origin has accepted so far: how many upstream
        connections the proxies opened (each one a channel open and a TCP
        connect by sshd)."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url("/status"), timeout=5) as r:
            text = r.read().decode()
        return int(re.search(r"^\s*(\d+) \d+ \d+\s*$", text, re.M).group(1))

    def active(self):
        """Client connections the origin holds open now, the status request included."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url("/status"), timeout=5) as r:
            text = r.read().decode()
        return int(re.search(r"^Active connections:\s*(\d+)", text, re.M).group(1))


def ssh_args(home, sshd):
    return [SSH, "-N", "-F", "/dev/null",
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes",
            "-o", f"UserKnownHostsFile={home.known_hosts}",
            "-o", "Compression=no",
            "-o", "ExitOnForwardFailure=yes",
            "-o", "ServerAliveInterval=0",
            "-i", home.key, "-p", str(sshd.port), "-l", home.user]


class SshForward:
    """ssh -N -L 127.0.0.1:<port>:127.0.0.1:<origin port> through sshd."""

    def __init__(self, work, home, sshd, origin, tag):
        self.port = free_port()
        self.log = work.file(f"ssh-L-{tag}.log")
        self.proc = spawn(ssh_args(home, sshd) + ["-L", f"127.0.0.1:{self.port}:127.0.0.1:{origin.port}", "127.0.0.1"],
                          self.log, env=home.env())
        wait_for_port(self.port, self.proc, what="ssh -L", log=self.log)

    @property
    def pid(self):
        return self.proc.pid


class SshSocks:
    """ssh -N -D 127.0.0.1:<port> through sshd: a SOCKS5 proxy."""

    def __init__(self, work, home, sshd, tag):
        self.port = free_port()
        self.log = work.file(f"ssh-D-{tag}.log")
        self.proc = spawn(ssh_args(home, sshd) + ["-D", f"127.0.0.1:{self.port}", "127.0.0.1"], self.log,
                          env=home.env())
        wait_for_port(self.port, self.proc, what="ssh -D", log=self.log)

    @property
    def pid(self):
        return self.proc.pid


class Privoxy:
    """privoxy in the foreground, forwarding everything to a SOCKS5 proxy,
    set up for speed: no action or filter files, no log file (errors go to
    stderr), keep-alive with clients and shared upstream connections."""

    def __init__(self, work, socks_port, tag):
        self.dir = work.sub(f"privoxy-{tag}")
        self.port = free_port()
        conf = os.path.join(self.dir, "config")
        with open(conf, "w") as f:
            f.write(f"""confdir {self.dir}
logdir {self.dir}
listen-address 127.0.0.1:{self.port}
forward-socks5 / 127.0.0.1:{socks_port} .
toggle 0
enable-remote-toggle 0
enable-remote-http-toggle 0
enable-edit-actions 0
accept-intercepted-requests 0
keep-alive-timeout 300
default-server-timeout 300
socket-timeout 300
connection-sharing 1
max-client-connections 1024
""")
        self.log = os.path.join(self.dir, "stderr.log")
        self.proc = spawn([PRIVOXY, "--no-daemon", conf], self.log)
        wait_for_port(self.port, self.proc, what="privoxy", log=self.log)

    @property
    def pid(self):
        return self.proc.pid


class Quoll:
    """The quoll binary under test, INFO level (one WARN line per plain
    request goes to its log file, as in normal use)."""

    def __init__(self, binary, work, home, sshd, tag):
        if not binary:
            raise BenchError("QUOLL is not set (path to the quoll binary)")
        if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
            raise BenchError(f"quoll binary not found or not executable: {binary}")
        self.port = free_port()
        self.log = work.file(f"quoll-{tag}.log")
        self.proc = spawn([os.path.abspath(binary), "--host", "127.0.0.1", "-p", str(self.port),
                           "-H", "127.0.0.1", "-P", str(sshd.port), "-U", home.user, "-K", home.key],
                          self.log, env=home.env(), cwd=home.path)
        wait_for_port(self.port, self.proc, what="quoll", log=self.log, timeout=20.0)

    @property
    def pid(self):
        return self.proc.pid

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.port}"


# ---------------------------------------------------------------- clients

def curl_one(url, proxy_args, max_time):
    """One download to /dev/null; (bytes, seconds, http code) as curl saw them."""
    args = [CURL, "-sS", "--max-time", str(max_time), "-o", "/dev/null",
            "-w", "%{http_code} %{size_download} %{time_total}\n"] + proxy_args + [url]
    r = subprocess.run(args, capture_output=True, text=True, timeout=max_time + 30, stdin=subprocess.DEVNULL)
    line = r.stdout.strip().split("\n")[-1] if r.stdout.strip() else ""
    m = re.match(r"^(\d+) (\d+) ([\d.]+)$", line)
    if r.returncode != 0 or not m:
        raise BenchError(f"curl exit {r.returncode}: {r.stderr.strip() or line}")
    return int(m.group(2)), float(m.group(3)), int(m.group(1))


def curl_parallel(url, count, proxy_args, max_time):
    """count downloads of url (made distinct by a query) at once from one curl,
    each on its own connection. Returns (total bytes, wall seconds, failures)."""
    args = [CURL, "-sS", "--no-progress-meter", "--max-time", str(max_time), "-Z", "--parallel-immediate",
            "--parallel-max", str(count),
            "-w", "%{http_code} %{size_download}\n", "-o", "/dev/null"] + proxy_args + [f"{url}?n=[1-{count}]"]
    t0 = time.monotonic()
    r = subprocess.run(args, capture_output=True, text=True, timeout=max_time + 30, stdin=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    total, failed = 0, 0
    lines = [l for l in r.stdout.split("\n") if l.strip()]
    for line in lines:
        code, size = line.split()
        total += int(size)
        if code != "200":
            failed += 1
    failed += count - len(lines)
    errors = [l for l in r.stderr.split("\n") if l.startswith("curl:")]
    return total, wall, failed, "; ".join(errors[:3])


def wrk_proxy(proxy_port, target_url, work, threads, connections, seconds, tag):
    """wrk against a proxy: every request is an absolute-form GET of target_url.
    Returns (req/s, p99 ms, requests completed, error text or "")."""
    host = re.match(r"^http://([^/]+)", target_url).group(1)
    script = work.file(f"wrk-{tag}.lua")
    with open(script, "w") as f:
        f.write(f'-- absolute-form requests, as a client of an HTTP proxy sends them\n'
                f'wrk.path = "{target_url}"\n'
                f'wrk.headers["Host"] = "{host}"\n')
    args = [WRK, f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "5s",
            "-s", script, f"http://127.0.0.1:{proxy_port}/"]
    r = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60, stdin=subprocess.DEVNULL)
    out = r.stdout
    if r.returncode != 0:
        raise BenchError(f"wrk exit {r.returncode}: {r.stderr.strip() or out.strip()}")
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    if not rps or not p99:
        raise BenchError(f"cannot read wrk's output:\n{out}")
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    count, errors = wrk_outcome(out)
    if count == 0:
        errors.append("no request completed")
    return float(rps.group(1)), float(p99.group(1)) * scale, count, "; ".join(errors)


def wrk_outcome(out):
    """From wrk's report: (requests completed, complaints: socket errors and
    responses that were not 2xx or 3xx)."""
    errors = []
    m = re.search(r"Socket errors: (.*)", out)
    if m:
        errors.append("socket errors: " + m.group(1).strip())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors.append(f"{m.group(1)} non-2xx responses")
    total = re.search(r"^\s+(\d+) requests in", out, re.M)
    return (int(total.group(1)) if total else 0), errors
