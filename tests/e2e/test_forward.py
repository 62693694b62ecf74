"""Plain forwarding through quoll: absolute-URL requests from curl and raw
sockets reach real local origins over forwarded channels of a real sshd, and
the responses come back as the client expects them."""

import concurrent.futures
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from origins import (TcpServer, broken_chunked, broken_length, chunked, close_delimited, echo, fixed, gzipped,
                     head_then_silence, head_then_wait, pattern, raw_then_close)
from support import (DURATION, ERROR_REPLY_TYPE, LOG_DATE, TUNNEL_REPLY, ProxyTestCase, RawClient, free_port, lv,
                     wait_until)

USER_AGENT = r"quoll/\S+"


def held(reached, release, body):
    """Answers only once release is set (bounded), after setting reached."""

    def handler(req, sock):
        reached.set()
        release.wait(30)
        return fixed(body)(req, sock)

    return handler


def curl(stack, *args, timeout=60):
    return subprocess.run(["curl", "-sS", "--max-time", "30", "-x", stack.proxy, *args],
                          capture_output=True, timeout=timeout)


class Forwarding(ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.body = pattern(3000, seed=3)
        cls.text = b"quoll forwards plain requests\n" * 200
        cls.web = cls.origin({
            "/": fixed(b"root"),
            "/fixed": fixed(cls.body),
            "/chunked": chunked([cls.body[:1000], cls.body[1000:]]),
            "/close-delimited": close_delimited(cls.body),
            "/gzip": gzipped(cls.text),
            "/cookies": fixed(b"", headers=[("Set-Cookie", "a=1; Path=/"), ("X-Multi", "one"),
                                             ("Set-Cookie", "b=2"), ("x-lower-case", "v"),
                                             ("X-Multi", "two"), ("Set-Cookie", "c=3")]),
            "/broken-length": broken_length(100000, 1000),
            "/broken-chunked": broken_chunked([b"x" * 700, b"y" * 300]),
        })

    def test_client_headers_never_reach_the_origin(self):
        host = f"127.0.0.1:{self.web.port}"
        leaky = [("Host", "evil.example:1"), ("Cookie", "session=secret"), ("Authorization", "Basic Zm9vOmJhcg=="),
                 ("Proxy-Authorization", "Basic cHJveHk6cHc="), ("User-Agent", "evil/1.0"), ("X-Custom", "private"),
                 ("Accept-Encoding", "br"), ("Range", "bytes=0-3"), ("Referer", "http://evil.example/"),
                 ("Accept", "text/html"), ("Via", "1.1 other"), ("X-Forwarded-For", "10.0.0.1")]
        json = b'{"name": "quoll"}'
        # (name, method, target path as the client writes it, extra client headers, raw body,
        #  request line path at the origin, headers the origin sees besides Host and User-Agent, body,
        #  client protocol version)
        cases = [
            ("get", "GET", "/strip/get?a=1&b=two", [], b"", "/strip/get?a=1&b=two",
             [("accept-encoding", "gzip")], b""),
            ("post with length", "POST", "/strip/post", [("Content-Type", "application/json"),
                                                         ("Content-Length", str(len(json)))], json,
             "/strip/post", [("accept-encoding", "gzip"), ("content-length", str(len(json)))], json),
            ("post chunked", "POST", "/strip/chunked", [("Content-Type", "text/plain"),
                                                        ("Transfer-Encoding", "chunked")],
             b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "/strip/chunked",
             [("accept-encoding", "gzip"), ("transfer-encoding", "chunked")], b"hello world"),
            ("head", "HEAD", "/strip/head", [], b"", "/strip/head", [], b""),
            ("client asks to close", "GET", "/strip/close", [("Connection", "close")], b"", "/strip/close",
             [("accept-encoding", "gzip"), ("connection", "close")], b""),
            ("empty path", "GET", "", [], b"", "/", [("accept-encoding", "gzip")], b""),
            # Without keep-alive an HTTP/1.0 client asks to close.
            ("http/1.0 client", "GET", "/strip/http10", [], b"", "/strip/http10",
             [("accept-encoding", "gzip"), ("connection", "close")], b"", "HTTP/1.0"),
        ]
        for name, method, path, extra, raw_body, origin_path, origin_extra, origin_body, *version in cases:
            with self.subTest(name):
                if path:
                    self.web.route(path, fixed(b"ok:" + name.encode()))
                before = len(self.web.requests)
                c = self.client()
                c.request(method, f"http://{host}{path}", leaky + extra, raw_body, *version)
                resp = c.read_response(method)
                self.assertEqual(resp.code, 200)
                reqs = self.web.requests[before:]
                self.assertEqual(len(reqs), 1)
                req = reqs[0]
                self.assertTrue(req.raw.startswith(f"{method} {origin_path} HTTP/1.1\r\n".encode()), req.raw)
                seen = req.header_set()
                agents = [v for k, v in seen if k == "user-agent"]
                self.assertEqual(len(agents), 1, req.raw)
                self.assertRegex(agents[0], "^" + USER_AGENT + "$")
                want = sorted([("host", host)] + origin_extra)
                self.assertEqual([kv for kv in seen if kv[0] != "user-agent"], want, req.raw)
                self.assertEqual(req.body, origin_body)
                self.assertNotIn(b"secret", req.raw)

    def test_curl_headers_and_log_lines(self):
        # A fresh origin per case, so the dial line of each case is its own.
        cases = [
            ("HTTP/1.1", [], fixed(b"a" * 1500), b"a" * 1500, "1KB"),
            ("HTTP/1.0", ["--http1.0"], chunked([b"b" * 700, b"c" * 700]), b"b" * 700 + b"c" * 700, "1KB"),
        ]
        for proto, args, route, want_body, size in cases:
            with self.subTest(proto):
                web = self.new_origin({"/fmt?q=1": route})
                url = web.url("/fmt?q=1")
                mark = self.stack.mark()
                r = curl(self.stack, *args, "-A", "curl-agent/9", "-H", "Cookie: c=secret",
                         "-H", "X-Custom: secret", "-u", "user:secret", url)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, want_body)
                req = web.requests[0]
                self.assertEqual(sorted(k.lower() for k, _ in req.headers), ["accept-encoding", "host", "user-agent"])
                self.assertNotIn(b"secret", req.raw)
                resp_rx = (f"^{LOG_DATE} DEBUG response url={lv(url)} status=\"200 OK\" "
                           f"duration={DURATION} size={size}$")
                self.wait_line(resp_rx, mark)
                expected = [
                    f"^{LOG_DATE} DEBUG serve proto={proto} method=GET url={lv(url)}$",
                    f"^{LOG_DATE} WARN clear request uri and headers url={lv(url)}$",
                    f"^{LOG_DATE} DEBUG dial network=tcp address=127.0.0.1:{web.port}$",
                    resp_rx,
                ]
                lines = self.stack.lines_since(mark)
                found = []
                for rx in expected:
                    hits = [i for i, l in enumerate(lines) if re.search(rx, l)]
                    self.assertEqual(len(hits), 1, f"{rx}\n" + "\n".join(lines))
                    found.append(hits[0])
                self.assertEqual(found, sorted(found), "\n".join(lines))

    def test_password_in_url_is_masked_in_the_log(self):
        self.web.route("/masked", fixed(b"m"))
        mark = self.stack.mark()
        c = self.client()
        c.request("GET", f"http://user:hunter2@127.0.0.1:{self.web.port}/masked")
        self.assertEqual(c.read_response().code, 200)
        masked = lv(f"http://user:xxxxx@127.0.0.1:{self.web.port}/masked")
        self.wait_line(f"DEBUG response url={masked} ", mark)
        self.wait_line(f"DEBUG serve proto=HTTP/1.1 method=GET url={masked}$", mark)
        self.assertEqual(self.lines_matching("hunter2", mark), [])

    def test_head_relays_headers_without_body(self):
        mark = self.stack.mark()
        c = self.client()
        url = self.web.url("/fixed")
        c.request("HEAD", url)
        resp = c.read_response("HEAD")
        self.assertEqual(resp.code, 200)
        self.assertEqual(resp.value("Content-Length"), "3000")
        self.assertIsNotNone(resp.value("Date"))
        # The next response on the same connection starts right away: no body bytes were sent.
        c.request("GET", self.web.url("/"))
        self.assertEqual(c.read_response().body, b"root")
        self.wait_line(f"^{LOG_DATE} DEBUG response url={lv(url)} status=\"200 OK\" "
                       f"duration={DURATION} size=0B$", mark)
        head_reqs = [r for r in self.web.requests if r.method == "HEAD"]
        self.assertEqual(head_reqs[-1].values("Accept-Encoding"), [])

    def test_framings_reach_the_client_intact(self):
        # (path, client version, body, framing the client sees)
        cases = [
            ("/fixed", "HTTP/1.1", self.body, "length"),
            ("/chunked", "HTTP/1.1", self.body, "chunked"),
            ("/chunked", "HTTP/1.0", self.body, "close"),
            ("/close-delimited", "HTTP/1.1", self.body, "chunked"),
            ("/gzip", "HTTP/1.1", self.text, "chunked"),
        ]
        for path, version, body, framing in cases:
            with self.subTest(path=path, version=version):
                c = self.client()
                c.request("GET", self.web.url(path), version=version)
                resp = c.read_response()
                self.assertEqual(resp.code, 200)
                self.assertTrue(resp.complete)
                self.assertEqual(resp.body, body)
                self.assertEqual(resp.value("Content-Encoding"), None)
                te, cl = resp.value("Transfer-Encoding"), resp.value("Content-Length")
                if framing == "length":
                    self.assertEqual((te, cl), (None, str(len(body))))
                elif framing == "chunked":
                    self.assertEqual((te, cl), ("chunked", None))
                else:
                    self.assertEqual((te, cl), (None, None))
                    self.assertTrue(c.eof)

    def test_gzip_is_undone_and_size_counts_decoded_bytes(self):
        mark = self.stack.mark()
        r = curl(self.stack, "-D", "-", "-o", os.devnull, self.web.url("/gzip"))
        self.assertEqual(r.returncode, 0, r.stderr)
        head = r.stdout.decode("latin-1").lower()
        self.assertNotIn("content-encoding", head)
        self.assertIn("transfer-encoding: chunked", head)
        self.assertEqual(len(self.text), 6000)
        self.wait_line(f"DEBUG response url={lv(self.web.url('/gzip'))} status=\"200 OK\" "
                       f"duration={DURATION} size=5KB$", mark)
        self.assertIn(("accept-encoding", "gzip"), self.web.requests[-1].header_set())

    def test_repeated_headers_keep_their_order(self):
        c = self.client()
        c.request("GET", self.web.url("/cookies"))
        resp = c.read_response()
        self.assertEqual(resp.values("Set-Cookie"), ["a=1; Path=/", "b=2", "c=3"])
        self.assertEqual(resp.values("X-Multi"), ["one", "two"])
        self.assertIn(("X-Lower-Case", "v"), resp.headers)

    def test_status_line_uses_the_standard_phrase(self):
        # (origin status, client status line)
        cases = [
            ("299 Fine Thanks", "HTTP/1.1 299 status code 299"),
            ("200 Very Good", "HTTP/1.1 200 OK"),
            ("404 Gone Fishing", "HTTP/1.1 404 Not Found"),
            ("201 Created", "HTTP/1.1 201 Created"),
        ]
        for origin_status, client_line in cases:
            with self.subTest(origin_status):
                path = "/status/" + origin_status.split()[0]
                self.web.route(path, fixed(b"s", status=origin_status))
                mark = self.stack.mark()
                c = self.client()
                c.request("GET", self.web.url(path))
                resp = c.read_response()
                self.assertEqual(resp.status_line, client_line)
                self.assertEqual(resp.body, b"s")
                self.wait_line(f"^{LOG_DATE} DEBUG response url={lv(self.web.url(path))} "
                               f"status={lv(origin_status)} duration={DURATION} size=1B$", mark)

    def test_unsupported_scheme(self):
        mark = self.stack.mark()
        c = self.client()
        c.request("GET", f"ftp://127.0.0.1:{self.web.port}/file.txt")
        text = 'unsupported protocol scheme "ftp"'
        self.assertErrorReply(c.read_response(), 500, text)
        self.wait_line(f"^{LOG_DATE} ERROR round-trip reason={lv(text)}$", mark)
        self.assertEqual(self.lines_matching(r" DEBUG dial ", mark), [])
        # The connection stays usable.
        c.request("GET", self.web.url("/"))
        self.assertEqual(c.read_response().body, b"root")

    def test_non_absolute_targets_are_refused_without_a_dial(self):
        for method, target in [("GET", "/plain/path?x=1"), ("OPTIONS", "*"), ("POST", "/form")]:
            with self.subTest(target=target):
                before = len(self.web.requests)
                mark = self.stack.mark()
                c = self.client()
                c.request(method, target, [("Host", f"127.0.0.1:{self.web.port}"), ("Content-Length", "0")])
                self.assertErrorReply(c.read_response(method), 400, "not a full URL path")
                self.wait_line(f"^{LOG_DATE} ERROR not a full URL path url={lv(target)}$", mark)
                self.assertEqual(self.lines_matching(r" DEBUG dial ", mark), [])
                self.assertEqual(len(self.web.requests), before)

    def test_lower_case_connect_is_no_tunnel(self):
        self.web.route("/lower", fixed(b"forwarded"))
        # With an absolute URL it is a plain request with an odd method.
        c = self.client()
        c.request("connect", self.web.url("/lower"))
        resp = c.read_response()
        self.assertEqual((resp.code, resp.body), (200, b"forwarded"))
        self.assertTrue(self.web.requests[-1].raw.startswith(b"connect /lower HTTP/1.1\r\n"))
        # With an authority target it is refused, and nothing is dialled.
        mark = self.stack.mark()
        c = self.client()
        c.request("connect", f"127.0.0.1:{self.web.port}", [("Host", f"127.0.0.1:{self.web.port}")])
        resp = c.read_response()
        self.assertEqual(resp.code, 400)
        self.assertNotEqual(resp.raw_head, "HTTP/1.1 200 OK\r\n\r\n")
        self.assertEqual(self.lines_matching(r" DEBUG dial ", mark), [])

    def test_closed_origin_port(self):
        port = free_port()
        mark = self.stack.mark()
        c = self.client()
        c.request("GET", f"http://127.0.0.1:{port}/")
        resp = c.read_response()
        self.assertEqual(resp.code, 500)
        self.assertEqual(resp.value("Content-Type"), ERROR_REPLY_TYPE)
        text = resp.body.decode()
        self.assertRegex(text, r"^ssh: rejected: connect failed \(.+\)\n$")
        self.wait_line(f"^{LOG_DATE} ERROR round-trip reason={lv(text[:-1])}$", mark)
        self.wait_line(f"^{LOG_DATE} DEBUG dial network=tcp address=127.0.0.1:{port}$", mark)

    def test_body_that_breaks_off_leaves_the_response_incomplete(self):
        # (path, the bytes the origin sent of the body)
        cases = [("/broken-length", b"x" * 1000), ("/broken-chunked", b"x" * 700 + b"y" * 300)]
        for path, sent in cases:
            with self.subTest(path):
                url = self.web.url(path)
                mark = self.stack.mark()
                c = self.client()
                c.request("GET", url)
                resp = c.read_response()
                self.assertEqual(resp.code, 200)
                self.assertFalse(resp.complete, resp.body)
                self.assertTrue(sent.startswith(resp.body), resp.body[-200:])
                self.wait_line(f"^{LOG_DATE} ERROR copy body reason=", mark)
                self.assertEqual(self.lines_matching(f"DEBUG response url={lv(url)} ", mark), [])
                with tempfile.TemporaryDirectory() as d:
                    out = os.path.join(d, "body")
                    r = curl(self.stack, "-o", out, url)
                    self.assertEqual(r.returncode, 18, r.stderr)
                    with open(out, "rb") as f:
                        self.assertTrue(sent.startswith(f.read()))

    def test_what_the_origin_sent_reaches_the_client_while_it_is_silent(self):
        stream = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        # (case, what the origin sends before its silence, what the client must have by then,
        #  what the origin sends once released, the whole body)
        cases = [
            ("event stream, before its first event", stream, b"\r\n\r\n", b"d\r\ndata: hello\n\n\r\n0\r\n\r\n",
             b"data: hello\n\n"),
            ("event stream, after its first event", stream + b"d\r\ndata: hello\n\n\r\n", b"data: hello\n\n",
             b"0\r\n\r\n", b"data: hello\n\n"),
            ("slow first byte", b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n",
             b"\r\n\r\n", b"hello", b"hello"),
            ("long poll delimited by close", b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", b"\r\n\r\n",
             b"hello", b"hello"),
        ]
        for name, first, seen, rest, body in cases:
            with self.subTest(name):
                release = threading.Event()
                self.addCleanup(release.set)
                web = self.new_origin({"/wait": head_then_wait(first, release, rest)})
                url = web.url("/wait")
                mark = self.stack.mark()
                c = self.client()
                c.request("GET", url)
                # The origin stays silent for up to a minute; what it sent must not wait for more.
                c.sock.settimeout(3)
                try:
                    while seen not in c.buf:
                        data = c.sock.recv(65536)
                        self.assertTrue(data, "connection ended early")
                        c.buf += data
                except socket.timeout:
                    self.fail(f"only {bytes(c.buf)!r} while the origin was silent")
                self.assertTrue(c.buf.startswith(b"HTTP/1.1 200 OK\r\n"), c.buf)
                release.set()
                c.sock.settimeout(30)
                resp = c.read_response()
                self.assertEqual((resp.body, resp.complete), (body, True))
                self.wait_line(f"^{LOG_DATE} DEBUG response url={lv(url)} status=\"200 OK\" ", mark)

    def test_client_leaving_during_a_silent_body_ends_the_upstream_connection(self):
        record = {}
        web = self.new_origin({"/silent": head_then_silence(
            b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n", record)})
        mark = self.stack.mark()
        c = RawClient(self.stack.port)
        c.request("GET", web.url("/silent"))
        while b"\r\n\r\n" not in c.buf:
            data = c.sock.recv(65536)
            self.assertTrue(data, "connection ended before the head")
            c.buf += data
        c.close()
        # The page is gone: the origin's connection goes with it, though the origin never sends again.
        self.assertTrue(wait_until(lambda: record.get("ended"), timeout=10), "the upstream connection stays open")
        self.wait_line(f"^{LOG_DATE} ERROR copy body reason={lv('context canceled')}$", mark)

    def test_body_that_breaks_before_its_first_byte_still_sends_the_head(self):
        head = b"HTTP/1.1 203 Non-Authoritative Information\r\nX-Origin: kept\r\nContent-Type: text/plain\r\n"
        # (case, all the origin sends before it closes, the framing the client sees)
        cases = [
            ("declared length, then the end", head + b"Content-Length: 100\r\n\r\n", ("Content-Length", "100")),
            ("chunked, then the end", head + b"Transfer-Encoding: chunked\r\n\r\n", ("Transfer-Encoding", "chunked")),
            ("chunked, then a malformed chunk", head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n",
             ("Transfer-Encoding", "chunked")),
        ]
        for name, sent, (field, value) in cases:
            with self.subTest(name):
                web = self.new_origin({"/cut": raw_then_close(sent)})
                url = web.url("/cut")
                mark = self.stack.mark()
                c = self.client()
                c.request("GET", url)
                resp = c.read_response()
                self.assertEqual((resp.code, resp.value("X-Origin"), resp.value(field)), (203, "kept", value))
                self.assertEqual((resp.body, resp.complete), (b"", False))
                self.wait_line(f"^{LOG_DATE} ERROR copy body reason=", mark)
                self.assertEqual(self.lines_matching(f"DEBUG response url={lv(url)} ", mark), [])

    def test_cut_body_ended_by_close_ends_with_a_reset(self):
        # An HTTP/1.0 client and a body of unknown length: only the end of the
        # connection marks the end of the body, so a cut must not look like it.
        self.web.route("/head-only", raw_then_close(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                                    b"Transfer-Encoding: chunked\r\n\r\n"))
        # (path, the body bytes the origin sent before its end)
        cases = [("/broken-chunked", b"x" * 700 + b"y" * 300), ("/head-only", b"")]
        for path, sent in cases:
            with self.subTest(path):
                url = self.web.url(path)
                sock = socket.create_connection(("127.0.0.1", self.stack.port), timeout=30)
                self.addCleanup(sock.close)
                sock.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
                got = bytearray()
                reset = False
                try:
                    while data := sock.recv(65536):
                        got += data
                except ConnectionResetError:
                    reset = True
                self.assertTrue(reset, "the connection ended in order: the cut body passes for whole")
                head, _, body = bytes(got).partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
                self.assertNotIn(b"content-length", head.lower())
                self.assertTrue(sent.startswith(body), body[-100:])
                r = curl(self.stack, "--http1.0", "-o", os.devnull, url)
                self.assertEqual(r.returncode, 56, r.stderr)

    def test_sequential_requests_share_one_channel(self):
        web = self.new_origin({"/a": fixed(b"A" * 100), "/b": chunked([b"B" * 50, b"b" * 50]),
                               "/c": gzipped(b"C" * 5000)})
        mark = self.stack.mark()
        c = self.client()
        for path, want in [("/a", b"A" * 100), ("/b", b"B" * 50 + b"b" * 50), ("/c", b"C" * 5000)]:
            c.request("GET", web.url(path))
            self.assertEqual(c.read_response().body, want)
        # Another client connection reuses the pooled upstream connection too.
        c2 = self.client()
        c2.request("GET", web.url("/a"))
        self.assertEqual(c2.read_response().body, b"A" * 100)
        self.assertEqual(len(self.lines_matching(f" DEBUG dial network=tcp address=127.0.0.1:{web.port}$", mark)), 1)
        self.assertEqual([len(conn.requests) for conn in web.connections], [4])

    def test_origin_closing_an_idle_connection_does_not_fail_the_next_request(self):
        for mode in [{"close_after_response": True}, {"idle_close": 0.3}]:
            with self.subTest(**mode):
                web = self.new_origin({"/one": fixed(b"1" * 10), "/two": chunked([b"2" * 10]),
                                       "/three": fixed(b"3" * 10)}, **mode)
                c = self.client()
                for path, want in [("/one", b"1" * 10), ("/two", b"2" * 10), ("/three", b"3" * 10)]:
                    c.request("GET", web.url(path))
                    resp = c.read_response()
                    self.assertEqual((resp.code, resp.body), (200, want))
                    time.sleep(1.0)
                self.assertGreaterEqual(web.connection_count(), 2)

    def test_client_leaving_during_the_round_trip_cancels_it(self):
        reached, release = threading.Event(), threading.Event()
        self.addCleanup(release.set)
        web = self.new_origin({"/slow": held(reached, release, b"late")})
        url = web.url("/slow")
        mark = self.stack.mark()
        c = RawClient(self.stack.port)
        c.request("GET", url)
        self.assertTrue(reached.wait(20))
        c.close()
        self.wait_line(f"^{LOG_DATE} ERROR round-trip reason={lv('context canceled')}$", mark)
        release.set()
        # The upstream connection was given up, not answered or pooled.
        c2 = self.client()
        c2.request("GET", url)
        self.assertEqual(c2.read_response().body, b"late")
        self.assertEqual(web.connection_count(), 2)
        self.wait_line(f" DEBUG response url={lv(url)} ", mark)
        self.assertEqual(len(self.lines_matching(f" DEBUG response url={lv(url)} ", mark)), 1)

    def test_pipelined_request_does_not_cancel_the_one_before(self):
        reached, release = threading.Event(), threading.Event()
        self.addCleanup(release.set)
        web = self.new_origin({"/slow": held(reached, release, b"first"), "/next": fixed(b"second")})
        mark = self.stack.mark()
        c = self.client()
        c.send(f"GET {web.url('/slow')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertTrue(reached.wait(20))
        c.send(f"GET {web.url('/next')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        time.sleep(0.5)
        release.set()
        self.assertEqual([c.read_response().body, c.read_response().body], [b"first", b"second"])
        self.assertEqual(self.lines_matching(" ERROR round-trip ", mark), [])

    def test_requests_sent_while_one_is_served_are_answered_in_order(self):
        # The proxy reads a client's next bytes while it serves a request;
        # what arrives then (more than one read's worth, or a head broken
        # across sends) must come out as the same requests, in order.
        pad = "p" * 6000
        cases = [
            ("five heads of 6 KB in one send", [b"".join(
                f"GET {{url}}/n{i} HTTP/1.1\r\nHost: x\r\nX-Pad: {pad}\r\n\r\n".encode() for i in range(5))], 5),
            ("a head broken across two sends", [b"GET {url}/n0 HTTP/1.1\r\nHost: x\r\nX-Pa",
                                                 b"d: 1\r\n\r\nGET {url}/n1 HTTP/1.1\r\nHost: x\r\n\r\n"], 2),
        ]
        for name, sends, count in cases:
            with self.subTest(name):
                reached, release = threading.Event(), threading.Event()
                self.addCleanup(release.set)
                routes = {"/slow": held(reached, release, b"first")}
                routes.update({f"/n{i}": fixed(f"next {i}".encode()) for i in range(count)})
                web = self.new_origin(routes)
                mark = self.stack.mark()
                c = self.client()
                c.send(f"GET {web.url('/slow')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertTrue(reached.wait(20))
                for data in sends:
                    c.send(data.replace(b"{url}", web.url("").encode()))
                    time.sleep(0.3)
                release.set()
                bodies = [c.read_response().body for _ in range(count + 1)]
                self.assertEqual(bodies, [b"first"] + [f"next {i}".encode() for i in range(count)])
                self.assertEqual(self.lines_matching(" ERROR round-trip ", mark), [])

    def test_tunnel_asked_for_behind_pipelined_requests_gets_every_byte(self):
        # A request served while a CONNECT waits behind it in the proxy's
        # buffer has a read of the client's next bytes running: bytes sent
        # for the tunnel meanwhile must reach the tunnel.
        target = TcpServer(echo)
        self.addCleanup(target.stop)
        (r1, go1), (r2, go2) = (threading.Event(), threading.Event()), (threading.Event(), threading.Event())
        self.addCleanup(go1.set)
        self.addCleanup(go2.set)
        web = self.new_origin({"/one": held(r1, go1, b"first"), "/two": held(r2, go2, b"second")})
        c = self.client()
        c.send(f"GET {web.url('/one')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertTrue(r1.wait(20))
        c.send(f"GET {web.url('/two')} HTTP/1.1\r\nHost: x\r\n\r\n"
               f"CONNECT 127.0.0.1:{target.port} HTTP/1.1\r\nHost: 127.0.0.1:{target.port}\r\n\r\n".encode())
        time.sleep(0.3)
        go1.set()
        self.assertEqual(c.read_response().body, b"first")
        self.assertTrue(r2.wait(20))
        c.send(b"sent early")
        time.sleep(0.3)
        go2.set()
        self.assertEqual(c.read_response().body, b"second")
        self.assertEqual(c.read_exact(len(TUNNEL_REPLY)), TUNNEL_REPLY)
        c.send(b", then more")
        self.assertEqual(c.read_exact(21), b"sent early, then more")

    def test_https_origin(self):
        good = self.origin(tls=self.ca.server_context("localhost", ["IP:127.0.0.1", "DNS:localhost"]),
                           routes={"/secure?x=1": fixed(b"over tls")})
        wrong = self.origin(tls=self.ca.server_context("wrong.example", ["DNS:wrong.example"]),
                            routes={"/secure?x=1": fixed(b"should not arrive")})
        for origin, host, ok in [(good, "127.0.0.1", True), (good, "localhost", True), (wrong, "127.0.0.1", False)]:
            with self.subTest(port=origin.port, host=host):
                before = len(origin.requests)
                mark = self.stack.mark()
                c = self.client()
                c.request("GET", origin.url("/secure?x=1", host=host), [("Cookie", "k=secret")])
                resp = c.read_response()
                if ok:
                    self.assertEqual((resp.code, resp.body), (200, b"over tls"))
                    req = origin.requests[-1]
                    self.assertEqual(sorted(k.lower() for k, _ in req.headers), ["accept-encoding", "host", "user-agent"])
                    self.assertEqual(req.values("Host"), [f"{host}:{origin.port}"])
                else:
                    self.assertEqual(resp.code, 500)
                    self.assertEqual(resp.value("Content-Type"), ERROR_REPLY_TYPE)
                    self.assertTrue(resp.body.endswith(b"\n") and len(resp.body) > 1)
                    self.assertEqual(len(origin.requests), before)
                    self.wait_line(f"^{LOG_DATE} ERROR round-trip reason=", mark)

    def test_concurrent_clients_get_their_own_bytes(self):
        objects = {}
        for i in range(12):
            body = pattern([0, 1, 1000, 65536 + 3, 300000, 4096][i % 6], seed=100 + i)
            route = [fixed, lambda b: chunked([b[:len(b) // 3], b[len(b) // 3:]]), gzipped][i % 3](body)
            objects[f"/obj/{i}"] = (route, body)
        web = self.new_origin({p: r for p, (r, _) in objects.items()})
        paths = sorted(objects)

        def fetch(n):
            with RawClient(self.stack.port) as c:
                for k in range(6):
                    path = paths[(n + k * 5) % len(paths)]
                    c.request("GET", web.url(path))
                    resp = c.read_response()
                    if resp.code != 200 or not resp.complete or resp.body != objects[path][1]:
                        return f"client {n} {path}: {resp.status_line} complete={resp.complete} {len(resp.body)} bytes"
            return None

        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            results = list(pool.map(fetch, range(50), timeout=300))
        self.assertEqual([r for r in results if r], [])
        self.assertEqual(len(web.requests), 300)


class ForwardingRefusedBySshd(ProxyTestCase):
    sshd_options = {"AllowTcpForwarding": "no"}

    def test_refusal_text_reaches_the_client(self):
        web = self.origin({"/": fixed(b"unreachable")})
        prefix = "ssh: rejected: administratively prohibited ("
        mark = self.stack.mark()
        c = self.client()
        c.request("GET", web.url("/"))
        resp = c.read_response()
        self.assertEqual(resp.code, 500)
        self.assertEqual(resp.value("Content-Type"), ERROR_REPLY_TYPE)
        text = resp.body.decode()
        self.assertTrue(text.startswith(prefix) and text.endswith(")\n"), text)
        self.wait_line(f"^{LOG_DATE} ERROR round-trip reason={lv(text[:-1])}$", mark)
        # A tunnel is refused with the same text, and the connection stays an HTTP connection.
        c.request("CONNECT", f"127.0.0.1:{web.port}", [("Host", f"127.0.0.1:{web.port}")])
        self.assertErrorReply(c.read_response(), 500, text[:-1])
        self.wait_line(f"^{LOG_DATE} ERROR dial reason={lv(text[:-1])}$", mark)
        c.request("GET", web.url("/"))
        self.assertEqual(c.read_response().code, 500)
        self.assertEqual(web.connection_count(), 0)


if __name__ == "__main__":
    unittest.main()
