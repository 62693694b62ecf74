"""Faults around quoll: origins that reset their connection, a standard
error that cannot take a byte (a full disk, a reader that is gone), and the
end of the process by a signal."""

import os
import signal
import subprocess
import unittest

from origins import HttpOrigin, TcpServer, echo, fixed, reset_after
from support import (LOG_DATE, TIME_SCALE, WINDOWS, Home, ProxyStack, ProxyTestCase, RawClient, Sshd, free_port,
                     linux_only, lv, open_tunnel, program_argv, program_env, wait_listening, wait_until)


class OriginResets(ProxyTestCase):
    def test_origin_reset_mid_response(self):
        status = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        length_head = status + b"Content-Length: 1048576\r\n\r\n"
        chunked_head = status + b"Transfer-Encoding: chunked\r\n\r\n"
        part = b"z" * 100000
        # (name, origin handler, whether a head reaches the client, the body bytes the origin sent)
        cases = [
            ("before the head", reset_after(), False, b""),
            ("inside the head", reset_after(b"HTTP/1.1 200 OK\r\nContent-Le"), False, b""),
            ("inside a body of declared length", reset_after(length_head, part), True, part),
            ("inside a chunked body", reset_after(chunked_head, b"%x\r\n%s\r\n" % (len(part), part) + b"ffff\r\nzz"),
             True, part + b"zz"),
        ]
        for name, handler, has_head, sent in cases:
            with self.subTest(name):
                web = self.new_origin({"/reset": handler, "/ok": fixed(b"ok")})
                url = web.url("/reset")
                mark = self.stack.mark()
                c = self.client()
                c.request("GET", url)
                resp = c.read_response()
                if has_head:
                    self.assertEqual(resp.code, 200)
                    self.assertFalse(resp.complete, "the client cannot tell the body is cut short")
                    self.assertTrue(sent.startswith(resp.body), resp.body[-100:])
                    self.wait_line(f"^{LOG_DATE} ERROR copy body reason=\\S", mark)
                else:
                    self.assertEqual(resp.code, 500)
                    self.wait_line(f"^{LOG_DATE} ERROR round-trip reason=\\S", mark)
                self.assertEqual(self.lines_matching(f" DEBUG response url={lv(url)} ", mark), [])
                # The reset connection is not reused: the next request to the
                # same origin gets a fresh one and is served.
                c2 = self.client()
                c2.request("GET", web.url("/ok"))
                resp = c2.read_response()
                self.assertEqual((resp.code, resp.body), (200, b"ok"))
                self.assertIsNone(self.stack.quoll.proc.poll())


class UnwritableStderr(unittest.TestCase):
    def test_serving_goes_on_when_the_log_cannot_be_written(self):
        home = Home()
        self.addCleanup(home.cleanup)
        sshd = Sshd([home.key + ".pub"])
        self.addCleanup(sshd.cleanup)
        home.trust(sshd)
        web = HttpOrigin({"/": fixed(b"served")})
        self.addCleanup(web.stop)
        target = TcpServer(echo)
        self.addCleanup(target.stop)
        env = program_env(home.path)
        # (name, what stderr is: a full device fails every write with "no
        # space left on device"; a pipe whose reader is gone, a broken pipe)
        cases = [("full disk", "full"), ("reader gone", "closed pipe")]
        for name, kind in cases:
            with self.subTest(name):
                port = free_port()
                full = open("/dev/full", "wb") if kind == "full" else None
                args = ["-d", "-P", str(sshd.port), "-p", str(port), "-U", home.user]
                proc = subprocess.Popen(program_argv(home.path) + args, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=full or subprocess.PIPE)
                if full:
                    full.close()
                self.addCleanup(proc.wait, 10)
                self.addCleanup(proc.kill)
                wait_listening(port, proc, windows_program=WINDOWS)
                if proc.stderr:
                    proc.stderr.close()
                for _ in range(3):
                    with RawClient(port) as c:
                        c.request("GET", web.url("/"))
                        resp = c.read_response()
                        self.assertEqual((resp.code, resp.body), (200, b"served"))
                        # An error reply goes with an ERROR line.
                        c.request("GET", "/not/a/full/url")
                        self.assertEqual(c.read_response().code, 400)
                    with open_tunnel(port, f"127.0.0.1:{target.port}") as tunnel:
                        tunnel.sendall(b"ping")
                        self.assertEqual(tunnel.recv(4), b"ping")
                self.assertIsNone(proc.poll())


class Signals(unittest.TestCase):
    @linux_only("POSIX signals and their default action")
    def test_a_signal_ends_quoll_with_its_default_action(self):
        web = HttpOrigin({"/": fixed(b"ok")})
        self.addCleanup(web.stop)
        target = TcpServer(echo)
        self.addCleanup(target.stop)
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                stack = ProxyStack()
                self.addCleanup(stack.stop)
                with RawClient(stack.port) as c:
                    c.request("GET", web.url("/"))
                    self.assertEqual(c.read_response().body, b"ok")
                # A tunnel and a keep-alive connection are open when the signal comes.
                tunnel = open_tunnel(stack.port, f"127.0.0.1:{target.port}")
                self.addCleanup(tunnel.close)
                idle = RawClient(stack.port)
                self.addCleanup(idle.close)
                idle.request("GET", web.url("/"))
                self.assertEqual(idle.read_response().body, b"ok")
                proc = stack.quoll.proc
                proc.send_signal(sig)
                # No handler: the default action ends the process at once, and
                # its connections with it.
                self.assertEqual(proc.wait(timeout=20 * TIME_SCALE), -sig)
                self.assertEqual(tunnel.recv(100), b"")
                self.assertEqual(idle.read_to_eof(), b"")
                self.assertTrue(wait_until(lambda: target.records and target.records[-1].get("closed"), 20))
                # Under a checker, stop() also reads its report of this end.
                stack.stop()


if __name__ == "__main__":
    unittest.main()
