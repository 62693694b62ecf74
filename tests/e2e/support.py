"""Real peers for end-to-end tests: a throwaway OpenSSH server on a loopback
port, a temporary HOME with a user key and known_hosts, the quoll binary,
and small local origins. Everything listens on 127.0.0.1 only, every wait is
bounded, and every process started here is ended by its pid."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

QUOLL = os.environ.get("QUOLL_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "quoll"))
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
SSH_KEYGEN = shutil.which("ssh-keygen") or "/usr/bin/ssh-keygen"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


def keygen(path, kind="ed25519", bits=None, extra=()):
    args = [SSH_KEYGEN, "-q", "-t", kind, "-N", "", "-f", path, "-C", "test"]
    if bits:
        args += ["-b", str(bits)]
    subprocess.run(args + list(extra), check=True, timeout=60)


class Home:
    """A temporary HOME: .ssh/id_ed25519 (or another key) and known_hosts."""

    def __init__(self, key_kind="ed25519", key_bits=None):
        self.path = tempfile.mkdtemp(prefix="quoll-home-")
        self.ssh_dir = os.path.join(self.path, ".ssh")
        os.mkdir(self.ssh_dir, 0o700)
        self.key = os.path.join(self.ssh_dir, "id_" + key_kind)
        keygen(self.key, key_kind, key_bits)
        self.known_hosts = os.path.join(self.ssh_dir, "known_hosts")

    def trust(self, sshd):
        with open(self.known_hosts, "a") as f:
            f.write(sshd.known_hosts_line())

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Sshd:
    """OpenSSH's sshd on 127.0.0.1:<free port>, with its own config and keys."""

    def __init__(self, authorized_keys, options=None, host_key_kind="ed25519"):
        self.dir = tempfile.mkdtemp(prefix="quoll-sshd-")
        self.port = free_port()
        self.host_key = os.path.join(self.dir, "host_" + host_key_kind)
        keygen(self.host_key, host_key_kind)
        self.authorized = os.path.join(self.dir, "authorized_keys")
        with open(self.authorized, "w") as f:
            for pub in authorized_keys:
                with open(pub) as p:
                    f.write(p.read())
        self.config = os.path.join(self.dir, "sshd_config")
        opts = {
            "Port": str(self.port),
            "ListenAddress": "127.0.0.1",
            "HostKey": self.host_key,
            "AuthorizedKeysFile": self.authorized,
            "PidFile": os.path.join(self.dir, "sshd.pid"),
            "StrictModes": "no",
            "UsePAM": "no",
            "PasswordAuthentication": "no",
            "KbdInteractiveAuthentication": "no",
            "PermitRootLogin": "prohibit-password",
            "AllowTcpForwarding": "yes",
            "LogLevel": "ERROR",
        }
        opts.update(options or {})
        with open(self.config, "w") as f:
            for k, v in opts.items():
                f.write(f"{k} {v}\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.log = open(os.path.join(self.dir, "sshd.log"), "w+")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", self.config], stdout=self.log, stderr=self.log)
        wait_for_port(self.port)

    def known_hosts_line(self, name=None):
        with open(self.host_key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        return f"{name or f'[127.0.0.1]:{self.port}'} {kind} {blob}\n"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def cleanup(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Quoll:
    """The built binary, its stderr collected line by line."""

    def __init__(self, args, home, cwd=None, wait_listening=True, env=None):
        e = dict(os.environ)
        e["HOME"] = home
        e.update(env or {})
        self.proc = subprocess.Popen([QUOLL] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e, cwd=cwd or home)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.port = None
        if wait_listening:
            line = self.wait_line(r"INFO start a proxy server at address=")
            self.port = int(re.search(r":(\d+)$", line).group(1))
            wait_for_port(self.port)

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=20.0, start=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}; got:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return [l for l in self.lines if rx.search(l)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        self._reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def run_quoll(args, home, cwd=None, timeout=20, env=None):
    """Runs quoll to completion (help, version, errors, start-up failures)."""
    e = dict(os.environ)
    e["HOME"] = home
    e.update(env or {})
    return subprocess.run([QUOLL] + list(args), stdin=subprocess.DEVNULL, capture_output=True, env=e,
                          cwd=cwd or home, timeout=timeout)
