"""CONNECT tunnels through quoll: curl and raw sockets reach local TLS, echo,
sink and source servers over forwarded channels of a real sshd, byte for byte,
with half-closes in both orders and no leaked descriptors."""

import concurrent.futures
import hashlib
import os
import re
import resource
import socket
import struct
import subprocess
import time
import unittest

from origins import TcpServer, echo, fixed, pattern, sink, source, stream_chunks
from support import (DESCRIPTORS, DURATION, LOG_DATE, ProxyStack, ProxyTestCase, RawClient, assert_download,
                     assert_upload, free_port, linux_only, linux_only_part, log_text, lv, open_fds, open_tunnel,
                     read_to_eof, system_message, wait_until)

REPLY = b"HTTP/1.1 200 OK\r\n\r\n"
SIZE = r"(?:-?\d+B|\d+KB|\d+MB)"
# The long stream; QUOLL_E2E_STREAM_MIB changes it (default 1 GiB).
STREAM_BYTES = int(os.environ.get("QUOLL_E2E_STREAM_MIB", "1024")) << 20


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        data = sock.recv(n - len(out))
        if not data:
            break
        out += data
    return bytes(out)


def source_bytes(n):
    """The first n bytes that source() sends."""
    return b"".join(bytes(p) for p in stream_chunks(n))


def size_text(n):
    if n < 1024:
        return f"{n}B"
    if n < 1 << 20:
        return f"{n >> 10}KB"
    return f"{n >> 20}MB"


class Tunnels(ProxyTestCase):
    def server(self, handler):
        """A target for this test alone: its port tells its log lines apart."""
        s = TcpServer(handler)
        self.addCleanup(s.stop)
        return s

    def tunnel(self, port, version="HTTP/1.1", early=b""):
        """A client socket with its tunnel to 127.0.0.1:port open and the reply read."""
        sock = socket.create_connection(("127.0.0.1", self.stack.port), timeout=60)
        self.addCleanup(sock.close)
        host = f"127.0.0.1:{port}"
        sock.sendall(f"CONNECT {host} {version}\r\nHost: {host}\r\nProxy-Connection: keep-alive\r\n\r\n".encode()
                     + early)
        self.assertEqual(recv_exact(sock, len(REPLY)), REPLY)
        return sock

    def close_rx(self, port, up=SIZE, down=SIZE):
        return f"^{LOG_DATE} DEBUG close url=//127.0.0.1:{port} after={DURATION} up={up} down={down}$"

    def close_lines(self, port, mark):
        return self.lines_matching(f" DEBUG close url=//127.0.0.1:{port} ", mark)

    def test_https_through_a_tunnel_with_curl(self):
        tls = self.origin(tls=self.ca.server_context("localhost", ["IP:127.0.0.1", "DNS:localhost"]),
                          routes={"/tls": fixed(b"secret page")})
        proxy = self.stack.proxy
        for host, args in [("127.0.0.1", ["-x", proxy]), ("localhost", ["-x", proxy]),
                           ("127.0.0.1", ["--proxy1.0", proxy.removeprefix("http://")])]:
            with self.subTest(host=host, args=args):
                before = len(tls.requests)
                mark = self.stack.mark()
                r = subprocess.run(["curl", "-sS", "--max-time", "30", "--cacert", self.ca.cert, *args,
                                    "-H", "X-Through: tunnel", tls.url("/tls", host=host)],
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, b"secret page")
                # The origin sees the client's own request: the tunnel does not look inside.
                self.assertEqual(tls.requests[before].values("X-Through"), ["tunnel"])
                proto = "HTTP/1.0" if args[0] == "--proxy1.0" else "HTTP/1.1"
                url = f"//{host}:{tls.port}"
                self.wait_line(f"^{LOG_DATE} DEBUG serve proto={proto} method=CONNECT url={lv(url)}$", mark)
                self.wait_line(f"^{LOG_DATE} DEBUG dial network=tcp address={lv(host)}:{tls.port}$", mark)
                self.wait_line(f"^{LOG_DATE} DEBUG close url={lv(url)} after={DURATION} up={SIZE} down={SIZE}$", mark)

    def test_reply_is_exactly_nineteen_bytes_before_the_target_bytes(self):
        greeting = source_bytes(5000)
        for version in ["HTTP/1.1", "HTTP/1.0"]:
            with self.subTest(version):
                target = self.server(source(len(greeting)))
                mark = self.stack.mark()
                sock = socket.create_connection(("127.0.0.1", self.stack.port), timeout=60)
                self.addCleanup(sock.close)
                sock.sendall(f"CONNECT 127.0.0.1:{target.port} {version}\r\n\r\n".encode())
                self.assertEqual(read_to_eof(sock), REPLY + greeting)
                sock.shutdown(socket.SHUT_WR)
                self.wait_line(self.close_rx(target.port, "0B", "4KB"), mark)

    def test_echo_is_byte_exact(self):
        target = self.server(echo)
        data = pattern(5 << 20, seed=5)
        mark = self.stack.mark()
        sock = self.tunnel(target.port)
        sizes = [1, 2, 7, 32 * 1024, 32 * 1024 + 1, 100000, 1 << 20]
        got = bytearray()
        pos = 0
        i = 0
        # Interleave sends and reads so the echo never stalls on full buffers.
        while pos < len(data):
            n = sizes[i % len(sizes)]
            sock.sendall(data[pos:pos + n])
            pos += n
            i += 1
            while len(got) < pos - (1 << 20):
                piece = sock.recv(65536)
                self.assertTrue(piece, "the echo ended early")
                got += piece
        sock.shutdown(socket.SHUT_WR)
        got += read_to_eof(sock)
        self.assertEqual(len(got), len(data))
        self.assertTrue(got == data, "echoed bytes differ")
        self.wait_line(self.close_rx(target.port, "5MB", "5MB"), mark)

    def test_long_streams_are_checksummed(self):
        mark = self.stack.mark()
        with self.subTest("down"):
            target = self.server(source(STREAM_BYTES))
            assert_download(self, target, self.tunnel(target.port), 60)
            self.wait_line(self.close_rx(target.port, "0B", size_text(STREAM_BYTES)), mark, timeout=60)
        with self.subTest("up"):
            target = self.server(sink)
            answer = assert_upload(self, self.tunnel(target.port), STREAM_BYTES)
            self.wait_line(self.close_rx(target.port, size_text(STREAM_BYTES), size_text(len(answer))), mark,
                           timeout=60)

    def test_client_ends_first(self):
        target = self.server(sink)
        data = pattern(100000, seed=11)
        mark = self.stack.mark()
        sock = self.tunnel(target.port)
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        # The sink answers only after it read the end of stream; the answer still comes back.
        answer = read_to_eof(sock)
        self.assertEqual(answer, f"100000 {hashlib.sha256(data).hexdigest()}\n".encode())
        self.wait_line(self.close_rx(target.port, "97KB", f"{len(answer)}B"), mark)

    def test_target_ends_first(self):
        target = self.server(source(1000))
        mark = self.stack.mark()
        sock = self.tunnel(target.port)
        self.assertEqual(read_to_eof(sock), source_bytes(1000))
        time.sleep(0.5)
        self.assertEqual(self.close_lines(target.port, mark), [])
        # Half-ended: our bytes still reach the target.
        data = pattern(300000, seed=12)
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        self.assertTrue(wait_until(lambda: target.records and target.records[0].get("closed"), 30))
        rec = target.records[0]
        self.assertEqual((rec.get("received"), rec.get("sha256")), (len(data), hashlib.sha256(data).hexdigest()))
        self.wait_line(self.close_rx(target.port, "292KB", "1000B"), mark)

    def test_neither_side_ends_and_the_tunnel_stays(self):
        target = self.server(echo)
        mark = self.stack.mark()
        sock = self.tunnel(target.port)
        sock.sendall(b"ping")
        self.assertEqual(recv_exact(sock, 4), b"ping")
        time.sleep(3)
        self.assertEqual(self.close_lines(target.port, mark), [])
        sock.sendall(b"pong")
        self.assertEqual(recv_exact(sock, 4), b"pong")
        sock.shutdown(socket.SHUT_WR)
        self.assertEqual(read_to_eof(sock), b"")
        self.wait_line(self.close_rx(target.port, "8B", "8B"), mark)

    def test_client_reset_mid_transfer(self):
        target = self.server(source(1 << 30))
        pid = self.stack.quoll.proc.pid
        baseline = open_fds(pid)
        mark = self.stack.mark()
        sock = self.tunnel(target.port)
        self.assertEqual(len(recv_exact(sock, 1 << 20)), 1 << 20)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        line = self.wait_line(f"^{LOG_DATE} ERROR copy data reason=\\S", mark, timeout=30)
        # In the system's words: Windows' text for WSAECONNRESET on Windows.
        reset = system_message(10054, "Connection reset by peer")
        self.assertEqual(line[20:], "ERROR copy data reason=" + log_text(reset))
        self.wait_line(self.close_rx(target.port, "0B"), mark, timeout=30)
        # The target's connection is ended too, and quoll keeps no descriptor of the tunnel.
        self.assertTrue(wait_until(lambda: target.records and target.records[0].get("closed"), 30))
        with self.subTest("descriptors"):
            linux_only_part(self, DESCRIPTORS)
            self.assertTrue(wait_until(lambda: open_fds(pid) <= baseline, 30),
                            f"quoll holds {open_fds(pid)} descriptors, {baseline} before")

    def test_idle_tunnel_counts_zero(self):
        target = self.server(echo)
        mark = self.stack.mark()
        sock = self.tunnel(target.port)
        sock.shutdown(socket.SHUT_WR)
        self.assertEqual(read_to_eof(sock), b"")
        self.wait_line(self.close_rx(target.port, "0B", "0B"), mark)

    def test_bytes_sent_with_the_connect_head_reach_the_target(self):
        for early_size in [11, 20000]:
            with self.subTest(early_size):
                target = self.server(sink)
                early = pattern(early_size, seed=early_size)
                later = b"after the reply"
                mark = self.stack.mark()
                sock = self.tunnel(target.port, early=early)
                sock.sendall(later)
                sock.shutdown(socket.SHUT_WR)
                want = early + later
                answer = read_to_eof(sock)
                self.assertEqual(answer, f"{len(want)} {hashlib.sha256(want).hexdigest()}\n".encode())
                self.wait_line(self.close_rx(target.port, size_text(len(want)), f"{len(answer)}B"), mark)

    def test_dial_errors_leave_the_connection_usable(self):
        target = self.server(echo)
        closed = free_port()
        # (CONNECT target, pattern of the error text)
        cases = [
            ("127.0.0.1", re.escape("address 127.0.0.1: missing port in address")),
            (f"127.0.0.1:{closed}", r"ssh: rejected: connect failed \(.+\)"),
        ]
        for bad, text_rx in cases:
            with self.subTest(bad):
                mark = self.stack.mark()
                c = RawClient(self.stack.port)
                self.addCleanup(c.close)
                c.request("CONNECT", bad, [("Host", bad)])
                resp = c.read_response()
                self.assertEqual(resp.code, 500)
                self.assertEqual(resp.value("Content-Type"), "text/plain; charset=utf-8")
                text = resp.body.decode()
                self.assertRegex(text, f"^{text_rx}\n$")
                self.wait_line(f"^{LOG_DATE} ERROR dial reason={lv(text[:-1])}$", mark)
                self.assertEqual(self.lines_matching(r" DEBUG close ", mark), [])
                # Still an HTTP connection: a tunnel opens on it next.
                good = f"127.0.0.1:{target.port}"
                c.request("CONNECT", good, [("Host", good)])
                self.assertEqual(c.read_exact(len(REPLY)), REPLY)
                c.send(b"still here")
                self.assertEqual(c.read_exact(10), b"still here")

    def test_many_concurrent_tunnels_and_no_leaked_descriptors(self):
        target = self.server(echo)
        pid = self.stack.quoll.proc.pid
        baseline = open_fds(pid)
        mark = self.stack.mark()

        def run(n):
            data = pattern(64 * 1024 + n, seed=1000 + n)
            with socket.create_connection(("127.0.0.1", self.stack.port), timeout=120) as sock:
                sock.sendall(f"CONNECT 127.0.0.1:{target.port} HTTP/1.1\r\n\r\n".encode())
                if recv_exact(sock, len(REPLY)) != REPLY:
                    return f"tunnel {n}: bad reply"
                sock.sendall(data)
                sock.shutdown(socket.SHUT_WR)
                got = read_to_eof(sock)
                if got != data:
                    return f"tunnel {n}: {len(got)} of {len(data)} bytes, equal prefix {got == data[:len(got)]}"
            return None

        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            results = list(pool.map(run, range(200), timeout=300))
        self.assertEqual([r for r in results if r], [])
        self.assertTrue(wait_until(lambda: len(self.close_lines(target.port, mark)) == 200, 60),
                        f"{len(self.close_lines(target.port, mark))} close lines")
        with self.subTest("descriptors"):
            linux_only_part(self, DESCRIPTORS)
            left = wait_until(lambda: open_fds(pid) <= baseline, 30)
            self.assertTrue(left, f"quoll holds {open_fds(pid)} descriptors, {baseline} before")


class OpenFileLimit(unittest.TestCase):
    @linux_only("the soft limit on open files (RLIMIT_NOFILE) that quoll raises")
    def test_tunnels_beyond_a_low_inherited_soft_limit(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1024:
            self.skipTest(f"hard limit on open files is {hard}")
        stack = ProxyStack(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
        self.addCleanup(stack.stop)
        target = TcpServer(echo)
        self.addCleanup(target.stop)
        tunnels = []
        self.addCleanup(lambda: [t.close() for t in tunnels])
        # Each tunnel holds one of quoll's descriptors: 150 at once need more
        # than the 64 it was started with.
        for _ in range(150):
            tunnels.append(open_tunnel(stack.port, f"127.0.0.1:{target.port}", timeout=20))
        for i, t in enumerate(tunnels):
            t.sendall(b"%d\n" % i)
        for i, t in enumerate(tunnels):
            self.assertEqual(recv_exact(t, len(b"%d\n" % i)), b"%d\n" % i)


if __name__ == "__main__":
    unittest.main()
