"""Hostile and broken proxy clients: oversized heads, conflicting body
framings, malformed chunked bodies, slow and stalled clients, connection
floods and garbage bytes. After each, quoll must still answer other clients
through the real sshd, and the recording origin must never receive a request
that the client smuggled behind a malformed one."""

import fcntl
import itertools
import random
import re
import socket
import ssl
import struct
import termios
import threading
import time
import unittest

from origins import fixed, pattern, streamed
from support import DESCRIPTORS, LOG_DATE, ProxyTestCase, TIME_SCALE, linux_only_part, open_fds, wait_until

MIB = 1 << 20


def head(method, target, headers=(), version="HTTP/1.1"):
    """A request head written as given: no Host header is added."""
    return (f"{method} {target} {version}\r\n".encode("latin-1")
            + b"".join(f"{k}: {v}\r\n".encode("latin-1") for k, v in headers) + b"\r\n")


def send_in_background(sock, data):
    """Sends data from a thread, so that the test can read the reply while a
    peer that stopped reading leaves the send unfinished."""

    def run():
        try:
            sock.sendall(data)
        except OSError:
            pass

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def client_hello():
    """The first flight of a real TLS client."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="example.com")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class HostileClients(ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.web = cls.origin({"/ok": fixed(b"ok")})
        cls.paths = itertools.count()

    def setUp(self):
        # A keep-alive client that was served before the hostile one came.
        self.bystander = self.client()
        self.fetch(self.bystander)

    def fetch(self, c):
        """A request on c to a path of its own, and its log lines read: a mark
        taken afterwards sees none of them."""
        path = f"/ok/{next(self.paths)}"
        self.web.route(path, fixed(b"ok"))
        c.request("GET", self.web.url(path))
        resp = c.read_response()
        self.assertEqual((resp.code, resp.body), (200, b"ok"))
        self.wait_line(f" DEBUG response url={re.escape(self.web.url(path))} ", 0)

    def assertServes(self):
        """quoll is alive, the bystander's connection still works, and a new
        client is served."""
        self.assertIsNone(self.stack.quoll.proc.poll(), "quoll has ended")
        self.fetch(self.bystander)
        self.fetch(self.client())

    def raw(self):
        sock = socket.create_connection(("127.0.0.1", self.stack.port), timeout=30 * TIME_SCALE)
        self.addCleanup(sock.close)
        return sock

    def test_heads_over_one_mebibyte_are_refused_with_431(self):
        web = self.new_origin({"/ok": fixed(b"ok")})
        url = web.url("/ok")
        host = [("Host", f"127.0.0.1:{web.port}")]
        # Over 1 MiB and the slack that the limit allows: a few KiB for the
        # request line and line ends, and the fields of the first read.
        over = MIB + 64 * 1024
        cases = [
            ("many fields over 1 MiB in total", head("GET", url, host + [(f"X-Fill-{i}", "v" * 1000)
                                                                         for i in range(over // 1000)])),
            ("one field over 1 MiB", head("GET", url, host + [("X-Huge", "v" * over)])),
            ("header bomb of tiny fields", head("GET", url, host + [("a", "b")] * (over // 6))),
            ("request line over 1 MiB", head("GET", url + "?" + "q" * over, host)),
        ]
        for name, data in cases:
            with self.subTest(name):
                mark = self.stack.mark()
                c = self.client()
                send_in_background(c.sock, data)
                resp = c.read_response()
                self.assertEqual(resp.code, 431, resp.raw_head)
                self.assertEqual(c.read_to_eof(), b"")
                # Refused before dispatch: nothing logged, nothing dialled.
                self.assertEqual(self.lines_matching(r" DEBUG (serve|dial) ", mark), [])
                self.assertServes()
        self.assertEqual(web.connection_count(), 0)

    def test_large_heads_under_the_limit_are_served(self):
        web = self.new_origin()
        host = [("Host", f"127.0.0.1:{web.port}")]
        long_query = "/long?" + "q" * (100 * 1024)
        web.route(long_query, fixed(b"long target"))
        web.route("/fields", fixed(b"many fields"))
        # (name, head, body the client gets, target the origin sees)
        cases = [
            ("fields adding up to just under 1 MiB",
             head("GET", web.url("/fields"), host + [(f"X-Fill-{i}", "v" * 1000) for i in range(1000)]),
             b"many fields", "/fields"),
            ("ten thousand tiny fields", head("GET", web.url("/fields"), host + [("a", "b")] * 10000),
             b"many fields", "/fields"),
            ("one field of 900 KB (a huge cookie)",
             head("GET", web.url("/fields"), host + [("Cookie", "c=" + "v" * 900_000)]), b"many fields", "/fields"),
            ("request line of 100 KiB", head("GET", web.url(long_query), host), b"long target", long_query),
        ]
        for name, data, body, target in cases:
            with self.subTest(name):
                before = len(web.requests)
                c = self.client()
                c.send(data)
                resp = c.read_response()
                self.assertEqual((resp.code, resp.body), (200, body))
                req = web.requests[before]
                self.assertEqual(req.target, target)
                # The client's fields are dropped, however many there were.
                self.assertEqual(sorted(k.lower() for k, _ in req.headers), ["accept-encoding", "host", "user-agent"])

    def test_conflicting_body_framings_are_refused_and_nothing_is_smuggled(self):
        web = self.new_origin({"/a": fixed(b"a"), "/smuggled": fixed(b"smuggled")})
        url = web.url("/a")
        host = ("Host", f"127.0.0.1:{web.port}")
        smuggled = head("GET", web.url("/smuggled"), [host])
        # (name, framing fields, body: read one way it ends at once, read the
        #  other way it holds a second request)
        cases = [
            ("length then chunked", [("Content-Length", "5"), ("Transfer-Encoding", "chunked")],
             b"0\r\n\r\n" + smuggled),
            ("chunked then length", [("Transfer-Encoding", "chunked"), ("Content-Length", str(len(smuggled) + 5))],
             b"0\r\n\r\n" + smuggled),
            ("two lengths", [("Content-Length", "0"), ("Content-Length", str(len(smuggled)))], smuggled),
            ("a list of lengths", [("Content-Length", f"0, {len(smuggled)}")], smuggled),
            ("chunked not last", [("Transfer-Encoding", "chunked, identity")], b"0\r\n\r\n" + smuggled),
            ("blank before the colon", [("Transfer-Encoding ", "chunked"), ("Content-Length", str(len(smuggled)))],
             b"0\r\n\r\n" + smuggled),
        ]
        for name, framing, body in cases:
            with self.subTest(name):
                c = self.client()
                c.send(head("POST", url, [host] + framing) + body)
                resp = c.read_response()
                self.assertIn(resp.code, (400, 501), resp.raw_head)
                self.assertEqual(c.read_to_eof(), b"")
                self.assertServes()
        self.assertEqual(web.connection_count(), 0)

    def test_invalid_host_values_are_refused_before_anything_is_dialled(self):
        web = self.new_origin({"/x": fixed(b"x"), "/smuggled": fixed(b"smuggled")})
        authority = f"127.0.0.1:{web.port}"
        smuggled = head("GET", web.url("/smuggled"), [("Host", authority)])
        # (name, request) in each request form; a folded continuation makes
        # the Host value invalid, and its body must not be read as a request.
        cases = [
            ("space inside, absolute-form", head("POST", web.url("/x"), [("Host", "h evil"),
                                                                         ("Content-Length", "0")])),
            ("folded continuation", head("POST", web.url("/x"), [("Host", authority + "\r\n Content-Length: 5")])
             + b"hello" + smuggled),
            ("comma list, origin-form", head("GET", "/x", [("Host", f"{authority}, other")])),
            ("IPv6 without brackets, authority-form", head("CONNECT", authority, [("Host", "::1")])),
            ("port out of range", head("GET", web.url("/x"), [("Host", "127.0.0.1:65536")])),
        ]
        for name, data in cases:
            with self.subTest(name):
                mark = self.stack.mark()
                c = self.client()
                c.send(data)
                resp = c.read_response()
                self.assertEqual((resp.code, resp.body), (400, b"400 Bad Request: malformed Host header"))
                self.assertEqual(c.read_to_eof(), b"")
                self.assertEqual(self.lines_matching(r" DEBUG (serve|dial) ", mark), [])
                self.assertServes()
        self.assertEqual(web.connection_count(), 0)

    def test_malformed_chunked_bodies_end_the_connection_and_smuggle_nothing(self):
        web = self.new_origin({"/upload": fixed(b"uploaded"), "/smuggled": fixed(b"smuggled")})
        host = ("Host", f"127.0.0.1:{web.port}")
        post = head("POST", web.url("/upload"), [host, ("Transfer-Encoding", "chunked")])
        smuggled = head("GET", web.url("/smuggled"), [host])
        # (name, body bytes after the head, half-close after them). A parser
        # that reads a bad size as 0 ends the body and serves the smuggled
        # request next.
        cases = [
            ("size not hex", b"zz\r\n\r\n" + smuggled, False),
            ("size over 64 bits", b"10000000000000000\r\n\r\n" + smuggled, False),
            ("size over 64 bits, wrapping to 5", b"10000000000000005\r\nhello\r\n0\r\n\r\n" + smuggled, False),
            ("negative size", b"-5\r\nhello\r\n0\r\n\r\n" + smuggled, False),
            ("size with a sign", b"+5\r\nhello\r\n0\r\n\r\n" + smuggled, False),
            ("no line end after the data", b"5\r\nhelloXX0\r\n\r\n" + smuggled, False),
            ("size line without end", b"0" * (MIB + 64 * 1024), False),
            ("huge chunk extension", b"5;" + b"e" * (MIB + 64 * 1024) + b"\r\nhello\r\n0\r\n\r\n" + smuggled, False),
            ("body ends inside a chunk", b"a\r\nhel", True),
            ("body ends inside a size line", b"5\r\nhello\r\n1", True),
        ]
        for name, body, half_close in cases:
            with self.subTest(name):
                mark = self.stack.mark()
                c = self.client()
                sender = send_in_background(c.sock, post + body)
                if half_close:
                    sender.join(30 * TIME_SCALE)
                    c.sock.shutdown(socket.SHUT_WR)
                reply = c.read_to_eof()
                # An error reply, or the connection just ends.
                if reply:
                    self.assertRegex(reply[:13], rb"^HTTP/1\.1 [45]\d\d ", reply[:300])
                self.assertServes()
                # The POST is never completed upstream, and the bytes behind
                # the bad chunk are never read as a request.
                self.assertTrue(wait_until(lambda: all(r.get("closed") for r in web.records), 30))
                self.assertEqual([r.target for r in web.requests], [])
                self.assertEqual(self.lines_matching(r"/smuggled", mark), [])

    def test_chunked_bodies_arrive_byte_exact(self):
        web = self.new_origin({"/upload": fixed(b"uploaded"), "/next": fixed(b"next")})
        host = ("Host", f"127.0.0.1:{web.port}")
        big = pattern(MIB + 13, seed=21)
        tricky = b"0\r\n\r\nGET /x HTTP/1.1\r\nHost: y\r\n\r\n\x00\xff"
        sizes = [1, 7, 32 * 1024 - 1, 32 * 1024 + 1, 100000]
        pieces, pos, i = [], 0, 0
        while pos < len(big):
            pieces.append(big[pos:pos + sizes[i % len(sizes)]])
            pos += sizes[i % len(sizes)]
            i += 1
        # (name, chunked body as sent, the bytes it carries)
        cases = [
            ("one chunk", b"b\r\nhello world\r\n0\r\n\r\n", b"hello world"),
            ("one-byte chunks", b"".join(b"1\r\n%c\r\n" % c for c in b"x" * 300) + b"0\r\n\r\n", b"x" * 300),
            ("extensions, upper-case hex, leading zeros",
             b"000A;name=value;flag\r\n0123456789\r\nF ; ext=\"q\"\r\nabcdefghijklmno\r\n0;end\r\n\r\n",
             b"0123456789abcdefghijklmno"),
            ("trailer fields", b"4\r\ndata\r\n0\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n", b"data"),
            ("framing-like bytes in the data", b"%x\r\n%s\r\n0\r\n\r\n" % (len(tricky), tricky), tricky),
            ("1 MiB in odd chunks", b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n", big),
            ("empty body", b"0\r\n\r\n", b""),
        ]
        for name, body, data in cases:
            with self.subTest(name):
                before = len(web.requests)
                c = self.client()
                c.send(head("POST", web.url("/upload"), [host, ("Transfer-Encoding", "chunked")]) + body)
                resp = c.read_response()
                self.assertEqual((resp.code, resp.body), (200, b"uploaded"))
                req = web.requests[before]
                self.assertEqual(len(req.body), len(data))
                self.assertTrue(req.body == data, "the body differs")
                # The body ended exactly where its framing said: the next
                # request on the connection is read as one.
                c.request("GET", web.url("/next"))
                self.assertEqual(c.read_response().body, b"next")
                self.assertEqual([r.target for r in web.requests[before:]], ["/upload", "/next"])

    def test_a_slow_client_holds_up_only_itself(self):
        data = head("GET", self.web.url("/ok"), [("Host", f"127.0.0.1:{self.web.port}"), ("X-Slow", "yes")])
        slow = self.client()
        started = threading.Event()

        def trickle():
            # One byte every 50 ms: the head takes a few seconds.
            for i in range(len(data)):
                slow.send(data[i:i + 1])
                if i == 10:
                    started.set()
                time.sleep(0.05)

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        self.assertTrue(started.wait(10 * TIME_SCALE))
        for _ in range(5):
            self.assertServes()
        t.join(60 * TIME_SCALE)
        # The slow request itself is served once its head is complete.
        resp = slow.read_response()
        self.assertEqual((resp.code, resp.body), (200, b"ok"))

    def test_a_client_that_never_reads_holds_up_only_itself(self):
        web = self.new_origin({"/big": streamed(256 * MIB)})
        mark = self.stack.mark()
        stalled = socket.socket()
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        stalled.settimeout(30 * TIME_SCALE)
        stalled.connect(("127.0.0.1", self.stack.port))
        stalled.sendall(head("GET", web.url("/big"), [("Host", f"127.0.0.1:{web.port}")]))
        # The response is under way and its bytes pile up: the stalled
        # client's receive buffer fills, and quoll's writes to it wait.
        self.assertEqual(stalled.recv(12), b"HTTP/1.1 200")
        queued = lambda: struct.unpack("i", fcntl.ioctl(stalled, termios.FIONREAD, b"\0" * 4))[0]
        self.assertTrue(wait_until(lambda: queued() >= 32 * 1024, 30), queued())
        for _ in range(5):
            self.assertServes()
        # A reset from the stalled client ends its copy, and quoll serves on.
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        stalled.close()
        self.wait_line(f"^{LOG_DATE} ERROR copy body reason=", mark, timeout=30)
        self.assertServes()

    def test_thousands_of_connections_dropped_without_a_request(self):
        pid = self.stack.quoll.proc.pid
        baseline = open_fds(pid)
        mark = self.stack.mark()
        for batch in range(25):
            socks = [socket.create_connection(("127.0.0.1", self.stack.port), timeout=30 * TIME_SCALE)
                     for _ in range(200)]
            for i, s in enumerate(socks):
                if i % 2:
                    # Half of them end with a reset instead of a FIN.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
        with self.subTest("descriptors"):
            linux_only_part(self, DESCRIPTORS)
            self.assertTrue(wait_until(lambda: open_fds(pid) <= baseline, 60),
                            f"quoll holds {open_fds(pid)} descriptors, {baseline} before")
        self.assertEqual(self.lines_matching(r" DEBUG serve ", mark), [])
        # A client gone before it was accepted is no shortage to wait out:
        # no pause, no "Accept error" line for each.
        self.assertEqual(self.lines_matching(r"Accept error", mark), [])
        self.assertServes()

    def test_garbage_gets_an_error_or_a_close(self):
        target = self.web.url("/ok")
        cases = [
            ("random bytes", random.Random(5).randbytes(4096)),
            ("NUL bytes", b"\x00" * 1024),
            ("TLS ClientHello", client_hello()),
            ("SSH banner", b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"),
            ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
            ("a response", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
            ("NUL in the request line", head("GET", target + "\x00", [("Host", "x")])),
            ("control bytes in the target", head("GET", target + "\x01\x7f", [("Host", "x")])),
            ("high bytes in the method", b"G\xe9T " + target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("no method", b" " + target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("version garbage", head("GET", target, [("Host", "x")], version="HTTP/1.1\x00")),
            ("field without a colon", head("GET", target, [("Host", "x")])[:-2] + b"NoColon\r\n\r\n"),
            ("field name with a NUL", head("GET", target, [("Host", "x"), ("X-\x00", "v")])),
            ("field value with a NUL", head("GET", target, [("Host", "x"), ("X-Nul", "a\x00b")])),
            ("only line ends", b"\r\n" * 5000),
        ]
        for name, data in cases:
            with self.subTest(name):
                mark = self.stack.mark()
                sock = self.raw()
                sock.sendall(data)
                sock.shutdown(socket.SHUT_WR)
                reply = bytearray()
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    reply += piece
                if reply:
                    self.assertRegex(bytes(reply[:13]), rb"^HTTP/1\.1 [45]\d\d ", bytes(reply[:300]))
                self.assertEqual(self.lines_matching(r" DEBUG (serve|dial) |handler failed", mark), [])
                self.assertServes()


if __name__ == "__main__":
    unittest.main()
