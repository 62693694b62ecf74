"""quoll's login against a real OpenSSH sshd: "none" first, then the one key
in every form ssh-keygen writes, the RSA signature algorithm chosen from the
server's server-sig-algs, the exact failures when the server refuses, and key
files that are refused before anything is dialled."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from origins import HttpOrigin, fixed
from support import LOG_DATE, SSHD, Home, keygen
from ssh_login import (PAGE, USER, assert_start_fails, fetch, public_key_text, quoll_args, sshd_log, start_quoll,
                       start_sshd, trust, wait_sshd_log)

REFUSED = "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], no supported methods remain"
NO_PUBLICKEY = "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], no supported methods remain"


def fingerprint(pub):
    """"TYPE SHA256:..." as sshd names the key in its "Accepted publickey" line."""
    out = subprocess.run(["ssh-keygen", "-l", "-f", pub], capture_output=True, check=True, timeout=30).stdout.decode()
    bits, fp, rest = out.split(" ", 2)
    return rest.strip().rsplit(" ", 1)[-1].strip("()") + " " + fp


def user_key(directory, name, kind, bits=None, form=None):
    """A key made by ssh-keygen, written in form (PEM, PKCS8) if given."""
    path = os.path.join(directory, name)
    keygen(path, kind, bits, ["-m", form] if form else [])
    return path


def pem_type(path):
    with open(path) as f:
        return re.search(r"-----BEGIN ([A-Z0-9 ]+)-----", f.read()).group(1)


class KeyForms(unittest.TestCase):
    """One sshd (at DEBUG) trusting every user key of the table; quoll logs in
    with each key in turn and fetches a page."""

    FORMS = [
        # name, ssh-keygen kind, bits, -m form, PEM block type quoll reads
        ("ed25519", "ed25519", None, None, "OPENSSH PRIVATE KEY"),
        ("ecdsa256", "ecdsa", 256, None, "OPENSSH PRIVATE KEY"),
        ("ecdsa384", "ecdsa", 384, None, "OPENSSH PRIVATE KEY"),
        ("ecdsa521", "ecdsa", 521, None, "OPENSSH PRIVATE KEY"),
        ("ecdsa256-sec1", "ecdsa", 256, "PEM", "EC PRIVATE KEY"),
        ("ecdsa384-pkcs8", "ecdsa", 384, "PKCS8", "PRIVATE KEY"),
        ("rsa", "rsa", 2048, None, "OPENSSH PRIVATE KEY"),
        ("rsa-pkcs1", "rsa", 2048, "PEM", "RSA PRIVATE KEY"),
        ("rsa-pkcs8", "rsa", 2048, "PKCS8", "PRIVATE KEY"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.addClassCleanup(cls.home.cleanup)
        cls.keys = {}
        for name, kind, bits, form, block in cls.FORMS:
            path = user_key(cls.home.ssh_dir, name, kind, bits, form)
            assert pem_type(path) == block, (name, pem_type(path))
            cls.keys[name] = path
        # Text ahead of the PEM block is skipped.
        with_preamble = os.path.join(cls.home.ssh_dir, "preamble")
        with open(cls.keys["ed25519"]) as src, open(with_preamble, "w") as dst:
            dst.write("A note kept with the key.\n\n" + src.read())
        shutil.copy(cls.keys["ed25519"] + ".pub", with_preamble + ".pub")
        cls.keys["preamble"] = with_preamble
        cls.origin = HttpOrigin({"/page": fixed(PAGE)})
        cls.addClassCleanup(cls.origin.stop)

    def sshd(self, options=None):
        opts = {"LogLevel": "DEBUG"}
        opts.update(options or {})
        sshd = start_sshd(self, [k + ".pub" for k in self.keys.values()], opts)
        trust(self.home, sshd)
        return sshd

    def log_in(self, sshd, key):
        """Logs in with key and fetches the page; returns sshd's log of that login."""
        before = len(sshd_log(sshd))
        quoll = start_quoll(self, self.home, sshd.port, key=key)
        fetch(self, quoll, self.origin.url("/page"), PAGE)
        quoll.stop()
        accepted = (rf"^Accepted publickey for {re.escape(USER)} from 127\.0\.0\.1 port \d+ ssh2: "
                    rf"{re.escape(fingerprint(key + '.pub'))}$")
        log = wait_sshd_log(sshd, accepted)[before:]
        self.assertRegex(log, re.compile(accepted, re.M))
        return log

    def test_every_key_form_logs_in(self):
        sshd = self.sshd()
        for name, key in self.keys.items():
            with self.subTest(key=name):
                log = self.log_in(sshd, key)
                # "none" is asked first, then the key: a query, then the signed request.
                methods = re.findall(r"userauth-request for user \S+ service ssh-connection method (\S+)", log)
                self.assertEqual(methods, ["none", "publickey", "publickey"], log[-2000:])
                if name.startswith("rsa"):
                    # sshd 9.2 lists rsa-sha2-256 before rsa-sha2-512 in server-sig-algs.
                    self.assertRegex(log, r"publickey test pkalg rsa-sha2-256 pkblob RSA ")

    def test_sshd_accepting_only_rsa_sha2_512(self):
        # sshd 9.2 lists every algorithm it knows in server-sig-algs, whatever
        # PubkeyAcceptedAlgorithms says: quoll takes rsa-sha2-256 from that list,
        # which this sshd refuses. (A server that lists only rsa-sha2-512 gets
        # rsa-sha2-512: RsaSignatureChoice.)
        sshd = self.sshd({"PubkeyAcceptedAlgorithms": "rsa-sha2-512"})
        assert_start_fails(self, self.home, quoll_args(sshd.port, self.keys["rsa"]), REFUSED)
        self.assertRegex(wait_sshd_log(sshd, "not in PubkeyAcceptedAlgorithms"),
                         r"signature algorithm rsa-sha2-256 not in PubkeyAcceptedAlgorithms")


class LoginFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.addClassCleanup(cls.home.cleanup)

    def test_server_refuses_the_key(self):
        other = user_key(self.home.path, "other", "ed25519")
        sshd = start_sshd(self, [other + ".pub"], {"LogLevel": "DEBUG"})
        trust(self.home, sshd)
        assert_start_fails(self, self.home, quoll_args(sshd.port, self.home.key), REFUSED)
        # The key was only queried: no signature went out for a refused key.
        log = sshd_log(sshd)
        self.assertEqual(len(re.findall(r"method publickey", log)), 1, log[-2000:])

    def test_server_without_publickey(self):
        for options in [{"PubkeyAuthentication": "no", "PasswordAuthentication": "yes"},
                        {"AuthenticationMethods": "password", "PasswordAuthentication": "yes"}]:
            with self.subTest(options):
                sshd = start_sshd(self, [self.home.key + ".pub"], {"LogLevel": "DEBUG", **options})
                trust(self.home, sshd)
                assert_start_fails(self, self.home, quoll_args(sshd.port, self.home.key), NO_PUBLICKEY)
                self.assertNotIn("method publickey", sshd_log(sshd))

    def test_banner_is_read_and_dropped(self):
        banner = os.path.join(self.home.path, "banner")
        with open(banner, "w") as f:
            f.write("Authorised use only.\n" * 50)
        sshd = start_sshd(self, [self.home.key + ".pub"], {"Banner": banner})
        trust(self.home, sshd)
        quoll = start_quoll(self, self.home, sshd.port)
        self.assertFalse([l for l in quoll.lines if "Authorised" in l])

    def test_refused_key_files(self):
        """Keys that cannot be used end quoll before it dials, without a prompt
        (stdin is /dev/null)."""
        d = tempfile.mkdtemp(prefix="quoll-keys-")
        self.addCleanup(shutil.rmtree, d, True)
        certificate = os.path.join(d, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", os.path.join(d, "cert.key"), "-out", certificate, "-days", "1",
                        "-subj", "/CN=not a key"], check=True, capture_output=True, timeout=60)
        missing = os.path.join(d, "missing")
        cases = [
            ("encrypted OpenSSH key", _encrypt(d, "enc", "ed25519", None),
             "ssh: this private key is passphrase protected"),
            ("encrypted PEM key", _encrypt(d, "encpem", "rsa", "PEM"), "ssh: this private key is passphrase protected"),
            ("certificate", certificate, 'ssh: unsupported key type "CERTIFICATE"'),
            ("missing file", missing, re.compile(re.escape(f"open {missing}: ") + ".+")),
        ]
        for label, key, message in cases:
            with self.subTest(label):
                # Port 9 on loopback: nothing is dialled, so nothing needs to listen.
                err = assert_start_fails(self, self.home, quoll_args(9, key, debug=True), message)
                self.assertNotIn("dial to ssh server", err)
                # Nothing but the log lines: no prompt of any kind.
                for line in err.rstrip("\n").split("\n"):
                    self.assertRegex(line, f"^{LOG_DATE} ")


def _encrypt(directory, name, kind, form):
    """A key protected by a passphrase, in OpenSSH's format or as PEM."""
    path = os.path.join(directory, name)
    args = ["ssh-keygen", "-q", "-t", kind, "-N", "secret", "-f", path] + (["-m", form] if form else [])
    if kind == "rsa":
        args += ["-b", "2048"]
    subprocess.run(args, check=True, capture_output=True, timeout=60)
    return path


# A server whose server-sig-algs the test chooses (sshd 9.2 always lists every
# algorithm it knows there, whatever PubkeyAcceptedAlgorithms says). Its debug
# log names the algorithm of each publickey request ("Trying public key auth
# with ALG key" for the query, "Verifying request with ALG key" for the signed
# one). Debian's python3 runs it, where the python3-asyncssh package lives.
ASYNCSSH_SERVER = r"""
import asyncio, logging, sys
import asyncssh
host_key, authorized, sig_algs, ext_info = sys.argv[1:]
logging.basicConfig(level=logging.DEBUG, format="%(message)s")
if ext_info == "none":
    # Like servers from before RFC 8308: no EXT_INFO at all.
    asyncssh.connection.SSHServerConnection._send_ext_info = lambda self: None

async def main():
    server = await asyncssh.listen("127.0.0.1", 0, server_host_keys=[host_key], authorized_client_keys=authorized,
                                   signature_algs=sig_algs.split(","))
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()

asyncio.run(main())
"""
DEBIAN_PYTHON = "/usr/bin/python3"


class RsaSignatureChoice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe = subprocess.run([DEBIAN_PYTHON, "-c", "import asyncssh"], capture_output=True, timeout=60)
        if probe.returncode != 0:
            raise unittest.SkipTest("no asyncssh for Debian's python3 (package python3-asyncssh)")
        cls.home = Home(key_kind="rsa", key_bits=2048)
        cls.addClassCleanup(cls.home.cleanup)
        cls.host_key = os.path.join(cls.home.path, "host_ed25519")
        keygen(cls.host_key, "ed25519")

    def server(self, sig_algs, ext_info):
        """Starts the server; returns its port and the path of its log."""
        log = tempfile.NamedTemporaryFile(prefix="quoll-asyncssh-", suffix=".log", delete=False)
        self.addCleanup(os.remove, log.name)
        proc = subprocess.Popen([DEBIAN_PYTHON, "-c", ASYNCSSH_SERVER, self.host_key, self.home.key + ".pub",
                                 ",".join(sig_algs), ext_info],
                                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        log.close()

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
            proc.stdout.close()

        self.addCleanup(stop)
        ready = []
        reader = threading.Thread(target=lambda: ready.append(proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(60)
        if not ready or not ready[0].strip():
            self.fail("the asyncssh server did not start")
        port = int(ready[0])
        with open(self.home.known_hosts, "w") as f:
            f.write(f"[127.0.0.1]:{port} {public_key_text(self.host_key + '.pub')}\n")
        return port, log.name

    def test_rsa_signature_algorithm(self):
        cases = [
            # server-sig-algs, whether EXT_INFO is sent, the algorithm quoll must use
            (["rsa-sha2-512"], "sent", "rsa-sha2-512"),
            (["ssh-rsa", "rsa-sha2-512", "rsa-sha2-256"], "sent", "rsa-sha2-256"),  # our order, not the server's
            (["ssh-ed25519", "ssh-rsa"], "sent", "ssh-rsa"),
            (["ssh-ed25519", "ecdsa-sha2-nistp256"], "sent", "ssh-rsa"),  # none of the three listed
            (["rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"], "none", "ssh-rsa"),
        ]
        for sig_algs, ext_info, expected in cases:
            with self.subTest(sig_algs=sig_algs, ext_info=ext_info):
                port, log = self.server(sig_algs, ext_info)
                quoll = start_quoll(self, self.home, port)
                quoll.stop()
                with open(log) as f:
                    used = re.findall(r"(?:Trying public key auth|Verifying request) with (\S+) key$", f.read(), re.M)
                self.assertEqual(used, [expected, expected])


class NoneAccepted(unittest.TestCase):
    """sshd accepts the "none" method for an account whose password is empty
    when PermitEmptyPasswords is on. The account's real password is left
    alone: sshd runs in a mount namespace of its own where a copy of
    /etc/shadow with an empty password for the user is mounted over the file."""

    def test_login_without_offering_the_key(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to give sshd a shadow file of its own")
        d = tempfile.mkdtemp(prefix="quoll-none-")
        self.addCleanup(shutil.rmtree, d, True)
        shadow = os.path.join(d, "shadow")
        with open("/etc/shadow") as f:
            lines = f.read().splitlines()
        with open(shadow, "w") as f:
            for line in lines:
                fields = line.split(":")
                if fields[0] == USER:
                    fields[1] = ""
                f.write(":".join(fields) + "\n")
        os.chmod(shadow, 0o640)
        wrapper = os.path.join(d, "sshd")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "exec unshare --mount --propagation private sh -c "
                    f"'mount --bind \"$0\" /etc/shadow && exec {SSHD} \"$@\"' {shadow} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                f'mount --bind {shadow} /etc/shadow'], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("cannot mount in a new namespace here: " + probe.stderr.decode(errors="replace"))

        home = Home()
        self.addCleanup(home.cleanup)
        sshd = start_sshd(self, [home.key + ".pub"],
                          {"LogLevel": "DEBUG", "PasswordAuthentication": "yes", "PermitEmptyPasswords": "yes",
                           "PermitRootLogin": "yes"}, program=wrapper)
        trust(home, sshd)
        origin = HttpOrigin({"/page": fixed(PAGE)})
        self.addCleanup(origin.stop)
        quoll = start_quoll(self, home, sshd.port)
        fetch(self, quoll, origin.url("/page"), PAGE)
        log = wait_sshd_log(sshd, r"^Accepted none for ")
        self.assertRegex(log, rf"(?m)^Accepted none for {re.escape(USER)} from 127\.0\.0\.1 ")
        self.assertNotIn("method publickey", log)


if __name__ == "__main__":
    unittest.main()
