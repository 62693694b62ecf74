#!/usr/bin/env python3
"""A throwaway OpenSSH server on a loopback port and a HOME that trusts it:
the one setup of the end-to-end tests (tests/e2e/support.py), the benchmarks
(bench/lib.py) and `make demo` (scripts/demo.sh, through the command line
below).

- Home: a HOME whose .ssh holds a user key (id_<kind>, no passphrase) and
  known_hosts; trust(sshd) adds the server's "[127.0.0.1]:PORT" line.
- Sshd: `sshd -D -e` on 127.0.0.1:<free port> with a directory of its own:
  a host key, authorized_keys, sshd_config (public-key login only, TCP
  forwarding allowed, LogLevel ERROR; options add lines or override them),
  the pid file and its log. stop() ends it, and the per-connection processes
  it forked, by pid.
- wait_listening(port, proc): the wait for a server's own listener, which
  every server that a test or benchmark starts on a free port goes through.

Everything listens on 127.0.0.1 only and every wait is bounded. Only the
Python standard library is used.

As a command, it starts one such sshd with a HOME in a temporary directory,
prints "PORT HOME KEY" on one line once sshd listens, and stays until it gets
SIGTERM, SIGINT or SIGHUP, or sshd ends; then it ends sshd by its pid and
removes the directory:

    python3 scripts/throwaway_sshd.py [--comment demo] [--prefix quoll-demo-] [-o Key=Value ...]
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from proc_tree import children_of

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
SSH_KEYGEN = shutil.which("ssh-keygen") or "/usr/bin/ssh-keygen"


class NotListening(TimeoutError):
    """A server that ended, or did not listen in time; the message says which."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- who listens where

LISTEN = 0x0A  # the state of a listening socket in /proc/net/tcp
# The local addresses of a listener that a connection to 127.0.0.1 reaches
# ("::" unless the socket is IPv6-only, which /proc does not tell).
REACHED_FROM_LOOPBACK = {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}


def _address(hex_text):
    """An address of /proc/net/tcp{,6} as text: the kernel prints each 32-bit
    word of it in host byte order."""
    raw = bytes.fromhex(hex_text)
    if sys.byteorder == "little":
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw)


def tcp_sockets(pid="self", protocol="tcp"):
    """Every TCP socket (or UDP, for protocol "udp"), IPv4 and IPv6, of the
    network namespace pid is in: (inode, (local address, port), (peer
    address, port), state)."""
    out = []
    for table in (protocol, protocol + "6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = [line.split() for line in f.read().splitlines()[1:]]
        except OSError:
            continue
        for row in rows:
            if len(row) < 10:
                continue
            (local, local_port), (peer, peer_port) = (field.split(":") for field in row[1:3])
            out.append((int(row[9]), (_address(local), int(local_port, 16)), (_address(peer), int(peer_port, 16)),
                        int(row[3], 16)))
    return out


def socket_inodes(pid):
    """The inodes of the sockets pid holds; an empty set once it is gone."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed since the listing
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return inodes


def holders(inodes):
    """The processes that hold one of the socket inodes, as "pid N (name)"."""
    out = []
    for entry in sorted((e for e in os.listdir("/proc") if e.isdigit()), key=int):
        if socket_inodes(entry) & inodes:
            try:
                with open(f"/proc/{entry}/comm") as f:
                    out.append(f"pid {entry} ({f.read().strip()})")
            except OSError:
                pass
    return out


class PortTaken(NotListening):
    """Another process listens on the port a server was started on."""


def wait_listening(port, proc, timeout=10.0, also=lambda: ()):
    """Waits until the server proc (a Popen) listens on 127.0.0.1:port: until
    a listening socket there is held by proc, one of its descendants (a
    wrapper's child, say), or one of the pids also() gives (Wine's server
    holds the sockets of Windows programs). Merely accepting is not enough:
    a port picked free can be taken by another program before the server
    binds it, and a test would then talk to that program.

    Raises PortTaken at once when another process listens there, and
    NotListening when proc ends first or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        found = {inode for inode, (address, local_port), _, state in tcp_sockets()
                 if local_port == port and state == LISTEN and address in REACHED_FROM_LOOPBACK}
        if found:
            # Read after the table: a socket listens only after its holder has it.
            owners = [proc.pid] + children_of(proc.pid) + list(also())
            if found & set().union(*(socket_inodes(pid) for pid in owners)):
                return
            who = ", ".join(holders(found)) or "a process not visible here"
            raise PortTaken(f"cannot have 127.0.0.1:{port}: another process listens there ({who})")
        if proc.poll() is not None:
            raise NotListening(f"exited with status {proc.returncode} before listening on 127.0.0.1:{port}")
        if time.monotonic() >= deadline:
            raise NotListening(f"does not listen on 127.0.0.1:{port} after {timeout:.0f} s")
        time.sleep(0.05)


def tail(path, lines=15):
    """The last lines of a log file, "" if there is none."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def keygen(path, kind="ed25519", bits=None, extra=(), comment="test"):
    """A key pair without passphrase: path and path.pub. extra: more
    ssh-keygen arguments (say ["-m", "PEM"])."""
    args = [SSH_KEYGEN, "-q", "-t", kind, "-N", "", "-f", path, "-C", comment]
    if bits:
        args += ["-b", str(bits)]
    subprocess.run(args + list(extra), check=True, timeout=60)


class Home:
    """A HOME for quoll and ssh: .ssh/id_<key_kind> and .ssh/known_hosts.
    path: where (made if missing); None: a new temporary directory."""

    def __init__(self, path=None, key_kind="ed25519", key_bits=None, comment="test"):
        self.path = path or tempfile.mkdtemp(prefix="quoll-home-")
        self.ssh_dir = os.path.join(self.path, ".ssh")
        os.makedirs(self.ssh_dir, exist_ok=True)
        os.chmod(self.ssh_dir, 0o700)
        self.key = os.path.join(self.ssh_dir, "id_" + key_kind)
        keygen(self.key, key_kind, key_bits, comment=comment)
        self.known_hosts = os.path.join(self.ssh_dir, "known_hosts")
        self.user = pwd.getpwuid(os.geteuid()).pw_name

    def trust(self, sshd):
        """Adds sshd's host key to known_hosts."""
        with open(self.known_hosts, "a") as f:
            f.write(sshd.known_hosts_line())

    def env(self):
        """This process's environment with HOME set to this one."""
        return dict(os.environ, HOME=self.path)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def base_options(port, directory, host_key, authorized):
    """The sshd_config every throwaway sshd starts from."""
    return {
        "Port": str(port),
        "ListenAddress": "127.0.0.1",
        "HostKey": host_key,
        "AuthorizedKeysFile": authorized,
        "PidFile": os.path.join(directory, "sshd.pid"),
        "StrictModes": "no",
        "UsePAM": "no",
        "PasswordAuthentication": "no",
        "KbdInteractiveAuthentication": "no",
        "PermitRootLogin": "prohibit-password",
        "AllowTcpForwarding": "yes",
        "LogLevel": "ERROR",
    }


class Sshd:
    """OpenSSH's sshd on 127.0.0.1:<free port>, in the foreground (-D) with
    its log on stderr (-e) going to <directory>/sshd.log.

    authorized_keys: public key files whose keys may log in.
    options: sshd_config keywords to override or add ({"Ciphers": ...}); a
      value may hold more lines ("127.0.0.1\\nListenAddress ...").
    host_key_kind: the kind of the host key made for it.
    directory: where its files go (made if missing); None: a new temporary one.
    comment: the host key's comment.
    program: the sshd to run (a wrapper, say).
    timeout: how long it may take to listen, in seconds.
    new_session: start it in a session of its own, so that a Ctrl-C on the
      terminal reaches only the caller, which ends it.

    Once the constructor returns, sshd listens; if it does not, it has been
    ended and NotListening says why, with the end of its log."""

    def __init__(self, authorized_keys, options=None, host_key_kind="ed25519", directory=None, comment="test",
                 program=None, timeout=10.0, new_session=False):
        self.dir = directory or tempfile.mkdtemp(prefix="quoll-sshd-")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.host_key = os.path.join(self.dir, "host_" + host_key_kind)
        keygen(self.host_key, host_key_kind, comment=comment)
        self.authorized = os.path.join(self.dir, "authorized_keys")
        with open(self.authorized, "w") as f:
            for pub in authorized_keys:
                with open(pub) as p:
                    f.write(p.read())
        self.config = os.path.join(self.dir, "sshd_config")
        opts = base_options(self.port, self.dir, self.host_key, self.authorized)
        opts.update(options or {})
        with open(self.config, "w") as f:
            for k, v in opts.items():
                f.write(f"{k} {v}\n")
        os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory
        self.log = os.path.join(self.dir, "sshd.log")
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([program or SSHD, "-D", "-e", "-f", self.config], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, start_new_session=new_session)
        try:
            wait_listening(self.port, self.proc, timeout)
        except NotListening as e:
            self.stop()
            raise type(e)(f"sshd {e}:\n{tail(self.log)}") from None
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.proc.pid

    def known_hosts_line(self, name=None):
        """The known_hosts line of its host key, for "[127.0.0.1]:PORT" or name."""
        with open(self.host_key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        return f"{name or f'[127.0.0.1]:{self.port}'} {kind} {blob}\n"

    def stop(self):
        """Ends sshd by its pid (SIGKILL), then every process it forked for a
        connection (they would outlive it)."""
        children = []
        if self.proc.poll() is None:
            children = children_of(self.proc.pid)
            self.proc.kill()
        self.proc.wait(timeout=10)
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def cleanup(self):
        """stop(), and its directory removed."""
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- command line

def main(argv=None):
    p = argparse.ArgumentParser(description="A throwaway sshd on 127.0.0.1 with a HOME that trusts it: prints "
                                "'PORT HOME KEY' once it listens, and stays until SIGTERM, SIGINT or SIGHUP; "
                                "then ends sshd and removes its temporary directory.")
    p.add_argument("--prefix", default="quoll-sshd-", help="of the temporary directory's name")
    p.add_argument("--comment", default="throwaway", help="of the keys it makes")
    p.add_argument("-o", "--option", action="append", default=[], metavar="KEY=VALUE",
                   help="an sshd_config line to add or override (LogLevel=INFO), as often as needed")
    args = p.parse_args(argv)
    options = {}
    for option in args.option:
        key, sep, value = option.partition("=")
        if not sep or not key:
            p.error(f"-o takes KEY=VALUE, not {option!r}")
        options[key] = value

    def end(signum, _frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, end)
    directory = tempfile.mkdtemp(prefix=args.prefix)
    sshd = None
    try:
        home = Home(os.path.join(directory, "home"), comment=args.comment)
        sshd = Sshd([home.key + ".pub"], options, directory=os.path.join(directory, "sshd"), comment=args.comment,
                    new_session=True)
        home.trust(sshd)
        print(sshd.port, home.path, home.key, flush=True)
        status = sshd.proc.wait()
        print(f"sshd ended with status {status}:\n{tail(sshd.log)}", file=sys.stderr)
        return 1
    except NotListening as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)  # a second signal does not cut the clean-up short
        if sshd is not None:
            sshd.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
