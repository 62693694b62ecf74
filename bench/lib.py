"""The peers of the benchmarks: a throwaway OpenSSH server on a loopback port
and a HOME with a user key and known_hosts (both from
scripts/throwaway_sshd.py), an nginx origin, OpenSSH's own forwarders
(ssh -L, ssh -D), privoxy chained to ssh -D, quoll, a delay relay that makes
sshd a far server, and the clients that measure them.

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
import socket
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
from proc_tree import children_of, processes, stat_fields  # noqa: E402
from throwaway_sshd import (SSHD, NotListening, free_port, socket_inodes, tail,  # noqa: E402,F401 (SSHD: for run.py, soak.py)
                            tcp_sockets)

SSH = shutil.which("ssh") or "/usr/bin/ssh"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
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


def exact_cpu(pids):
    """CPU seconds so far of the live pids (all their threads), to the
    nanosecond (the scheduler's sum_exec_runtime in /proc/PID/task/*/schedstat):
    a page load costs sshd a few milliseconds, below utime's 10 ms tick."""
    total = 0.0
    for pid in pids:
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    return total


def io_calls(pids):
    """Read and write system calls made so far by the live pids (syscr +
    syscw of /proc/PID/io): for sshd, about one a packet it moves, so it shows
    packet sizes and window adjusts without a trace."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/io") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith(("syscr:", "syscw:")))
        except (OSError, ValueError, IndexError):
            pass
    return total


def tcp_ports(pid):
    """(local port, remote port) of every TCP socket pid holds, IPv4 and IPv6;
    [] once it is gone."""
    inodes = socket_inodes(pid)
    if not inodes:
        return []
    return [(local[1], peer[1]) for inode, local, peer, _ in tcp_sockets(pid) if inode in inodes]


TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2", 6: "TIME_WAIT",
              7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN", 11: "CLOSING"}


def sockets_of(pid):
    """Every socket pid holds, one text each, sorted: TCP and UDP by local
    and peer address (and TCP state); Unix by its path and the processes
    that hold its peer (from `ss -x`, which knows the peer's inode);
    netlink by its protocol."""
    inodes = socket_inodes(pid)
    out = []
    for protocol in ("tcp", "udp"):
        for inode, (local, local_port), (peer, peer_port), state in tcp_sockets(pid, protocol):
            if inode in inodes:
                inodes.discard(inode)
                out.append(f"{protocol} {local}:{local_port} -> {peer}:{peer_port}"
                           + (f" {TCP_STATES.get(state, state)}" if protocol == "tcp" else ""))
    if inodes:
        r = subprocess.run(["ss", "-x", "-a", "-n"], capture_output=True, text=True, timeout=30)
        for row in r.stdout.splitlines()[1:]:
            f = row.split()
            if len(f) >= 8 and f[5].isdigit() and int(f[5]) in inodes:
                inodes.discard(int(f[5]))
                peer = int(f[7]) if f[7].isdigit() else 0
                others = [h for h in throwaway_sshd.holders({peer}) if not h.startswith(f"pid {pid} (")] if peer else []
                path = "" if f[4] == "*" else f" {f[4]}"
                out.append(f"unix {f[0]}{path} {f[1]} -> " + (", ".join(others) or ("itself" if peer else "none")))
    if inodes:
        try:
            with open(f"/proc/{pid}/net/netlink") as f:
                rows = [line.split() for line in f.read().splitlines()[1:]]
        except OSError:
            rows = []
        for row in rows:
            if len(row) >= 10 and row[-1].isdigit() and int(row[-1]) in inodes:
                inodes.discard(int(row[-1]))
                out.append(f"netlink protocol {row[1]}")
    out += [f"socket inode {i} (of another family)" for i in sorted(inodes)]
    return sorted(out)


def sshd_session(sshd, client_pid):
    """The pids of sshd's per-connection processes (the child it forked for
    the connection, and that child's own: privilege separation splits a
    session in two) that serve the SSH connection client_pid holds to sshd's
    port. client_pid is the ssh client, quoll, or a relay in between."""
    client = {local for local, remote in tcp_ports(client_pid) if remote == sshd.port}
    if not client:
        raise BenchError(f"pid {client_pid} holds no connection to sshd's port {sshd.port}")
    for child, fields in processes().items():
        if int(fields[1]) != sshd.pid:
            continue
        tree = [child] + children_of(child)
        if any(local == sshd.port and remote in client for p in tree for local, remote in tcp_ports(p)):
            return tree
    raise BenchError(f"no sshd process serves pid {client_pid}'s connection")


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

def wait_for_port(port, proc, timeout=15.0, what="peer", log=None, also=lambda: ()):
    """Waits until proc listens on 127.0.0.1:port itself (or a process of
    also(): see throwaway_sshd.wait_listening); fails early when proc has
    ended or another program has the port, and ends proc when it does not
    listen in time."""
    try:
        throwaway_sshd.wait_listening(port, proc, timeout, also)
    except NotListening as e:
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

    def trust_at(self, sshd, port):
        """Trusts sshd's host key as the server on 127.0.0.1:port too (a relay in front of it)."""
        with open(self.known_hosts, "a") as f:
            f.write(sshd.known_hosts_line(f"[127.0.0.1]:{port}"))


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
    /10m and /1k (random bytes) from a temp dir on 127.0.0.1:<free port>,
    and the same over https on a second port (tls_port) with a throwaway
    self-signed certificate for 127.0.0.1 (cert: what a client trusts it by).
    files adds more ({path under www: bytes}); those under /gz/ are sent
    gzip-compressed to a client that accepts it (gzip is off everywhere else).
    sparse adds sparse files ({name: size})."""

    def __init__(self, work, big_bytes=GIB, files=None, sparse=None):
        self.dir = work.sub("nginx")
        www = work.sub("nginx", "www")
        for name, data in (files or {}).items():
            path = os.path.join(www, name.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        # Sparse: nothing on the path compresses, so zeros cost what random bytes do.
        for name, size in dict(sparse or {}, **{"1g": big_bytes}).items():
            with open(os.path.join(www, name), "wb") as f:
                f.truncate(size)
        with open(os.path.join(www, "10m"), "wb") as f:
            f.write(os.urandom(10 * MIB))
        with open(os.path.join(www, "1k"), "wb") as f:
            f.write(os.urandom(1024))
        self.big_bytes = big_bytes
        self._probes = 0  # status requests made so far
        self.port = free_port()
        self.tls_port = free_port()
        self.cert, key = self._certificate()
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
        listen 127.0.0.1:{self.tls_port} ssl backlog=4096;
        ssl_certificate {self.cert};
        ssl_certificate_key {key};
        root {www};
        location = /status {{ stub_status; }}
        location ^~ /gz/ {{ gzip on; gzip_types *; gzip_min_length 0; }}
    }}
}}
""")
        self.proc = spawn([NGINX, "-p", self.dir, "-e", self.log, "-c", conf], os.path.join(self.dir, "stderr.log"))
        wait_for_port(self.port, self.proc, what="nginx", log=self.log)
        wait_for_port(self.tls_port, self.proc, what="nginx (https)", log=self.log)

    def _certificate(self):
        """A self-signed P-256 certificate for IP 127.0.0.1 and its key, made
        afresh in the work dir: (certificate path, key path)."""
        cert, key = os.path.join(self.dir, "origin.pem"), os.path.join(self.dir, "origin.key")
        r = subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise BenchError(f"openssl could not make the origin's certificate: {r.stderr.strip()}")
        return cert, key

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def tls_url(self, path):
        """path over https; a client verifies it with --cacert origin.cert."""
        return f"https://127.0.0.1:{self.tls_port}{path}"

    def _status(self):
        """nginx's stub_status page. Each request is a connection of its own, counted to leave it out."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url("/status"), timeout=5) as r:
            text = r.read().decode()
        self._probes += 1
        return text

    def accepted(self):
        """Connections the origin has accepted so far, not counting those of
        the status requests: how many upstream connections the proxies opened
        (each one a channel open and a TCP connect by sshd)."""
        text = self._status()
        return int(re.search(r"^\s*(\d+) \d+ \d+\s*$", text, re.M).group(1)) - self._probes

    def active(self):
        """Client connections the origin holds open now, the status request included."""
        return int(re.search(r"^Active connections:\s*(\d+)", self._status(), re.M).group(1))


def ssh_args(home, sshd):
    """sshd, here and in the peers below: the server to dial, an Sshd or a
    DelayRelay in front of one (anything with a port)."""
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


class DelayRelay:
    """bench/delay_relay.py on 127.0.0.1:<free port> in front of sshd: every
    chunk, either way, reaches the other side delay_ms later, in order and
    without a cap on throughput, so the server is as far as a 2 x delay_ms
    round trip."""

    def __init__(self, work, sshd, delay_ms, tag):
        self.port = free_port()
        self.log = work.file(f"relay-{tag}.log")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delay_relay.py")
        self.proc = spawn([sys.executable, script, "--listen", str(self.port), "--target", str(sshd.port),
                           "--delay-ms", str(delay_ms)], self.log)
        wait_for_port(self.port, self.proc, what="delay relay", log=self.log)

    @property
    def pid(self):
        return self.proc.pid


class Quoll:
    """The quoll binary under test, INFO level (one WARN line per plain
    request goes to its log file, as in normal use). For quoll.exe, see
    WineQuoll."""

    def __init__(self, binary, work, home, sshd, tag):
        if not binary:
            raise BenchError("QUOLL is not set (path to the quoll binary)")
        if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
            raise BenchError(f"quoll binary not found or not executable: {binary}")
        self.port = free_port()
        self.log = work.file(f"quoll-{tag}.log")
        args = ["--host", "127.0.0.1", "-p", str(self.port), "-H", "127.0.0.1", "-P", str(sshd.port),
                "-U", home.user, "-K", home.key]
        self.proc = spawn(self.command(binary, home, work) + args, self.log, env=home.env(), cwd=home.path)
        wait_for_port(self.port, self.proc, what="quoll", log=self.log, timeout=self.start_seconds,
                      also=lambda: [self.fds_pid])

    start_seconds = 20.0

    def command(self, binary, home, work):
        return [os.path.abspath(binary)]

    @property
    def pid(self):
        return self.proc.pid

    # What the soak watches: the descriptors quoll holds, and a kB field of
    # its /proc status (VmRSS, VmHWM).
    def fds(self):
        return open_fds(self.pid)

    def memory_kib(self, field):
        return status_kib(self.pid, field)

    # The process that holds quoll's descriptors (its open-files limit applies).
    fds_pid = pid

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.port}"


class WineQuoll(Quoll):
    """quoll.exe under Wine, in a prefix of its own (WINEPREFIX, else
    ~/.cache/quoll/wine-soak), started by with_profile.exe from the same
    Windows build (tests/windows/), which gives it the run's home as
    USERPROFILE. Windows' own counters of another process (handle count,
    private bytes) read 0 under Wine 8, so quoll.exe is watched from Linux:
    its sockets are the TCP and UDP sockets the prefix's wineserver holds
    (see fds()), and its memory is that of the Linux process that runs it."""

    start_seconds = 120.0  # a new prefix is made on first use

    def command(self, binary, home, work):
        with_profile = os.path.join(os.path.dirname(os.path.abspath(binary)), "tests", "windows", "with_profile.exe")
        if not os.path.isfile(with_profile):
            raise BenchError(f"{with_profile} is missing: build the Windows tests too (make windows)")
        prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.cache/quoll/wine-soak")
        os.makedirs(prefix, exist_ok=True)
        os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all", LANG="C.UTF-8")
        if subprocess.run(["wineserver", "-k"], capture_output=True).returncode == 0:
            time.sleep(1)  # a server left by an earlier run lets go of the prefix
        # Ended with the run, and with it every process of the prefix
        # (wineboot's helpers outlive a server that is merely ended).
        self.wineserver = spawn(["wineserver", "-f", "-p"], work.file("wineserver.log"),
                                extra_pids=lambda: processes_in_prefix(prefix))
        # The helpers wineboot starts stay behind: output to a file, or the
        # wait would last as long as they do.
        with open(work.file("wineboot.log"), "ab") as log:
            subprocess.run(["wine", "wineboot", "--init"], stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                           timeout=300)
        self.exe = os.path.abspath(binary)
        return ["wine", with_profile, windows_path(home.path), windows_path(self.exe)]

    @property
    def fds_pid(self):
        return self.wineserver.pid

    def fds(self):
        """quoll.exe's sockets: the TCP and UDP sockets the wineserver holds.
        Its Unix sockets are Wine's own, one to each process of the prefix,
        and Wine starts and ends service processes (plugplay.exe,
        winedevice.exe) on its own schedule for a minute after wineboot."""
        inodes = socket_inodes(self.fds_pid)
        return sum(1 for protocol in ("tcp", "udp") for inode, *_ in tcp_sockets(self.fds_pid, protocol)
                   if inode in inodes)

    def memory_kib(self, field):
        return status_kib(self.memory_pid, field)

    @property
    def memory_pid(self):
        """The Linux process Wine runs quoll.exe in: its command line is the
        Windows one, starting with the program's Windows path."""
        if getattr(self, "_memory_pid", 0) and os.path.exists(f"/proc/{self._memory_pid}"):
            return self._memory_pid
        self._memory_pid = 0
        name = windows_path(self.exe).lower()
        for pid in processes():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv0 = f.read().split(b"\0", 1)[0].decode(errors="replace").lower()
            except OSError:
                continue
            if argv0 == name:
                self._memory_pid = pid
                break
        return self._memory_pid


def processes_in_prefix(prefix):
    """The pids of the processes that run with this WINEPREFIX, but for this
    one and those that started it (a caller that set WINEPREFIX for the run)."""
    wanted = f"WINEPREFIX={prefix}".encode()
    table = processes()
    ours, pid = set(), os.getpid()
    while pid in table and pid not in ours:
        ours.add(pid)
        pid = int(table[pid][1])
    found = []
    for pid in table:
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if pid not in ours and wanted in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def windows_path(path):
    """A Unix path as Wine's Windows programs name it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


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


def keepalive_requests(port, target, host, count, timeout):
    """count GET requests for target, one after another on one keep-alive
    connection to 127.0.0.1:port, each answer read by its Content-Length
    before the next request goes out."""
    request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        for _ in range(count):
            sock.sendall(request)
            while True:
                end = buf.find(b"\r\n\r\n")
                length = re.search(rb"(?im)^content-length: *(\d+)", buf[:end]) if end >= 0 else None
                if end >= 0 and not length:
                    raise BenchError(f"an answer without Content-Length: {buf[:200]!r}")
                if length and len(buf) >= end + 4 + int(length.group(1)):
                    if not buf.startswith(b"HTTP/1.1 200 "):
                        raise BenchError(f"answer {buf[:40]!r}")
                    buf = buf[end + 4 + int(length.group(1)):]
                    break
                data = sock.recv(65536)
                if not data:
                    raise BenchError("the connection ended before the answer")
                buf += data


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


def wrk_run(url, work, threads, connections, seconds, tag, proxy_target=None, headers=()):
    """wrk against url: straight at a server, or, with proxy_target, at a proxy
    with every request an absolute-form GET of proxy_target. headers: more
    request headers ("Connection: close"). Returns {rps, p50_ms, p99_ms,
    requests, bytes (what wrk read), errors (text, "" if none)}."""
    args = [WRK, f"-t{min(threads, connections)}", f"-c{connections}", f"-d{seconds}s", "--latency",
            "--timeout", "5s"]
    for h in headers:
        args += ["-H", h]
    if proxy_target:
        host = re.match(r"^http://([^/]+)", proxy_target).group(1)
        script = work.file(f"wrk-{tag}.lua")
        with open(script, "w") as f:
            f.write(f'-- absolute-form requests, as a client of an HTTP proxy sends them\n'
                    f'wrk.path = "{proxy_target}"\n'
                    f'wrk.headers["Host"] = "{host}"\n')
        args += ["-s", script]
    r = subprocess.run(args + [url], capture_output=True, text=True, timeout=seconds + 60, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise BenchError(f"wrk exit {r.returncode}: {r.stderr.strip() or r.stdout.strip()}")
    return wrk_report(r.stdout)


def wrk_report(out):
    """The figures of wrk's --latency report: {rps, p50_ms, p99_ms, requests,
    bytes, errors}; BenchError when they are not all there."""
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    read = re.search(r"requests in [\d.]+\w+, ([\d.]+)([KMGT]?)B read", out)
    pct = {p: re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M) for p in (50, 99)}
    if not rps or not read or not all(pct.values()):
        raise BenchError(f"cannot read wrk's output:\n{out}")
    ms = {p: float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]
          for p, m in pct.items()}
    count, errors = wrk_outcome(out)
    if count == 0:
        errors.append("no request completed")
    return {"rps": float(rps.group(1)), "p50_ms": ms[50], "p99_ms": ms[99], "requests": count,
            # wrk's units are binary: MB is MiB
            "bytes": float(read.group(1)) * 1024 ** "_KMGT".index(read.group(2) or "_"),
            "errors": "; ".join(errors)}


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


def page_load(mode, port, origin, requests, connections, timeout):
    """A page's worth of small requests: `requests` GETs of origin's /1k,
    shared out over `connections` keep-alive connections opened together, as
    a browser loads a page's objects. mode says how each connection reaches
    the origin:
      "absolute": an HTTP proxy on port, absolute-form requests (plain forwarding);
      "connect":  an HTTP proxy on port, one CONNECT tunnel, then origin-form;
      "socks":    a SOCKS5 proxy on port (ssh -D), then origin-form;
      "direct":   a forward to the origin on port (ssh -L), origin-form.
    Every response must be a 200 with the whole body. Returns the wall seconds
    from the first connect to the last byte; BenchError on any failure."""
    host = f"127.0.0.1:{origin.port}"
    target = f"http://{host}/1k" if mode == "absolute" else "/1k"
    request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    left = [requests]
    lock = threading.Lock()
    failures = []

    def take():
        with lock:
            if left[0] == 0 or failures:
                return False
            left[0] -= 1
            return True

    def worker():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn = _Reader(s)
                if mode == "connect":
                    s.sendall(f"CONNECT {host} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                    status, _ = conn.head()
                    if status != 200:
                        raise BenchError(f"CONNECT answered {status}")
                elif mode == "socks":
                    _socks5_connect(s, conn, "127.0.0.1", origin.port)
                while take():
                    s.sendall(request)
                    status, length = conn.head()
                    body = conn.exactly(length)
                    if status != 200 or len(body) != 1024:
                        raise BenchError(f"status {status}, {len(body)} bytes")
        except (OSError, BenchError) as e:
            with lock:
                failures.append(str(e) or type(e).__name__)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(connections)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 5)
    wall = time.monotonic() - t0
    if any(t.is_alive() for t in threads):
        failures.append("a connection did not finish in time")
    if failures:
        raise BenchError(f"page load ({mode}): {failures[0]}")
    if left[0]:
        raise BenchError(f"page load ({mode}): {left[0]} requests not made")
    return wall


class _Reader:
    """Buffered reads of HTTP/1.1 responses (Content-Length framed, as nginx
    sends files) and of a SOCKS reply from one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise BenchError("connection closed early")
        self.buf += data

    def exactly(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def head(self):
        """(status, Content-Length or 0) of the next response head."""
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 65536:
                raise BenchError("response head too long")
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        return int(lines[0].split()[1]), length


def _socks5_connect(sock, reader, host, port):
    """SOCKS5 without authentication, CONNECT to host:port by name."""
    sock.sendall(b"\x05\x01\x00")
    if reader.exactly(2) != b"\x05\x00":
        raise BenchError("SOCKS5: no acceptable method")
    name = host.encode()
    sock.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big"))
    reply = reader.exactly(4)
    if reply[1] != 0:
        raise BenchError(f"SOCKS5 CONNECT failed with code {reply[1]}")
    reader.exactly({1: 4, 4: 16}.get(reply[3]) or reader.exactly(1)[0])
    reader.exactly(2)
