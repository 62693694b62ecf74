"""quoll's SSH client against real servers: OpenSSH's sshd with one algorithm
forced at a time (key exchange, cipher, MAC, host key, host certificate),
Dropbear, a server-initiated re-key in the middle of a large transfer, and the
start-up failures of the handshake, some against small scripted servers that
misbehave on purpose. Each successful case logs in and fetches a page from a
local origin through the proxy, so the connection is shown to carry data."""

import hashlib
import os
import pwd
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from origins import HttpOrigin, TcpServer, drain, echo, fixed, stream_chunks
from ssh_login import (PAGE, assert_sshd_logged, assert_start_fails, fetch, listening, no_proxy_env, public_key_text,
                       quoll_args, sshd_log, start_quoll, start_sshd, trust, wait_sshd_log, write_known_hosts)
from support import Home, NotListening, PortTaken, free_port, keygen, wait_listening

DROPBEAR = shutil.which("dropbear") or "/usr/sbin/dropbear"
DROPBEARKEY = shutil.which("dropbearkey") or "/usr/bin/dropbearkey"
OUR_CIPHERS = ("[aes128-gcm@openssh.com aes256-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr "
               "aes192-ctr aes256-ctr]")


# ---------------------------------------------------------------- OpenSSH, one algorithm at a time

class OpenSshAlgorithms(unittest.TestCase):
    """One user key and origin for the class; an sshd per forced algorithm."""

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.addClassCleanup(cls.home.cleanup)
        cls.origin = HttpOrigin({"/page": fixed(PAGE)})
        cls.addClassCleanup(cls.origin.stop)
        cls.keys = tempfile.mkdtemp(prefix="quoll-hostkeys-")
        cls.addClassCleanup(shutil.rmtree, cls.keys, True)

    def host_key(self, kind, bits=None):
        """A host key made once per class and kind."""
        path = os.path.join(self.keys, f"{kind}{bits or ''}")
        if not os.path.exists(path):
            keygen(path, kind, bits)
        return path

    def log_in(self, options, host_key=None):
        """Starts sshd with options, logs in and fetches the page; returns sshd's log."""
        opts = {"LogLevel": "DEBUG"}
        opts.update(options)
        if host_key:
            opts["HostKey"] = host_key
        sshd = start_sshd(self, [self.home.key + ".pub"], opts)
        trust(self.home, sshd, (host_key or sshd.host_key) + ".pub")
        quoll = start_quoll(self, self.home, sshd.port)
        fetch(self, quoll, self.origin.url("/page"), PAGE)
        return sshd

    def test_every_key_exchange(self):
        for kex in ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                    "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"]:
            with self.subTest(kex=kex):
                sshd = self.log_in({"KexAlgorithms": kex})
                assert_sshd_logged(self, sshd, f"kex: algorithm: {kex}")

    def test_every_cipher_and_mac(self):
        """The AEAD ciphers with their implicit MAC; each CTR cipher with the MAC
        agreed when none is forced (quoll's first choice); every MAC with one
        CTR cipher."""
        etm = "hmac-sha2-256-etm@openssh.com"
        cases = [(cipher, None, "<implicit>") for cipher in
                 ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"]]
        cases += [(cipher, None, etm) for cipher in ["aes192-ctr", "aes256-ctr"]]
        cases += [("aes128-ctr", mac, mac) for mac in [etm, "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                                                       "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96"]]
        for cipher, forced_mac, mac in cases:
            with self.subTest(cipher=cipher, mac=mac):
                options = {"Ciphers": cipher}
                if forced_mac:
                    options["MACs"] = forced_mac
                sshd = self.log_in(options)
                for direction in ["client->server", "server->client"]:
                    assert_sshd_logged(self, sshd, f"kex: {direction} cipher: {cipher} MAC: {mac} compression: none")

    def test_every_host_key(self):
        cases = [("ssh-ed25519", ("ed25519", None)), ("ecdsa-sha2-nistp256", ("ecdsa", 256)),
                 ("ecdsa-sha2-nistp384", ("ecdsa", 384)), ("ecdsa-sha2-nistp521", ("ecdsa", 521)),
                 ("rsa-sha2-256", ("rsa", 2048)), ("rsa-sha2-512", ("rsa", 2048))]
        for algorithm, (kind, bits) in cases:
            with self.subTest(host_key=algorithm):
                sshd = self.log_in({"HostKeyAlgorithms": algorithm}, host_key=self.host_key(kind, bits))
                assert_sshd_logged(self, sshd, f"kex: host key algorithm: {algorithm}")

    def test_dsa_host_key(self):
        key = self.host_key("dsa")
        check = subprocess.run(["ssh-keygen", "-l", "-f", key], capture_output=True, timeout=30)
        if check.returncode != 0:
            self.skipTest("this OpenSSH cannot load a DSA host key")
        sshd = self.log_in({"HostKeyAlgorithms": "ssh-dss"}, host_key=key)
        assert_sshd_logged(self, sshd, "kex: host key algorithm: ssh-dss")

    def test_host_certificate_signed_by_a_trusted_authority(self):
        ca = self.host_key("ecdsa")  # the authority's key
        authority = f"{public_key_text(ca + '.pub')}"
        for kind, bits, algorithm in [("ed25519", None, "ssh-ed25519-cert-v01@openssh.com"),
                                      ("rsa", 2048, "rsa-sha2-256-cert-v01@openssh.com"),
                                      ("ecdsa", 384, "ecdsa-sha2-nistp384-cert-v01@openssh.com")]:
            with self.subTest(algorithm):
                host = os.path.join(self.keys, f"certified-{kind}")
                keygen(host, kind, bits)
                subprocess.run(["ssh-keygen", "-q", "-s", ca, "-I", "quoll test host", "-h", "-n", "127.0.0.1",
                                host + ".pub"], check=True, timeout=30, capture_output=True)
                sshd = start_sshd(self, [self.home.key + ".pub"],
                                  {"HostKey": host, "HostCertificate": host + "-cert.pub", "LogLevel": "DEBUG"})
                write_known_hosts(self.home, [f"@cert-authority [127.0.0.1]:{sshd.port} {authority}"])
                quoll = start_quoll(self, self.home, sshd.port)
                fetch(self, quoll, self.origin.url("/page"), PAGE)
                assert_sshd_logged(self, sshd, f"kex: host key algorithm: {algorithm}")

        # The bare key of the same host is not trusted by the authority line alone.
        sshd = start_sshd(self, [self.home.key + ".pub"], {"HostKey": host})
        write_known_hosts(self.home, [f"@cert-authority [127.0.0.1]:{sshd.port} {authority}"])
        assert_start_fails(self, self.home, quoll_args(sshd.port, self.home.key),
                           re.compile(r"ssh: handshake failed: .*\[127\.0\.0\.1\]:%d.*" % sshd.port))


class MlKemOffer(unittest.TestCase):
    """sshd 9.2 has no mlkem768x25519-sha256: quoll offers it first and agrees on
    the next method; a re-key by the server sees the list without the
    first-exchange-only extensions."""

    def test_offered_first_and_extensions_only_in_the_first_exchange(self):
        home = Home()
        self.addCleanup(home.cleanup)
        origin = HttpOrigin({"/big": fixed(os.urandom(3 << 20))})
        self.addCleanup(origin.stop)
        sshd = start_sshd(self, [home.key + ".pub"], {"LogLevel": "DEBUG3", "RekeyLimit": "1M"})
        trust(home, sshd)
        quoll = start_quoll(self, home, sshd.port)
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{size_download}",
                            "-x", f"http://127.0.0.1:{quoll.port}", origin.url("/big")],
                           capture_output=True, timeout=90, env=no_proxy_env())
        self.assertEqual(r.stdout, str(3 << 20).encode(), r.stderr)

        log = wait_sshd_log(sshd, r"peer client KEXINIT proposal(?:.|\n)*peer client KEXINIT proposal")
        # The client's proposals, in order: what follows each "peer client" header.
        proposals = re.findall(r"peer client KEXINIT proposal.*\n(?:.*\n)*?.*KEX algorithms: (\S+)", log)
        self.assertGreaterEqual(len(proposals), 2, log[-3000:])
        first = proposals[0].split(",")
        self.assertEqual(first[0], "mlkem768x25519-sha256")
        self.assertEqual(first[-2:], ["ext-info-c", "kex-strict-c-v00@openssh.com"])
        for later in proposals[1:]:
            names = later.split(",")
            self.assertEqual(names[0], "mlkem768x25519-sha256")
            self.assertNotIn("ext-info-c", names)
            self.assertNotIn("kex-strict-c-v00@openssh.com", names)
        assert_sshd_logged(self, sshd, "kex: algorithm: curve25519-sha256")


class ServerRekey(unittest.TestCase):
    def test_rekey_every_megabyte_loses_no_byte_of_a_tunnel(self):
        """sshd changes keys every megabyte of a tunnel that carries data both
        ways: with the ciphers agreed by default, for long, and under each
        kind of packet protection (the AEAD ciphers, and encrypt-and-MAC and
        encrypt-then-MAC with CTR). The connection still carries requests
        afterwards."""
        home = Home()
        self.addCleanup(home.cleanup)
        target = TcpServer(echo)
        self.addCleanup(target.stop)
        origin = HttpOrigin({"/page": fixed(PAGE)})
        self.addCleanup(origin.stop)
        cases = [(None, None, 200 << 20, 50),
                 ("chacha20-poly1305@openssh.com", None, 16 << 20, 4),
                 ("aes256-gcm@openssh.com", None, 16 << 20, 4),
                 ("aes192-ctr", "hmac-sha2-512-etm@openssh.com", 16 << 20, 4),
                 ("aes128-ctr", "hmac-sha1-96", 16 << 20, 4)]
        for cipher, mac, total, least_rekeys in cases:
            with self.subTest(cipher=cipher, mac=mac):
                options = {"RekeyLimit": "1M", "LogLevel": "DEBUG"}
                if cipher:
                    options["Ciphers"] = cipher
                if mac:
                    options["MACs"] = mac
                sshd = start_sshd(self, [home.key + ".pub"], options)
                trust(home, sshd)
                quoll = start_quoll(self, home, sshd.port)
                self.assertEqual(self.echo_through_tunnel(quoll, target.port, total), stream_digest(total))
                self.assertGreater(len(re.findall(r"SSH2_MSG_KEXINIT sent", sshd_log(sshd))), least_rekeys)
                fetch(self, quoll, origin.url("/page"), PAGE)
                quoll.stop()

    def echo_through_tunnel(self, quoll, port, total):
        """Streams total bytes to the echo server at port through a CONNECT
        tunnel while reading the echo back, so data crosses both ways during
        every key exchange. Returns the count and sha256 of what came back."""
        with socket.create_connection(("127.0.0.1", quoll.port), timeout=120) as sock:
            sock.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            reply = b""
            while not reply.endswith(b"\r\n\r\n"):
                data = sock.recv(1)
                self.assertTrue(data, reply)
                reply += data
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply)

            def send():
                try:
                    for piece in stream_chunks(total):
                        sock.sendall(piece)
                    sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            got = drain(sock)
            sender.join(120)
            return got.count, got.hexdigest()


def stream_digest(total):
    """The count and sha256 of total bytes of the repeating block."""
    sha = hashlib.sha256()
    for piece in stream_chunks(total):
        sha.update(piece)
    return total, sha.hexdigest()


# ---------------------------------------------------------------- Dropbear

def dropbear_public_line(key):
    out = subprocess.run([DROPBEARKEY, "-y", "-f", key], capture_output=True, check=True, timeout=30).stdout.decode()
    for line in out.splitlines():
        if re.match(r"^(ssh-|ecdsa-)", line):
            return " ".join(line.split()[:2])
    raise AssertionError("no public key in dropbearkey's output:\n" + out)


class Dropbear(unittest.TestCase):
    """Dropbear reads ~/.ssh/authorized_keys of the login user. To give it a
    test key without touching the real home, it runs in a mount namespace of
    its own where a temp dir is mounted over that home."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(DROPBEAR):
            raise unittest.SkipTest("dropbear is not installed (Debian package dropbear-bin)")
        if os.geteuid() != 0 or not shutil.which("unshare"):
            raise unittest.SkipTest("running Dropbear with a test home needs root and unshare")
        cls.home = Home()
        cls.addClassCleanup(cls.home.cleanup)
        cls.big = os.urandom(1 << 20)
        cls.origin = HttpOrigin({"/page": fixed(PAGE), "/big": fixed(cls.big)})
        cls.addClassCleanup(cls.origin.stop)
        cls.dir = tempfile.mkdtemp(prefix="quoll-dropbear-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.user_home = os.path.join(cls.dir, "home")
        os.makedirs(os.path.join(cls.user_home, ".ssh"), 0o700)
        os.chmod(cls.user_home, 0o700)
        shutil.copy(cls.home.key + ".pub", os.path.join(cls.user_home, ".ssh", "authorized_keys"))

    def start(self, kind, bits=None):
        key = os.path.join(self.dir, f"host_{kind}{bits or ''}")
        if not os.path.exists(key):
            args = [DROPBEARKEY, "-t", kind, "-f", key] + (["-s", str(bits)] if bits else [])
            subprocess.run(args, check=True, capture_output=True, timeout=60)
        port = free_port()
        real_home = pwd.getpwuid(os.geteuid()).pw_dir
        log = open(os.path.join(self.dir, f"dropbear-{port}.log"), "w+")
        self.addCleanup(log.close)
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                 self.user_home, real_home, DROPBEAR, "-F", "-E", "-s", "-p", f"127.0.0.1:{port}",
                                 "-r", key, "-P", os.path.join(self.dir, f"{port}.pid")],
                                stdout=log, stderr=log)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)

        self.addCleanup(stop)
        try:
            wait_listening(port, proc)
        except PortTaken:
            raise
        except NotListening:
            log.seek(0)
            self.skipTest("Dropbear did not start here: " + log.read()[-500:])
        write_known_hosts(self.home, [f"[127.0.0.1]:{port} {dropbear_public_line(key)}"])
        return port

    def test_host_key_kinds(self):
        # Dropbear 2022.83 also lists rsa-sha2-256 and ssh-rsa when it has no
        # RSA key, and picking them makes it abort. quoll prefers ECDSA to RSA,
        # so ECDSA keys work alone; ssh-ed25519 comes last in quoll's list and
        # cannot be chosen while that listing is there.
        for kind, bits in [("ecdsa", 256), ("ecdsa", 384), ("ecdsa", 521), ("rsa", 2048)]:
            with self.subTest(kind=kind, bits=bits):
                port = self.start(kind, bits)
                quoll = start_quoll(self, self.home, port)
                fetch(self, quoll, self.origin.url("/page"), PAGE)
                # Dropbear's small channel window: many window adjusts for one body.
                r = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", f"http://127.0.0.1:{quoll.port}",
                                    self.origin.url("/big")], capture_output=True, timeout=90, env=no_proxy_env())
                self.assertEqual(r.stdout, self.big, r.stderr)


# ---------------------------------------------------------------- handshake failures

def packet(payload):
    """An unencrypted binary packet (block size 8, at least 4 bytes of padding)."""
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + bytes(pad)


def name_list(names):
    data = ",".join(names).encode()
    return struct.pack(">I", len(data)) + data


def server_kexinit(kex=("curve25519-sha256", "kex-strict-s-v00@openssh.com")):
    lists = [kex, ["ssh-ed25519"], ["aes128-ctr"], ["aes128-ctr"], ["hmac-sha2-256"], ["hmac-sha2-256"],
             ["none"], ["none"], [], []]
    return bytes([20]) + bytes(16) + b"".join(name_list(l) for l in lists) + b"\x00" + bytes(4)


IDENT = b"SSH-2.0-ScriptedServer\r\n"


class ScriptedServer:
    """One connection on loopback: reads the client's identification line and
    runs script(send, read_packet), which talks to the client. Then it
    half-closes (unless keep_open) and reads until the client goes away, so the
    client sees a clean end of stream."""

    def __init__(self, script, keep_open=False):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.script = script
        self.keep_open = keep_open
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            f = conn.makefile("rb")
            try:
                f.readline(300)

                def read_packet():
                    length = struct.unpack(">I", f.read(4))[0]
                    return f.read(length)

                self.script(conn.sendall, read_packet)
                if not self.keep_open:
                    conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
            except (OSError, struct.error):
                pass

    def stop(self):
        self.listener.close()
        self.thread.join(timeout=35)


class HandshakeFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.addClassCleanup(cls.home.cleanup)

    def sshd(self, options=None):
        return start_sshd(self, [self.home.key + ".pub"], options)

    def test_no_common_algorithm(self):
        # sshd 9.2 still knows these old algorithms; quoll offers none of them.
        cases = [
            ({"Ciphers": "aes128-cbc"}, "client to server cipher", OUR_CIPHERS, "[aes128-cbc]"),
            ({"KexAlgorithms": "diffie-hellman-group1-sha1"}, "key exchange", None, None),
            ({"Ciphers": "aes128-ctr", "MACs": "hmac-md5"}, "client to server MAC",
             "[hmac-sha2-256-etm@openssh.com hmac-sha2-512-etm@openssh.com hmac-sha2-256 hmac-sha2-512 hmac-sha1 "
             "hmac-sha1-96]", "[hmac-md5]"),
        ]
        for options, what, ours, theirs in cases:
            with self.subTest(what=what):
                sshd = self.sshd(options)
                trust(self.home, sshd)
                err = assert_start_fails(self, self.home, quoll_args(sshd.port, self.home.key),
                                         re.compile(r"ssh: handshake failed: ssh: no common algorithm for .*"))
                last = err.rstrip("\n").split("\n")[-1][20:]
                prefix = f"ssh: handshake failed: ssh: no common algorithm for {what}; we offered: "
                self.assertTrue(last.startswith(prefix), last)
                if ours:
                    self.assertEqual(last, f"{prefix}{ours}, peer offered: {theirs}")
                else:
                    # The server's list holds its ext-info/strict-kex markers too.
                    self.assertRegex(last, r"we offered: \[mlkem768x25519-sha256 curve25519-sha256 .* "
                                           r"diffie-hellman-group14-sha1 ext-info-c kex-strict-c-v00@openssh\.com\], "
                                           r"peer offered: \[diffie-hellman-group1-sha1[^\]]*\]$")

    def test_host_key_checks(self):
        sshd = self.sshd()
        other = os.path.join(self.home.path, "other_host_key")
        if not os.path.exists(other):
            keygen(other, "ed25519")
        name = f"[127.0.0.1]:{sshd.port}"
        key = public_key_text(sshd.host_key + ".pub")
        refused = [
            # what is wrong, known_hosts lines (None: no file)
            ("unknown", [f"[127.0.0.1]:1 {key}"]),
            ("changed", [f"{name} {public_key_text(other + '.pub')}"]),
            ("missing", None),
            ("revoked", [f"{name} {key}", f"@revoked * {key}"]),
            # The bare name is for port 22 only.
            ("bare name on another port", [f"127.0.0.1 {key}"]),
        ]
        messages = {}
        for label, lines in refused:
            with self.subTest(label):
                if lines is None:
                    os.remove(self.home.known_hosts)
                else:
                    write_known_hosts(self.home, lines)
                err = assert_start_fails(self, self.home, quoll_args(sshd.port, self.home.key),
                                         re.compile(r"ssh: handshake failed: .*"))
                messages[label] = err.rstrip("\n").split("\n")[-1][20:]
                self.assertIn(name, messages[label])
        # Each says what was wrong.
        self.assertEqual(len({messages.get(k) for k in ["unknown", "changed", "missing", "revoked"]}), 4, messages)

        accepted = [
            ("exact entry", [f"{name} {key}"]),
            ("among other names and keys", ["# comment", "", f"[127.0.0.1]:1 {key}",
                                            f"{name} {public_key_text(other + '.pub')}", f"other,{name} {key}"]),
            ("wildcard", [f"[127.0.0.?]:{sshd.port} {key}"]),
            ("hashed", "hash"),
        ]
        for label, lines in accepted:
            with self.subTest(label):
                if lines == "hash":
                    write_known_hosts(self.home, [f"{name} {key}"])
                    subprocess.run(["ssh-keygen", "-q", "-H", "-f", self.home.known_hosts], check=True,
                                   capture_output=True, timeout=30)
                    with open(self.home.known_hosts) as f:
                        self.assertTrue(f.read().startswith("|1|"))
                else:
                    write_known_hosts(self.home, lines)
                q = start_quoll(self, self.home, sshd.port)
                q.stop()

    def test_port_22_uses_the_bare_name(self):
        if os.geteuid() != 0 or listening(22):
            self.skipTest("port 22 on loopback is not free for a test sshd")
        # Port 22 in addition to the free port that the helper waits for.
        sshd = self.sshd({"ListenAddress": "127.0.0.1\nListenAddress 127.0.0.1:22"})
        try:
            wait_listening(22, sshd.proc)
        except NotListening as e:
            self.skipTest(f"sshd could not listen on port 22: {e}")
        write_known_hosts(self.home, [f"127.0.0.1 {public_key_text(sshd.host_key + '.pub')}"])
        start_quoll(self, self.home, 22)
        write_known_hosts(self.home, [f"[127.0.0.1]:22 {public_key_text(sshd.host_key + '.pub')}"])
        assert_start_fails(self, self.home, quoll_args(22, self.home.key),
                           re.compile(r"ssh: handshake failed: .*\b127\.0\.0\.1\b.*"))

    def test_scripted_servers(self):
        def ident_then_close(send, read_packet):
            send(IDENT)

        def long_banner(send, read_packet):
            send(b"".join(b"banner line %02d ..........\r\n" % i for i in range(11)))  # 11 x 28 = 308 bytes

        def disconnect_after_kexinit(send, read_packet):
            send(IDENT)
            read_packet()  # the client's KEXINIT
            send(packet(b"\x01" + struct.pack(">I", 2) + name_list(["scripted server says no"]) + name_list([])))

        def lines_before_identification(send, read_packet):
            # Other lines come first; the identification may end in LF alone.
            send(b"Welcome\r\nto the scripted server\n" + IDENT.replace(b"\r\n", b"\n"))
            read_packet()  # the client's KEXINIT: it took the line as the identification
            send(packet(b"\x01" + struct.pack(">I", 11) + name_list(["seen"]) + name_list([])))

        cases = [
            ("identification then close", ident_then_close, "ssh: handshake failed: EOF"),
            ("lines before the identification", lines_before_identification,
             "ssh: handshake failed: ssh: disconnect, reason 11: seen"),
            ("banner over 255 bytes", long_banner, "ssh: handshake failed: ssh: overflow reading version string"),
            ("disconnect in the clear", disconnect_after_kexinit,
             "ssh: handshake failed: ssh: disconnect, reason 2: scripted server says no"),
        ]
        for label, script, message in cases:
            with self.subTest(label):
                server = ScriptedServer(script, keep_open=script is long_banner)
                self.addCleanup(server.stop)
                assert_start_fails(self, self.home, quoll_args(server.port, self.home.key), message)

    def test_hostile_cleartext_packets(self):
        """Malformed input before any key is agreed ends the handshake with an
        error of its own at once (not a wait for more bytes that ends in EOF),
        never a crash, a hang or a huge allocation."""
        strict_kexinit = packet(server_kexinit())
        ignore = packet(b"\x02" + name_list(["x"]))
        cases = [
            ("length over the limit", struct.pack(">I", 0x7FFFFFF0) + bytes(64)),
            ("length not a block multiple", struct.pack(">IB", 13, 4) + bytes(12)),
            ("padding longer than the packet", struct.pack(">IB", 12, 200) + bytes(11)),
            ("padding under four bytes", struct.pack(">IB", 12, 2) + bytes([20]) + bytes(10)),
            ("truncated KEXINIT", packet(server_kexinit()[:40])),
            ("strict kex: KEXINIT not first", ignore + strict_kexinit),
            ("strict kex: IGNORE during the exchange", strict_kexinit + ignore),
            ("service accept before NEWKEYS",
             packet(server_kexinit(("curve25519-sha256",))) + packet(b"\x06" + name_list(["ssh-userauth"]))),
        ]
        for label, data in cases:
            with self.subTest(label):
                def script(send, read_packet, data=data):
                    send(IDENT)
                    read_packet()
                    send(data)

                server = ScriptedServer(script)
                self.addCleanup(server.stop)
                err = assert_start_fails(self, self.home, quoll_args(server.port, self.home.key),
                                         re.compile(r"ssh: handshake failed: ssh: .+"))
                self.assertNotIn("EOF", err.rstrip("\n").split("\n")[-1])

    def test_host_name_forms(self):
        # A bare IPv6 literal makes an address with too many colons.
        err = assert_start_fails(self, self.home, quoll_args(2222, self.home.key, ssh_host="::1"),
                                 re.compile(r".*::1:2222.*too many colons.*"))
        self.assertNotIn("handshake", err)

        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            self.skipTest("IPv6 loopback is unavailable")
        # The literal in brackets connects; sshd listens on both loopbacks.
        sshd = self.sshd({"ListenAddress": "127.0.0.1\nListenAddress ::1"})
        key = public_key_text(sshd.host_key + ".pub")
        # Recorded as OpenSSH records it: the address once in brackets.
        write_known_hosts(self.home, [f"[::1]:{sshd.port} {key}"])
        quoll = start_quoll(self, self.home, sshd.port, ssh_host="[::1]")
        quoll.wait_line(rf"DEBUG dial to ssh server address=\[::1\]:{sshd.port} user=")
        origin = HttpOrigin({"/page": fixed(PAGE)})
        self.addCleanup(origin.stop)
        fetch(self, quoll, origin.url("/page"), PAGE)


if __name__ == "__main__":
    unittest.main()
