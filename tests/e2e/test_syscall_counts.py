"""What quoll asks of the kernel for a fixed amount of work, counted with
strace against the real sshd: system calls per keep-alive request and per
mebibyte through a tunnel, under ceilings set from measured figures with a
margin. Counts, never times: they do not move with the machine's load, so a
change that adds a call to every request or every read shows here. The
server's own log counts the window adjustments it receives per mebibyte,
so a change of the credit step shows too."""

import os
import re
import sys
import unittest

from origins import TcpServer, fixed, source
from support import ProxyTestCase, assert_download, linux_only, open_tunnel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from syscall_counts import SyscallCount  # noqa: E402

MIB = 1 << 20
REQUESTS = 1000
TUNNEL_MIB = 64

# Measured on the 2-core build machine (strace -c -f attached to quoll):
# a request costs about 13 calls (the client's read, three log lines in
# debug mode, the request sent on the SSH socket, its answer read, the
# response written, and the event loop's waits), a mebibyte in a tunnel
# about 45 to 48 (32 writes of
# the 32 KiB copy buffer, a few reads of the SSH socket, their waits and the
# window adjustments sent).
CEILING_PER_REQUEST = 15.5
CEILING_PER_MIB = 56.0
# Calls whose number does not depend on timing, held closer: quick ACKs are
# switched on once after each send, not after every read.
EXACT_CEILINGS = [
    ("setsockopt per request", "setsockopt", REQUESTS, 1.1),
    ("setsockopt per MiB in a tunnel", "setsockopt", TUNNEL_MIB, 1.5),
    ("epoll_ctl per MiB in a tunnel", "epoll_ctl", TUNNEL_MIB, 0.2),
]
# The 2 MiB window is credited back in steps of 128 KiB.
ADJUSTS_PER_MIB = 8


@linux_only("system calls are counted with strace on the Linux program")
@unittest.skipIf(os.environ.get("QUOLL_SANITIZED") == "1", "the counts are those of the Release program")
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

    def test_calls_per_request_and_per_mebibyte_stay_under_their_ceilings(self):
        pid = self.stack.quoll.proc.pid
        web = self.new_origin({"/1k": fixed(b"k" * 1024)})
        # The pooled channel and the first allocations come before counting.
        self.fetch_all(web, 10)
        with SyscallCount(pid) as per_request:
            self.fetch_all(web, REQUESTS)

        target = TcpServer(source(TUNNEL_MIB * MIB))
        self.addCleanup(target.stop)
        adjusts_before = self.adjusts_logged()
        with SyscallCount(pid) as per_mib:
            sock = open_tunnel(self.stack.port, f"127.0.0.1:{target.port}")
            self.addCleanup(sock.close)
            assert_download(self, target, sock, 120)
        adjusts = self.adjusts_logged() - adjusts_before

        report = (f"per request: {per_request.total / REQUESTS:.2f} ({', '.join(per_request.top(8, REQUESTS))}); "
                  f"per MiB: {per_mib.total / TUNNEL_MIB:.2f} ({', '.join(per_mib.top(8, TUNNEL_MIB))}); "
                  f"window adjustments per MiB: {adjusts / TUNNEL_MIB:.2f}")
        print(report, file=sys.stderr)
        self.assertLessEqual(per_request.total / REQUESTS, CEILING_PER_REQUEST, report)
        self.assertLessEqual(per_mib.total / TUNNEL_MIB, CEILING_PER_MIB, report)
        for name, call, units, ceiling in EXACT_CEILINGS:
            source_counts = per_request if units == REQUESTS else per_mib
            with self.subTest(name):
                self.assertLessEqual(source_counts.counts.get(call, 0) / units, ceiling, report)
        # Every byte but the last part of a step is credited back.
        self.assertIn(adjusts, range(ADJUSTS_PER_MIB * TUNNEL_MIB - 2, ADJUSTS_PER_MIB * TUNNEL_MIB + 1), report)


if __name__ == "__main__":
    unittest.main()
