#!/usr/bin/env python3
"""quoll side by side with OpenSSH's own forwarding, through the same loopback
sshd, in the same run, once per cipher. See bench/README.md."""

import argparse
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lib import (CURL, GIB, MIB, NGINX, PRIVOXY, REAPER, SSH, SSHD, WRK, BenchError, Home, Origin, Privoxy,
                 Quoll, RssSampler, SshForward, SshSocks, Sshd, Workdir, cpu_seconds, curl_one, curl_parallel,
                 status_kib, tree_cpu, tree_cpu_delta, wrk_proxy)

CIPHERS = ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"]


def say(text=""):
    print(text, flush=True)


class Peers:
    """Starts peers for one scenario and ends them (by pid) when it is over."""

    def __init__(self):
        self.procs = []

    def start(self, factory, *args):
        peer = factory(*args)
        self.procs.append(peer.proc)
        return peer

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            REAPER.reap(p)


class Run:
    def __init__(self, opts):
        self.opts = opts
        self.work = Workdir(keep=opts.keep)
        self.home = Home(self.work)
        self.origin = Origin(self.work, opts.big_mib * MIB)
        self.results = {}   # cipher -> {key: value}
        self.problems = []  # anomalies, printed at the end

    def problem(self, text):
        self.problems.append(text)
        say(f"  !! {text}")

    def median(self, label, runs, key, unit):
        """The median run of one variant, with every run's figure kept; runs
        that differ by more than 2x are a finding of their own (a slow first
        transfer, a stall), not noise to be hidden by the median."""
        r = median_run(runs, key)
        values = [x[key] for x in runs]
        r["runs"] = values
        if len(values) > 1 and min(values) > 0 and max(values) / min(values) > 2:
            self.problem(f"{label}: runs differ more than 2x: "
                         + ", ".join(f"{v:.1f}" for v in values) + f" {unit} (in run order)")
        return r

    def start_quoll(self, peers, sshd, tag):
        try:
            return peers.start(Quoll, self.opts.quoll, self.work, self.home, sshd, tag)
        except BenchError as e:
            first, _, rest = str(e).partition("\n")
            text = f"quoll not running ({first.rstrip(':')}); quoll figures skipped"
            if text in self.problems:
                say(f"  !! {text}")
            else:
                self.problem(text)
            if rest:
                say("     " + rest.replace("\n", "\n     "))
            return None

    # ------------------------------------------------------------ 1: one 1 GiB download

    def single(self, cipher, sshd, tag):
        o = self.opts
        res = self.results[cipher]
        url = self.origin.url("/1g")
        expect = self.origin.big_bytes
        say(f"[1] single channel, {size_text(expect)} download, median of {o.repeat}")
        with Peers() as peers:
            quoll = self.start_quoll(peers, sshd, tag + "-1")
            fwd = peers.start(SshForward, self.work, self.home, sshd, self.origin, tag + "-1")
            socks = peers.start(SshSocks, self.work, self.home, sshd, tag + "-1")
            local_url = f"http://127.0.0.1:{fwd.port}/1g"
            variants = []
            if quoll:
                variants += [("quoll_plain", "quoll plain forwarding", quoll.pid, url, ["-x", quoll.proxy]),
                             ("quoll_connect", "quoll CONNECT tunnel", quoll.pid, url, ["-p", "-x", quoll.proxy])]
            variants += [("ssh_L", "ssh -N -L", fwd.pid, local_url, []),
                         ("ssh_D", "ssh -D + socks5", socks.pid, url, ["--socks5-hostname", f"127.0.0.1:{socks.port}"])]
            runs = {v[0]: [] for v in variants}
            # Interleaved so that drift in a shared machine's load hits every variant alike.
            for _ in range(o.repeat):
                for key, label, pid, u, pargs in variants:
                    if runs[key] is None:
                        continue
                    try:
                        c0, s0 = cpu_seconds(pid), tree_cpu(sshd.pid)
                        size, secs, code = curl_one(u, pargs, o.max_time)
                        c1, s1 = cpu_seconds(pid), tree_cpu(sshd.pid)
                    except (BenchError, OSError) as e:
                        self.problem(f"{label}: {e}")
                        runs[key] = None
                        continue
                    if code != 200 or size != expect:
                        self.problem(f"{label}: status {code}, {size} of {expect} bytes")
                        runs[key] = None
                        continue
                    gib = size / GIB
                    runs[key].append({"mbps": size / secs / 1e6, "cpu": (c1 - c0) / gib,
                                      "sshd_cpu": tree_cpu_delta(s0, s1) / gib})
            for key, label, *_ in variants:
                if runs[key]:
                    r = self.median(label, runs[key], "mbps", "MB/s")
                    res[f"single_{key}"] = r
                    say(f"    {label:<24} {r['mbps']:8.1f} MB/s   process CPU {r['cpu']:.2f} s/GiB"
                        f"   sshd CPU {r['sshd_cpu']:.2f} s/GiB")

    # ------------------------------------------------------------ 2: many tunnels at once

    def concurrent(self, cipher, sshd, tag):
        o = self.opts
        res = self.results[cipher]
        n = o.concurrent
        url = self.origin.url("/10m")
        expect = n * 10 * MIB
        say(f"[2] {n} concurrent tunnels x 10 MiB, median of {o.repeat}")
        with Peers() as peers:
            quoll = self.start_quoll(peers, sshd, tag + "-2")
            socks = peers.start(SshSocks, self.work, self.home, sshd, tag + "-2")
            variants = []
            if quoll:
                variants.append(("quoll", "quoll CONNECT tunnels", quoll.pid, ["-p", "-x", quoll.proxy]))
            variants.append(("ssh_D", "ssh -D + socks5", socks.pid, ["--socks5-hostname", f"127.0.0.1:{socks.port}"]))
            runs = {v[0]: [] for v in variants}
            idle = {key: status_kib(pid, "VmRSS") for key, _, pid, _ in variants}
            for _ in range(o.repeat):
                for key, label, pid, pargs in variants:
                    if runs[key] is None:
                        continue
                    try:
                        c0, s0 = cpu_seconds(pid), tree_cpu(sshd.pid)
                        with RssSampler(pid) as rss:
                            total, wall, failed, err = curl_parallel(url, n, pargs, o.max_time)
                        c1, s1 = cpu_seconds(pid), tree_cpu(sshd.pid)
                    except (BenchError, OSError) as e:
                        self.problem(f"{label}: {e}")
                        runs[key] = None
                        continue
                    if failed or total != expect:
                        self.problem(f"{label}: {failed} of {n} transfers failed, {total} of {expect} bytes"
                                     + (f" ({err.splitlines()[0]})" if err else ""))
                        runs[key] = None
                        continue
                    gib = total / GIB
                    runs[key].append({"mbps": total / wall / 1e6, "cpu": (c1 - c0) / gib,
                                      "sshd_cpu": tree_cpu_delta(s0, s1) / gib, "rss_sampled_kib": rss.peak})
            for key, label, pid, _ in variants:
                if runs[key]:
                    r = self.median(label, runs[key], "mbps", "MB/s")
                    r["hwm_kib"] = status_kib(pid, "VmHWM")
                    r["rss_sampled_kib"] = max(x["rss_sampled_kib"] for x in runs[key])
                    r["rss_idle_kib"] = idle[key]
                    res[f"concurrent_{key}"] = r
                    say(f"    {label:<24} {r['mbps']:8.1f} MB/s   peak RSS {r['hwm_kib'] / 1024:.1f} MiB"
                        f" (sampled {r['rss_sampled_kib'] / 1024:.1f}, idle {idle[key] / 1024:.1f})"
                        f"   process CPU {r['cpu']:.2f} s/GiB")

    # ------------------------------------------------------------ 3: small plain requests

    def small(self, cipher, sshd, tag):
        o = self.opts
        res = self.results[cipher]
        target = self.origin.url("/1k")
        say(f"[3] plain forwarding of 1 KiB objects, wrk -t{o.wrk_threads} -c{o.wrk_connections} "
            f"-d{o.wrk_seconds}s, median of {o.repeat}")
        with Peers() as peers:
            quoll = self.start_quoll(peers, sshd, tag + "-3")
            socks = peers.start(SshSocks, self.work, self.home, sshd, tag + "-3")
            privoxy = peers.start(Privoxy, self.work, socks.port, tag + "-3")
            variants = []
            if quoll:
                variants.append(("quoll", "quoll", quoll.port))
            variants.append(("privoxy", "privoxy + ssh -D", privoxy.port))
            runs = {}
            for key, label, port in variants:
                # One request first: it must work, and it opens the channel the run starts from.
                try:
                    size, _, code = curl_one(target, ["-x", f"http://127.0.0.1:{port}"], 20)
                    if code != 200 or size != 1024:
                        raise BenchError(f"status {code}, {size} bytes")
                    runs[key] = []
                except BenchError as e:
                    self.problem(f"{label}: first request failed: {e}")
                    runs[key] = None
            for _ in range(o.repeat):
                for key, label, port in variants:
                    if runs[key] is None:
                        continue
                    try:
                        a0 = self.origin.accepted()
                        rps, p99, count, errors = wrk_proxy(port, target, self.work, o.wrk_threads,
                                                            o.wrk_connections, o.wrk_seconds, f"{tag}-{key}")
                        a1 = self.origin.accepted()
                    except (BenchError, OSError) as e:
                        self.problem(f"{label}: {e}")
                        runs[key] = None
                        continue
                    if errors:
                        self.problem(f"{label}: wrk reported {errors}")
                    runs[key].append({"rps": rps, "p99_ms": p99, "requests": count,
                                      "origin_conns_per_1k": (a1 - a0) * 1000 / max(count, 1)})
            for key, label, _ in variants:
                if runs[key]:
                    r = self.median(label, runs[key], "rps", "req/s")
                    res[f"small_{key}"] = r
                    say(f"    {label:<24} {r['rps']:8.0f} req/s   p99 {r['p99_ms']:.2f} ms   "
                        f"origin connections per 1000 requests {r['origin_conns_per_1k']:.1f}")

    # ------------------------------------------------------------ the whole run

    def run(self):
        o = self.opts
        say(f"origin nginx on 127.0.0.1:{self.origin.port}; work dir {self.work.path}")
        say(f"load average {loadavg()} (figures are only comparable on an otherwise idle machine)")
        for i, cipher in enumerate(o.ciphers):
            self.results[cipher] = {}
            tag = f"c{i}"
            say()
            say(f"== cipher {cipher}")
            with Peers() as peers:
                try:
                    sshd = peers.start(Sshd, self.work, self.home, cipher, tag)
                except BenchError as e:
                    self.problem(f"sshd with {cipher}: {e}")
                    continue
                self.home.trust(sshd)
                say(f"sshd on 127.0.0.1:{sshd.port}")
                for part in o.only:
                    t0 = time.monotonic()
                    try:
                        {1: self.single, 2: self.concurrent, 3: self.small}[part](cipher, sshd, tag)
                    except BenchError as e:
                        self.problem(f"[{part}] {e}")
                    say(f"    ({time.monotonic() - t0:.0f} s)")
        say()
        say(f"load average {loadavg()}")
        self.table()
        if o.json:
            with open(o.json, "w") as f:
                json.dump({"results": self.results, "problems": self.problems}, f, indent=2)
        return 1 if self.problems else 0

    def table(self):
        rows = []  # cipher, measure, quoll, openssh, ratio, target
        for cipher, r in self.results.items():
            c = cipher.split("@")[0]

            def pair(measure, qkey, skey, field, fmt, target, scale=1.0):
                q, s = r.get(qkey, {}).get(field), r.get(skey, {}).get(field)
                if q is None and s is None:
                    return
                ratio = q / s if q is not None and s else None
                rows.append((c, measure, fmt(q * scale) if q is not None else "-",
                             fmt(s * scale) if s is not None else "-",
                             (f"{ratio:.0f}x" if ratio >= 100 else f"{ratio:.2f}x") if ratio is not None else "-", target, verdict(ratio, target)))

            f1, f2 = (lambda v: f"{v:.1f}"), (lambda v: f"{v:.2f}")
            big = size_text(self.origin.big_bytes)
            pair(f"{big} plain vs ssh -L  MB/s", "single_quoll_plain", "single_ssh_L", "mbps", f1, ">=1.0")
            pair("  client CPU s/GiB", "single_quoll_plain", "single_ssh_L", "cpu", f2, "<=0.5")
            pair("  sshd CPU s/GiB", "single_quoll_plain", "single_ssh_L", "sshd_cpu", f2, "")
            pair(f"{big} CONNECT vs ssh -D  MB/s", "single_quoll_connect", "single_ssh_D", "mbps", f1, ">=1.0")
            pair("  client CPU s/GiB", "single_quoll_connect", "single_ssh_D", "cpu", f2, "<=0.5")
            pair("  sshd CPU s/GiB", "single_quoll_connect", "single_ssh_D", "sshd_cpu", f2, "")
            pair(f"{self.opts.concurrent}x10 MiB CONNECT vs ssh -D  MB/s", "concurrent_quoll", "concurrent_ssh_D",
                 "mbps", f1, ">=1.0")
            pair("  client CPU s/GiB", "concurrent_quoll", "concurrent_ssh_D", "cpu", f2, "")
            pair("  peak RSS MiB (VmHWM)", "concurrent_quoll", "concurrent_ssh_D", "hwm_kib", f1, "<=1.0", 1 / 1024)
            pair("  idle RSS MiB", "concurrent_quoll", "concurrent_ssh_D", "rss_idle_kib", f1, "", 1 / 1024)
            pair("1 KiB plain vs privoxy+ssh -D  req/s", "small_quoll", "small_privoxy", "rps",
                 lambda v: f"{v:.0f}", ">=4.0")
            pair("  p99 latency ms", "small_quoll", "small_privoxy", "p99_ms", f2, "<=0.5")
            pair("  origin conns per 1k req", "small_quoll", "small_privoxy", "origin_conns_per_1k", f1, "")
        head = ("cipher", "measure", "quoll", "OpenSSH", "ratio", "target", "")
        widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
        say()
        say("== summary (ratio = quoll / OpenSSH; MB = 10^6 bytes; CPU = utime+stime per GiB moved)")
        for row in [head] + rows:
            say("  ".join(str(v).ljust(w) if i < 2 else str(v).rjust(w) for i, (v, w) in enumerate(zip(row, widths)))
                .rstrip())
        if self.problems:
            say()
            say("problems:")
            for p in self.problems:
                say(f"  - {p.splitlines()[0]}")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def size_text(n):
    return f"{n // GIB} GiB" if n % GIB == 0 else f"{n // MIB} MiB"


def verdict(ratio, target):
    if ratio is None or not target:
        return ""
    bound = float(target[2:])
    return "ok" if (ratio >= bound if target.startswith(">=") else ratio <= bound) else "MISSED"


def median_run(runs, key):
    """The run with the median value of key (the lower middle for an even count),
    so that its other figures belong to the same transfer."""
    ordered = sorted(runs, key=lambda r: r[key])
    return dict(ordered[(len(ordered) - 1) // 2])


def parse_args(argv):
    p = argparse.ArgumentParser(description="quoll against OpenSSH's own forwarding through one loopback sshd.")
    p.add_argument("--quoll", default=os.environ.get("QUOLL", ""), help="quoll binary (default: $QUOLL)")
    p.add_argument("--ciphers", default=",".join(CIPHERS), help="comma-separated sshd Ciphers, one run each")
    p.add_argument("--only", default="1,2,3", help="scenarios to run: 1 single, 2 concurrent, 3 small requests")
    p.add_argument("--repeat", type=int, default=3, help="runs per measurement; the median is reported")
    p.add_argument("--big-mib", type=int, default=1024, help="size of the single download in MiB")
    p.add_argument("--concurrent", type=int, default=100, help="tunnels at once in scenario 2")
    p.add_argument("--wrk-seconds", type=int, default=10)
    p.add_argument("--wrk-threads", type=int, default=2)
    p.add_argument("--wrk-connections", type=int, default=50)
    p.add_argument("--max-time", type=int, default=120, help="bound on one curl run, seconds")
    p.add_argument("--json", help="also write the figures to this file")
    p.add_argument("--keep", action="store_true", help="keep the work dir (configs, logs) for a post-mortem")
    o = p.parse_args(argv)
    o.ciphers = [c for c in o.ciphers.split(",") if c]
    o.only = [int(x) for x in o.only.split(",") if x]
    if any(x not in (1, 2, 3) for x in o.only) or o.repeat < 1:
        p.error("--only takes 1, 2, 3; --repeat at least 1")
    return o


def main(argv):
    opts = parse_args(argv)
    missing = [t for t in (SSHD, SSH, NGINX, PRIVOXY, CURL, WRK) if not shutil.which(t)]
    if missing:
        say("missing tools: " + " ".join(missing) + " (run bench/setup.sh)")
        return 2
    try:
        return Run(opts).run()
    finally:
        REAPER.reap_all()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
