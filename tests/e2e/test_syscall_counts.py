"""What quoll asks of the kernel for a fixed amount of work, counted with
strace against the real sshd: system calls per keep-alive request and per
mebibyte through a tunnel, under ceilings set from measured figures with a
margin. Counts, never times: a busy machine moves them only a little, and
only up, so the least of three rounds is judged, and a change that adds a
call to every request or every read shows here. The server's own log
counts the window adjustments it receives per mebibyte, so a change of the
credit step shows too."""

import os
import re
import socket
import sys
import unittest

from origins import TcpServer, fixed
from support import ProxyTestCase, linux_only, open_tunnel, wait_until
# support.py has put scripts/ on the import path.
from syscall_counts import SyscallCount

MIB = 1 << 20
REQUESTS = 1000
TUNNEL_MIB = 32
# Each workload runs this many times and the least count is judged: a
# loaded machine can only add calls (smaller reads, more waits), so the
# least is the program's own figure, and a change that adds calls raises it.
ROUNDS = 3

# Measured on the 2-core build machine (strace -c -f attached to quoll):
# a request costs 12 calls (the client's read and the read ahead that finds
# its socket empty, three log lines in debug mode, the request sent on the
# SSH socket, its answer read and the read that finds that socket empty,
# the quick-ACK switch, the response written, and two waits), a mebibyte in
# a tunnel 42 to 43 (32 writes of the 32 KiB copy buffer, a few reads of the
# SSH socket, their waits and the window adjustment sent).
CEILING_PER_REQUEST = 13.5
CEILING_PER_MIB = 50.0
# Quick ACKs are switched on after a send of ours, not after every read:
# in a download, where we send only window adjustments, at most one read in
# each step of credit needs it (measured: 0.34 a read). Every read of data
# comes with a read that finds the socket empty, so once after every read
# would show as 0.5 or more (measured: 0.7).
CEILING_SETSOCKOPT_PER_SSH_READ = 0.42
# The 2 MiB window is credited back in steps of 1 MiB to a server that
# answered a channel open within a few milliseconds (this one, unless the
# machine is so busy that no open of the connection was that quick), else
# in steps of 128 KiB; each step is what the reader took by then: at most a
# 32 KiB read past the step.
ADJUSTS_PER_MIB = {"near": (0.9, 1.0), "far": (6.4, 8.0)}


def blast(total):
    """Sends total bytes as fast as Python can (one block, sent again and
    again: the reads and writes counted should be quoll's pace, not a slow
    origin's), then half-closes."""
    block = bytes(range(256)) * 4096

    def handler(sock, record):
        sent = 0
        while sent < total:
            sock.sendall(block[:total - sent])
            sent += min(len(block), total - sent)
        record["sent"] = sent
        sock.shutdown(socket.SHUT_WR)
        while sock.recv(65536):
            pass
        record["closed"] = True

    return handler


def receive_all(sock):
    count = 0
    while True:
        data = sock.recv(1 << 20)
        if not data:
            return count
        count += len(data)


@linux_only("system calls are counted with strace on the Linux program")
@unittest.skipIf(os.environ.get("QUOLL_SANITIZED") == "1" or os.environ.get("QUOLL_COVERAGE"),
                 "the counts are those of the Release program")
class SyscallCounts(ProxyTestCase):
    # sshd logs each window adjustment it receives at DEBUG2.
    sshd_options = {"LogLevel": "DEBUG2"}

    def fetch_all(self, web, n):
        c = self.client()
        for _ in range(n):
            c.request("GET", web.url("/1k"))
            resp = c.read_response()
            self.assertEqual((resp.code, len(resp.body)), (200, 1024))

    def adjusts_logged(self):
        with open(self.stack.sshd.log, errors="replace") as f:
            return len(re.findall(r"channel \d+: rcvd adjust \d+", f.read()))

    def download(self, target):
        sock = open_tunnel(self.stack.port, f"127.0.0.1:{target.port}")
        try:
            self.assertEqual(receive_all(sock), TUNNEL_MIB * MIB)
            sock.shutdown(socket.SHUT_WR)
            self.assertTrue(wait_until(lambda: target.records and target.records[-1].get("closed"), 60))
        finally:
            sock.close()

    def test_calls_per_request_and_per_mebibyte_stay_under_their_ceilings(self):
        pid = self.stack.quoll.proc.pid
        web = self.new_origin({"/1k": fixed(b"k" * 1024)})
        target = TcpServer(blast(TUNNEL_MIB * MIB))
        self.addCleanup(target.stop)
        # The pooled channel and the first allocations come before counting.
        self.fetch_all(web, 10)
        requests, downloads = [], []
        for _ in range(ROUNDS):
            with SyscallCount(pid) as counted:
                self.fetch_all(web, REQUESTS)
            requests.append(counted)
            adjusts_before = self.adjusts_logged()
            with SyscallCount(pid) as counted:
                self.download(target)
            counted.adjusts = self.adjusts_logged() - adjusts_before
            downloads.append(counted)
        per_request = min(requests, key=lambda c: c.total)
        per_mib = min(downloads, key=lambda c: c.total)

        report = (f"least of {ROUNDS}: per request {per_request.total / REQUESTS:.2f} "
                  f"({', '.join(per_request.top(8, REQUESTS))}); per MiB {per_mib.total / TUNNEL_MIB:.2f} "
                  f"({', '.join(per_mib.top(8, TUNNEL_MIB))}); window adjustments per MiB "
                  + ", ".join(f"{d.adjusts / TUNNEL_MIB:.2f}" for d in downloads))
        print(report, file=sys.stderr)
        self.assertLessEqual(per_request.total / REQUESTS, CEILING_PER_REQUEST, report)
        self.assertLessEqual(per_mib.total / TUNNEL_MIB, CEILING_PER_MIB, report)
        # In a download the only reads are the SSH socket's.
        self.assertLessEqual(min(d.counts.get("setsockopt", 0) / max(d.counts.get("recvfrom", 1), 1) for d in downloads),
                             CEILING_SETSOCKOPT_PER_SSH_READ, report)
        for d in downloads:
            self.assertTrue(any(low * TUNNEL_MIB - 1 <= d.adjusts <= high * TUNNEL_MIB
                                for low, high in ADJUSTS_PER_MIB.values()), report)


if __name__ == "__main__":
    unittest.main()
