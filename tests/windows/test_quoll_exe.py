"""quoll.exe under Wine against the real Linux sshd, curl and local origins on
loopback: start-up as a Windows user meets it (account, USERPROFILE, the key
and known_hosts from %USERPROFILE%\\.ssh, the Explorer notice), plain
forwarding, https origins verified against the Windows ROOT store, and
CONNECT tunnels.

The Wine prefix and its wineserver are shared with the other Windows tests;
ctest starts the server before and ends it after them all."""

import concurrent.futures
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from origins import HttpOrigin, TcpServer, TestCA, echo, fixed, pattern, sink, source  # noqa: E402
from support import (LOG_DATE, WINE, RawClient, Quoll, Sshd, assert_download, assert_upload,  # noqa: E402
                     expected_usage, free_port, keygen, open_tunnel, read_to_eof, run_program, wine)

QUOLL_EXE = os.environ["QUOLL_EXE"]
LAUNCHER = os.environ["QUOLL_EXPLORER_LAUNCHER"]
ROOT_STORE = os.environ["QUOLL_ROOT_STORE"]
STREAM_BYTES = 100 << 20
NOTICE = b"This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n"


def in_cmd(setting, args, timeout=60):
    """quoll.exe run by cmd.exe after `set <setting>`: Wine hands a program the
    prefix's USERPROFILE whatever the Unix environment says, so the account's
    home is changed from inside Windows."""
    command = f"set {setting}&& {windows_path(QUOLL_EXE)} " + " ".join(args)
    return run_program([WINE, "cmd", "/c", command], timeout)


def windows_path(unix_path):
    return wine(["winepath", "-w", unix_path]).stdout.decode().strip()


def windows_value(name):
    return wine(["cmd", "/c", f"echo %{name}%"]).stdout.decode().strip()


def unix_path(windows_path):
    return wine(["winepath", "-u", windows_path]).stdout.decode().strip()


def root_store(action, ca):
    """Adds ca's certificate to the Wine account's ROOT store ("add") or
    takes it out ("remove"); gives what root_store.exe said ("added",
    "removed", or the step that failed)."""
    der = os.path.join(ca.dir, "ca.der")
    with open(ca.cert) as f, open(der, "wb") as out:
        out.write(ssl.PEM_cert_to_DER_cert(f.read()))
    return wine([ROOT_STORE, action, windows_path(der)]).stdout.decode().strip()


class WindowsAccount(unittest.TestCase):
    """What quoll.exe takes from the Windows account before it connects."""

    def test_help_shows_the_account_and_its_backslash_key_path(self):
        account = windows_value("USERDOMAIN") + "\\" + windows_value("USERNAME")
        home = r"C:\Users\user"
        r = in_cmd(f"USERPROFILE={home}", ["--help"])
        want = "launch a HTTP proxy server over SSH.\n\n" + expected_usage(account, home + r"\.ssh\id_ed25519")
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr), (0, want, b""))
        self.assertIn(r'(default "C:\\Users\\user\\.ssh\\id_ed25519")', want)

    def test_empty_userprofile_is_a_fatal_error_even_for_help(self):
        r = in_cmd("USERPROFILE=", ["--help"])
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertRegex(r.stderr.decode(), "^" + LOG_DATE + r" %userprofile% is not defined\n$")

    def test_started_by_explorer_shows_the_notice_and_waits(self):
        started = time.monotonic()
        r = wine([LAUNCHER, windows_path(QUOLL_EXE), "--help"])
        waited = time.monotonic() - started
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", NOTICE))
        self.assertGreaterEqual(waited, 5.0)

    def test_arguments_arrive_as_utf8(self):
        # A word outside every ANSI code page comes back intact in the error.
        r = run_program([WINE, QUOLL_EXE, "--ssh-port", "\u6f22\u5b57\U0001F600"], 60)
        self.assertEqual(r.returncode, 1)
        self.assertIn('invalid argument "\u6f22\u5b57\U0001F600" for "-P, --ssh-port" flag'.encode(), r.stderr)


class WindowsProxy(unittest.TestCase):
    """One sshd; the keys and known_hosts in the Wine account's own .ssh."""

    @classmethod
    def setUpClass(cls):
        cls.profile = windows_value("USERPROFILE")
        cls.ssh_dir = os.path.join(unix_path(cls.profile), ".ssh")
        if os.path.isdir(cls.ssh_dir):
            shutil.rmtree(cls.ssh_dir)
        os.makedirs(cls.ssh_dir)
        cls.addClassCleanup(shutil.rmtree, cls.ssh_dir, True)
        keygen(os.path.join(cls.ssh_dir, "id_ed25519"))
        keygen(os.path.join(cls.ssh_dir, "id_rsa"), "rsa", 3072)
        cls.sshd = Sshd([os.path.join(cls.ssh_dir, "id_ed25519.pub"), os.path.join(cls.ssh_dir, "id_rsa.pub")])
        cls.addClassCleanup(cls.sshd.cleanup)
        cls.known_hosts = os.path.join(cls.ssh_dir, "known_hosts")
        cls.trust()
        cls.user = os.environ.get("USER") or "root"
        # https origins are verified against this CA, named as OpenSSL's own
        # setting beside the Windows ROOT store.
        cls.ca = TestCA()
        cls.addClassCleanup(cls.ca.cleanup)
        cls.quoll = cls.start(env={"SSL_CERT_FILE": windows_path(cls.ca.cert)})
        cls.addClassCleanup(cls.quoll.stop)

    @classmethod
    def trust(cls):
        with open(cls.known_hosts, "w") as f:
            f.write(cls.sshd.known_hosts_line())

    @classmethod
    def start(cls, *extra, wait=True, env=None):
        q = Quoll(["-d", "-p", str(free_port()), "-P", str(cls.sshd.port), "-U", cls.user, *extra],
                  home=tempfile.gettempdir(), wait_listening=False, program=[WINE, QUOLL_EXE], env=env)
        try:
            if wait:
                q.listening(timeout=60)
            else:
                q.started(timeout=60)
        except BaseException:
            q.stop()
            raise
        return q

    def tunnel(self, target_port):
        sock = open_tunnel(self.quoll.port, f"127.0.0.1:{target_port}", timeout=120)
        self.addCleanup(sock.close)
        return sock

    def server(self, handler):
        s = TcpServer(handler)
        self.addCleanup(s.stop)
        return s

    def test_default_key_and_known_hosts_come_from_userprofile(self):
        key = self.profile + r"\.ssh\id_ed25519"
        self.quoll.wait_line("DEBUG load key from file=" + re.escape(key) + "$")

    def test_rsa_key_named_on_the_command_line(self):
        q = self.start("-K", self.profile + r"\.ssh\id_rsa")
        q.stop()
        self.assertTrue(any("INFO start a proxy server at" in l for l in q.lines))

    def test_unknown_host_is_refused(self):
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDQ1q7pmWAT0D2oU0pBOpj1ewdb+3kOh2Cq64nIdN2JQ\n")
        self.addCleanup(self.trust)
        q = self.start(wait=False)
        self.addCleanup(q.stop)
        line = q.wait_line(f"ssh: handshake failed", timeout=60)
        self.assertRegex(line, "^" + LOG_DATE + re.escape(
            f" ssh: handshake failed: ssh: host key for [127.0.0.1]:{self.sshd.port} not found in known_hosts") + "$")
        self.assertEqual(q.proc.wait(timeout=60), 1)

    def test_plain_forwarding_strips_client_headers(self):
        origin = HttpOrigin({"/page": fixed(b"hello from the origin\n", content_type="text/plain")})
        self.addCleanup(origin.stop)
        with RawClient(self.quoll.port) as c:
            c.request("GET", origin.url("/page"), headers=[("Cookie", "secret=1"), ("X-Private", "yes")])
            resp = c.read_response()
        self.assertEqual((resp.code, resp.body), (200, b"hello from the origin\n"))
        names = {k.lower() for k, _ in origin.requests[-1].headers}
        self.assertFalse(names & {"cookie", "x-private", "proxy-connection"}, names)
        self.quoll.wait_line(r"DEBUG response url=" + re.escape(origin.url("/page")) + r" status=\"200 OK\"")
        # curl as the client too.
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", f"http://127.0.0.1:{self.quoll.port}",
                            origin.url("/page")], capture_output=True, timeout=90)
        self.assertEqual(r.stdout, b"hello from the origin\n")

    def test_https_origin_is_verified(self):
        good = HttpOrigin({"/": fixed(b"over tls\n")},
                          tls=self.ca.server_context("localhost", ["IP:127.0.0.1", "DNS:localhost"]))
        self.addCleanup(good.stop)
        wrong = HttpOrigin({"/": fixed(b"never\n")}, tls=self.ca.server_context("wrong", ["DNS:wrong.example"]))
        self.addCleanup(wrong.stop)
        with RawClient(self.quoll.port) as c:
            c.request("GET", good.url("/"))
            self.assertEqual(c.read_response().body, b"over tls\n")
            c.request("GET", wrong.url("/"))
            resp = c.read_response()
        self.assertEqual(resp.code, 500)
        self.assertIn(b"certificate", resp.body)
        self.assertEqual(len(wrong.requests), 0)

    def test_https_origin_is_verified_against_the_root_store(self):
        # Without OpenSSL's own settings only the store can vouch for a CA.
        # The prefix is shared with the other Windows tests: the CA is there
        # for this test alone.
        trusted, stranger = TestCA(), TestCA()
        self.addCleanup(trusted.cleanup)
        self.addCleanup(stranger.cleanup)
        self.assertEqual(root_store("add", trusted), "added")
        self.addCleanup(lambda: self.assertEqual(root_store("remove", trusted), "removed"))
        q = self.start(env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": None})
        self.addCleanup(q.stop)
        body = b"vouched for by the store\n"
        refused = b"tls: failed to verify certificate: unable to get local issuer certificate\n"
        for ca, want in [(trusted, (200, body)), (stranger, (500, refused))]:
            with self.subTest(ca="trusted" if ca is trusted else "stranger"):
                # The same names: only the issuer differs.
                origin = HttpOrigin({"/": fixed(body)},
                                    tls=ca.server_context("localhost", ["IP:127.0.0.1", "DNS:localhost"]))
                self.addCleanup(origin.stop)
                with RawClient(q.port) as c:
                    c.request("GET", origin.url("/"))
                    resp = c.read_response()
                self.assertEqual((resp.code, resp.body), want)
                self.assertEqual(len(origin.requests), 1 if ca is trusted else 0)

    def test_tunnel_is_byte_exact_both_ways(self):
        with self.subTest("down"):
            target = self.server(source(STREAM_BYTES))
            assert_download(self, target, self.tunnel(target.port), 120)
        with self.subTest("up"):
            target = self.server(sink)
            assert_upload(self, self.tunnel(target.port), STREAM_BYTES)

    def test_fifty_concurrent_tunnels(self):
        target = self.server(echo)

        def run(n):
            data = pattern(256 * 1024 + n, seed=n)
            try:
                sock = open_tunnel(self.quoll.port, f"127.0.0.1:{target.port}", timeout=120)
            except AssertionError as e:
                return f"tunnel {n}: {e}"
            with sock:
                sock.sendall(data)
                sock.shutdown(socket.SHUT_WR)
                got = read_to_eof(sock)
            return None if got == data else f"tunnel {n}: {len(got)} of {len(data)} bytes"

        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            results = list(pool.map(run, range(50), timeout=300))
        self.assertEqual([r for r in results if r], [])


if __name__ == "__main__":
    unittest.main()
