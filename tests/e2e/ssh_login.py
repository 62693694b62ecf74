"""quoll logging in to a real SSH server: the known_hosts that trusts it, the
arguments and start of quoll in front of it, a page fetched through the
proxy, and the server's own log."""

import os
import pwd
import re
import socket
import subprocess

from support import LOG_DATE, Quoll, Sshd, free_port, run_quoll, wait_until

USER = pwd.getpwuid(os.geteuid()).pw_name
PAGE = b"fetched over an ssh channel\n"


def public_key_text(pub_path):
    """"kind base64" of an OpenSSH public key file."""
    with open(pub_path) as f:
        return " ".join(f.read().split()[:2])


def write_known_hosts(home, lines):
    """Replaces the known_hosts of home with lines ("name kind base64")."""
    with open(home.known_hosts, "w") as f:
        f.write("".join(line + "\n" for line in lines))


def trust(home, sshd, pub_path=None, name=None):
    name = name or f"[127.0.0.1]:{sshd.port}"
    write_known_hosts(home, [f"{name} {public_key_text(pub_path or sshd.host_key + '.pub')}"])


def no_proxy_env():
    """The environment without proxy variables, so curl goes only where -x says."""
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def quoll_args(ssh_port, key, ssh_host="127.0.0.1", debug=False, listen_port=None):
    args = ["--host", "127.0.0.1", "-p", str(listen_port or free_port()), "-H", ssh_host, "-P", str(ssh_port),
            "-U", USER, "-K", key]
    return (["-d"] if debug else []) + args


def start_quoll(test, home, ssh_port, key=None, ssh_host="127.0.0.1"):
    """quoll in debug mode in front of the server, once it listens."""
    q = Quoll(quoll_args(ssh_port, key or home.key, ssh_host, debug=True), home.path)
    test.addCleanup(q.stop)
    return q


def fetch(test, quoll, url, expected):
    """A plain GET through the proxy with curl."""
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "-x", f"http://127.0.0.1:{quoll.port}", url],
                       capture_output=True, timeout=60, env=no_proxy_env())
    test.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace") + "\n" + "\n".join(quoll.lines))
    test.assertEqual(r.stdout, expected)


def start_sshd(test, authorized, options=None, host_key_kind="ed25519", program=None):
    sshd = Sshd(authorized, options=options, host_key_kind=host_key_kind, program=program)
    test.addCleanup(sshd.cleanup)
    return sshd


def sshd_log(sshd):
    with open(sshd.log, errors="replace") as f:
        return f.read()


def wait_sshd_log(sshd, pattern, timeout=10.0):
    """The sshd log once it matches pattern (a child process may still be writing)."""
    rx = re.compile(pattern, re.M)
    wait_until(lambda: rx.search(sshd_log(sshd)), timeout=timeout)
    return sshd_log(sshd)


def assert_sshd_logged(test, sshd, message):
    """sshd wrote a debug line whose message is exactly message."""
    pattern = r"^(?:debug\d: )?" + re.escape(message) + r"(?: \[preauth\])?$"
    log = wait_sshd_log(sshd, pattern)
    if not re.search(pattern, log, re.M):
        test.fail(f"sshd did not log {message!r}; its log ends with:\n" + log[-3000:])
    return log


def listening(port):
    """Whether something accepts on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def assert_start_fails(test, home, args, message):
    """quoll ends with status 1 before listening, its last line the fatal one."""
    r = run_quoll(args, home.path, timeout=30)
    err = r.stderr.decode(errors="replace")
    test.assertEqual(r.returncode, 1, err)
    test.assertNotIn("start a proxy server", err)
    last = err.rstrip("\n").split("\n")[-1]
    if isinstance(message, re.Pattern):
        test.assertRegex(last, f"^{LOG_DATE} " + message.pattern + "$")
    else:
        test.assertRegex(last, f"^{LOG_DATE} ")
        test.assertEqual(last[20:], message)
    return err
