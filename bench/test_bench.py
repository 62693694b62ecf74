#!/usr/bin/env python3
"""Tests of the benchmarks' own instruments, against real peers on loopback
(sshd, ssh, nginx, privoxy, the delay relay): the figures are only as good
as these. Run by hand, as root like the benchmarks:

    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m unittest discover -s bench -p 'test_*.py'

No speed is asserted here; the one time bound is the delay relay's lower
bound, which is what it is for."""

import os
import random
import socket
import socketserver
import subprocess
import sys
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lib import (CURL, GIB, REAPER, BenchError, DelayRelay, Home, Origin, Privoxy, SshForward,  # noqa: E402
                 SshSocks, Sshd, Workdir, children_of, page_load, sshd_session, wrk_report)
import run  # noqa: E402

CIPHER = "aes128-gcm@openssh.com"


class Echo(socketserver.ThreadingTCPServer):
    """Echoes each connection's bytes until its end of stream, then half-closes."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), self.Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(60)  # longer than the clients wait: a lost end of stream shows as their time-out
            while data := self.request.recv(65536):
                self.request.sendall(data)
            self.request.shutdown(socket.SHUT_WR)


def recv_all(sock):
    out = bytearray()
    while data := sock.recv(65536):
        out += data
    return bytes(out)


class DelayRelayTest(unittest.TestCase):
    DELAY_MS = 30

    @classmethod
    def setUpClass(cls):
        cls.work = Workdir()
        cls.echo = Echo()
        cls.relay = DelayRelay(cls.work, types.SimpleNamespace(port=cls.echo.server_address[1]), cls.DELAY_MS, "t")

    @classmethod
    def tearDownClass(cls):
        REAPER.reap(cls.relay.proc)
        cls.echo.shutdown()
        cls.echo.server_close()
        cls.work.cleanup()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def test_bytes_come_back_whole_in_order_after_both_delays(self):
        # Many writes of odd sizes while the far side echoes: a reordered or
        # lost chunk shows as a difference; the echo cannot come back before
        # it has been delayed on the way there and on the way back.
        data = random.Random(7).randbytes(3 * 1024 * 1024 + 123)
        s = self.connect()
        t0 = time.monotonic()

        def send():
            for i in range(0, len(data), 40_000):
                s.sendall(data[i:i + 40_000])
            s.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        first = s.recv(1)
        elapsed = time.monotonic() - t0
        rest = recv_all(s)
        sender.join(30)
        self.assertEqual(first + rest, data)
        self.assertGreaterEqual(elapsed, 2 * self.DELAY_MS / 1000)

    def test_a_half_close_passes_through_once_the_data_has(self):
        s = self.connect()
        s.sendall(b"last words")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_all(s), b"last words")  # then end of stream, not a reset or a hang

    def test_connections_are_independent(self):
        socks = [self.connect() for _ in range(5)]
        for i, s in enumerate(socks):
            s.sendall(f"connection {i}".encode())
            s.shutdown(socket.SHUT_WR)
        self.assertEqual([recv_all(s) for s in socks], [f"connection {i}".encode() for i in range(5)])


WRK_OUT = """Running 1s test @ http://127.0.0.1:41234/1k
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency   {p50}  101.11us   3.02ms   95.12%
    Req/Sec     8.02k   201.33     8.40k    70.00%
  Latency Distribution
     50%  {p50}
     75%  303.00us
     90%  350.00us
     99%  {p99}
  {requests} requests in 1.00s, {read} read
{extra}Requests/sec:   7981.52
Transfer/sec:      9.51MB
"""


class WrkReportTest(unittest.TestCase):
    def test_figures_in_every_unit_wrk_prints(self):
        cases = [  # p50, p99, read, extra lines, expected (p50 ms, p99 ms, bytes, errors)
            ("255.00us", "1.20ms", "9.51MB", "", (0.255, 1.2, 9.51 * 2 ** 20, "")),
            ("1.50ms", "2.00s", "812.00KB", "", (1.5, 2000.0, 812 * 2 ** 10, "")),
            ("3.00ms", "1.10m", "1.25GB", "", (3.0, 66000.0, 1.25 * 2 ** 30, "")),
            ("3.00ms", "9.00ms", "512.00B", "  Socket errors: connect 0, read 3, write 0, timeout 1\n"
             "  Non-2xx or 3xx responses: 17\n",
             (3.0, 9.0, 512, "socket errors: connect 0, read 3, write 0, timeout 1; 17 non-2xx responses")),
        ]
        for p50, p99, read, extra, (want_p50, want_p99, want_bytes, want_errors) in cases:
            with self.subTest(p50=p50, p99=p99, read=read):
                r = wrk_report(WRK_OUT.format(p50=p50, p99=p99, read=read, requests=7982, extra=extra))
                self.assertAlmostEqual(r["p50_ms"], want_p50)
                self.assertAlmostEqual(r["p99_ms"], want_p99)
                self.assertAlmostEqual(r["bytes"], want_bytes)
                self.assertEqual((r["rps"], r["requests"], r["errors"]), (7981.52, 7982, want_errors))

    def test_a_report_without_its_figures_is_refused(self):
        full = WRK_OUT.format(p50="1.00ms", p99="2.00ms", read="1.00MB", requests=10, extra="")
        for cut in ("     99%", "Requests/sec", "requests in"):
            with self.subTest(cut=cut):
                with self.assertRaises(BenchError):
                    wrk_report(full[:full.index(cut)])

    def test_no_request_done_is_an_error(self):
        r = wrk_report(WRK_OUT.format(p50="1.00ms", p99="2.00ms", read="0.00B", requests=0, extra=""))
        self.assertEqual(r["errors"], "no request completed")


class PeersTest(unittest.TestCase):
    """sshd_session and page_load, with sshd, two ssh clients, nginx and privoxy."""

    @classmethod
    def setUpClass(cls):
        cls.work = Workdir()
        cls.home = Home(cls.work)
        cls.origin = Origin(cls.work, 1 << 20)
        cls.sshd = Sshd(cls.work, cls.home, CIPHER, "t")
        cls.home.trust(cls.sshd)
        cls.socks = SshSocks(cls.work, cls.home, cls.sshd, "t")
        cls.fwd = SshForward(cls.work, cls.home, cls.sshd, cls.origin, "t")
        cls.privoxy = Privoxy(cls.work, cls.socks.port, "t")

    @classmethod
    def tearDownClass(cls):
        REAPER.reap_all()
        cls.work.cleanup()

    def test_each_client_gets_the_sshd_processes_of_its_own_connection(self):
        socks, fwd = sshd_session(self.sshd, self.socks.pid), sshd_session(self.sshd, self.fwd.pid)
        self.assertTrue(socks and fwd)
        self.assertFalse(set(socks) & set(fwd))
        self.assertLessEqual(set(socks) | set(fwd), set(children_of(self.sshd.pid)))
        self.assertNotIn(self.sshd.pid, socks + fwd)  # the listener serves no one

    def test_a_process_without_a_connection_to_sshd_has_no_session(self):
        with self.assertRaises(BenchError):
            sshd_session(self.sshd, self.privoxy.pid)  # connected to ssh -D, not to sshd

    def test_a_page_load_reuses_each_connection(self):
        # Every way a page reaches the origin; "direct" at nginx itself shows
        # the keep-alive: exactly one origin connection per page connection.
        cases = [("direct", self.origin.port), ("direct", self.fwd.port), ("socks", self.socks.port),
                 ("absolute", self.privoxy.port), ("connect", self.privoxy.port)]
        for mode, port in cases:
            with self.subTest(mode=mode, port=port):
                a0 = self.origin.accepted()
                secs = page_load(mode, port, self.origin, 23, 4, 30)
                self.assertGreater(secs, 0)
                if port == self.origin.port:
                    self.assertEqual(self.origin.accepted() - a0, 4)

    def test_the_https_port_serves_the_files_to_a_verifying_client(self):
        # The ways the download scenario reaches it: straight, through ssh -D,
        # and through an HTTP proxy's CONNECT tunnel (privoxy's here, quoll's
        # there). Without the origin's certificate curl must refuse: the bytes
        # did come over TLS, verified, and not from a plain port or with -k.
        with open(os.path.join(self.origin.dir, "www", "1k"), "rb") as f:
            want = f.read()
        url = self.origin.tls_url("/1k")
        ca = ["--cacert", self.origin.cert]
        cases = [("direct", ca, 0),
                 ("ssh -D", ca + ["--socks5-hostname", f"127.0.0.1:{self.socks.port}"], 0),
                 ("CONNECT", ca + ["-x", f"http://127.0.0.1:{self.privoxy.port}"], 0),
                 ("untrusted", [], 60)]  # CURLE_PEER_FAILED_VERIFICATION
        for name, args, code in cases:
            with self.subTest(name):
                out = self.work.file(f"https-{name}")
                r = subprocess.run([CURL, "-sS", "--max-time", "20", "-o", out, "-w", "%{scheme} %{http_code}"]
                                   + args + [url], capture_output=True, text=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, code, r.stderr)
                if code == 0:
                    self.assertEqual(r.stdout, "HTTPS 200")
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), want)

    def test_a_page_load_that_cannot_reach_the_origin_fails(self):
        cases = [("socks", self.origin.port, "SOCKS5"),           # nginx is no SOCKS proxy
                 ("connect", self.fwd.port, "CONNECT answered"),  # nor an HTTP proxy
                 ("direct", self.socks.port, "")]                 # nor is ssh -D a web server
        for mode, port, message in cases:
            with self.subTest(mode=mode):
                with self.assertRaisesRegex(BenchError, message):
                    page_load(mode, port, self.origin, 5, 2, 10)


class RowsTest(unittest.TestCase):
    class Everything(dict):
        """The results of a run in which every variant measured something."""

        def get(self, key, default=None):
            return {"mbps": 100.0, "cpu": 1.0, "rps": 1000.0, "p50_ms": 1.0, "p99_ms": 2.0, "hwm_kib": 1024.0,
                    "rss_idle_kib": 512.0, "origin_conns_per_1k": 1.0, "origin_conns": 6, "ms": 50.0}

    def test_every_row_has_a_chart_label_of_its_own(self):
        # The chart puts rows with the same label on the same bar: two
        # measures named alike would hide one another.
        r = run.Run.__new__(run.Run)  # no peers: only the table is made
        r.opts = run.parse_args([])
        r.origin = types.SimpleNamespace(big_bytes=GIB)
        r.results = {c: self.Everything() for c in run.CIPHERS}
        rows = r.rows()
        for cipher in run.CIPHERS:
            with self.subTest(cipher):
                labels = [row["label"] for row in rows if row["cipher"] == cipher.split("@")[0]]
                self.assertTrue(labels)
                self.assertEqual(len(labels), len(set(labels)), sorted(labels))


if __name__ == "__main__":
    unittest.main()
