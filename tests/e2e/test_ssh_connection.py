"""The one SSH connection over time: idle keep-alive probes, one slow channel
beside a busy one, and the end of the connection."""

import socket
import subprocess
import time
import unittest

from origins import HttpOrigin, TcpServer, drain, echo, fixed, source
from support import DESCRIPTORS, ProxyStack, RawClient, linux_only_part, open_fds, open_tunnel, wait_until




class KeepAlive(unittest.TestCase):
    def test_idle_connection_survives_server_probes(self):
        # sshd drops a client that leaves two probes in a row unanswered.
        stack = ProxyStack(sshd_options={"ClientAliveInterval": "1", "ClientAliveCountMax": "2"})
        self.addCleanup(stack.stop)
        origin = HttpOrigin({"/": fixed(b"still here")})
        self.addCleanup(origin.stop)
        time.sleep(5)
        r = subprocess.run(["curl", "-sS", "-m", "20", "-x", stack.proxy, origin.url("/")], capture_output=True,
                           timeout=30)
        self.assertEqual(r.stdout, b"still here", r.stderr)


class FlowControl(unittest.TestCase):
    def test_a_stalled_channel_holds_up_only_itself(self):
        stack = ProxyStack()
        self.addCleanup(stack.stop)
        big = TcpServer(source(512 * 1024 * 1024))
        self.addCleanup(big.stop)
        other = TcpServer(source(64 * 1024 * 1024))
        self.addCleanup(other.stop)

        stalled = open_tunnel(stack.port, f"127.0.0.1:{big.port}")
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        time.sleep(1)  # its window and every buffer on the way fill up

        busy = open_tunnel(stack.port, f"127.0.0.1:{other.port}")
        self.addCleanup(busy.close)
        self.assertEqual(drain(busy).count, 64 * 1024 * 1024)

        # The stalled one still delivers once read.
        stalled.settimeout(30)
        self.assertGreater(len(stalled.recv(65536)), 0)


class ConnectionLoss(unittest.TestCase):
    def test_every_request_fails_with_the_ending_error_after_sshd_dies(self):
        stack = ProxyStack()
        self.addCleanup(stack.stop)
        echo_server = TcpServer(echo)
        self.addCleanup(echo_server.stop)
        origin = HttpOrigin({"/": fixed(b"ok")})
        self.addCleanup(origin.stop)
        pid = stack.quoll.proc.pid
        baseline = open_fds(pid)

        tunnel = open_tunnel(stack.port, f"127.0.0.1:{echo_server.port}")
        tunnel.sendall(b"ping")
        self.assertEqual(tunnel.recv(4), b"ping")

        # The whole sshd: the listener and the child that holds our connection.
        stack.sshd.stop()

        # The open tunnel ends: the client reads end of stream.
        tunnel.settimeout(20)
        self.assertEqual(tunnel.recv(100), b"")
        tunnel.close()
        stack.quoll.wait_line(r"DEBUG close url=//127\.0\.0\.1:%d " % echo_server.port)

        # Later requests fail at once with the error that ended the connection.
        for _ in range(2):
            with RawClient(stack.port) as c:
                c.request("GET", origin.url("/"))
                resp = c.read_response()
            self.assertEqual(resp.code, 500)
            self.assertEqual(resp.body, b"EOF\n")
            tunnel_client = socket.create_connection(("127.0.0.1", stack.port), timeout=20)
            tunnel_client.sendall(f"CONNECT 127.0.0.1:{echo_server.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head = tunnel_client.recv(4096)
            tunnel_client.close()
            self.assertTrue(head.startswith(b"HTTP/1.1 500 "), head)
        self.assertIsNone(stack.quoll.proc.poll())
        # Nothing is left open: the SSH socket is gone too.
        with self.subTest("descriptors"):
            linux_only_part(self, DESCRIPTORS)
            self.assertTrue(wait_until(lambda: open_fds(pid) < baseline, timeout=10), open_fds(pid))


if __name__ == "__main__":
    unittest.main()
