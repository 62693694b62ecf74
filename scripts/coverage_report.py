#!/usr/bin/env python3
"""The text report of make coverage (scripts/coverage.sh), from the LCOV
export of llvm-cov: line and branch coverage per layer of src/ and per file,
the layers held to the goal marked, and every line left uncovered in the
code that runs before the server's host key is verified.

Usage: coverage_report.py ROOT LCOV_FILE"""
import collections
import os
import sys

# The layers held to the goal, in percent of lines and of branches.
GOAL_LAYERS = ("ssh", "ssh/client", "http/client", "http/server")
GOAL_LINES, GOAL_BRANCHES = 95.0, 85.0

# What a stranger on the network path reaches before the host key is
# verified: the identification line, packet framing, KEXINIT, the
# key-exchange reply and its methods, host keys, certificates and the
# known_hosts check.
PRE_VERIFICATION = (
    "ssh/version_exchange.cpp", "ssh/packet.cpp", "ssh/wire.cpp", "ssh/algorithms.cpp", "ssh/session.cpp",
    "ssh/kex_method.cpp", "ssh/kex_curve25519.cpp", "ssh/kex_ecdh.cpp", "ssh/kex_dh.cpp",
    "ssh/kex_mlkem768x25519.cpp", "ssh/kex_shared_secret.cpp", "ssh/kex_hash.cpp", "ssh/nist_curves.cpp",
    "ssh/mlkem768.cpp", "ssh/host_key.cpp", "ssh/certificate.cpp", "ssh/host_key_check.cpp",
    "ssh/known_hosts.cpp", "ssh/openssl_key.cpp", "ssh/digest.cpp",
)

# Platform folders belong to the layer above them.
PLATFORM_FOLDERS = ("posix", "windows")


class Counts:
    def __init__(self):
        self.lines = self.lines_hit = self.branches = self.branches_hit = 0

    def add(self, other):
        self.lines += other.lines
        self.lines_hit += other.lines_hit
        self.branches += other.branches
        self.branches_hit += other.branches_hit

    @staticmethod
    def percent(hit, total):
        return 100.0 * hit / total if total else 100.0

    def line_percent(self):
        return self.percent(self.lines_hit, self.lines)

    def branch_percent(self):
        return self.percent(self.branches_hit, self.branches)

    def row(self, name):
        return (f"{name:44} {self.line_percent():6.1f}% {self.lines_hit:6}/{self.lines:<6} "
                f"{self.branch_percent():6.1f}% {self.branches_hit:6}/{self.branches:<6}")


def read_lcov(path, src):
    """{path relative to src: (Counts, {line: count})} for the files under
    src. A file listed more than once (by several programs) counts once: a
    line or branch is taken if any of them took it."""
    seen = collections.defaultdict(lambda: ({}, {}))  # name: (lines, branches)
    name = None
    with open(path) as f:
        for raw in f:
            tag, _, value = raw.rstrip("\n").partition(":")
            if tag == "SF":
                name = os.path.relpath(value, src) if value.startswith(src + os.sep) else None
            elif tag == "DA" and name:
                lines = seen[name][0]
                line, count = (int(v) for v in value.split(",")[:2])
                lines[line] = max(lines.get(line, 0), count)
            elif tag == "BRDA" and name:
                branches = seen[name][1]
                line, block, branch, taken = value.split(",")
                key = (int(line), block, branch)
                branches[key] = max(branches.get(key, 0), 0 if taken == "-" else int(taken))
    files = {}
    for name, (lines, branches) in seen.items():
        c = Counts()
        c.lines, c.lines_hit = len(lines), sum(1 for n in lines.values() if n)
        c.branches, c.branches_hit = len(branches), sum(1 for n in branches.values() if n)
        files[name] = (c, lines)
    return files


def layer_of(relative):
    parts = [p for p in os.path.dirname(relative).split("/") if p]
    while parts and parts[-1] in PLATFORM_FOLDERS:
        parts.pop()
    return "/".join(["src"] + parts)


def ranges(numbers):
    """Consecutive numbers as (first, last) pairs."""
    out = []
    for n in sorted(numbers):
        if out and n == out[-1][1] + 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return out


def report(root, lcov):
    src = os.path.join(root, "src")
    files = read_lcov(lcov, src)
    layers = collections.defaultdict(Counts)
    for name, (c, _) in files.items():
        layers[layer_of(name)].add(c)
    header = f"{'':44} {'lines':>21} {'branches':>21}"

    out = [f"Coverage of src/ (goal for {', '.join(GOAL_LAYERS)}: {GOAL_LINES:.0f} % of lines, "
           f"{GOAL_BRANCHES:.0f} % of branches)", "", "Per layer", header]
    for layer in sorted(layers):
        c = layers[layer]
        mark = ""
        if layer[len("src/"):] in GOAL_LAYERS:
            met = c.line_percent() >= GOAL_LINES and c.branch_percent() >= GOAL_BRANCHES
            mark = "  goal met" if met else "  SHORT of the goal"
        out.append(c.row(layer) + mark)

    out += ["", "Per file", header]
    for name in sorted(files):
        out.append(files[name][0].row(f"src/{name}"))

    out += ["", "Lines before the host key check that no test or fuzz input runs"]
    for name in PRE_VERIFICATION:
        if name not in files:
            out.append(f"src/{name}: not in the build")
            continue
        missed = [n for n, count in files[name][1].items() if count == 0]
        if not missed:
            continue
        with open(os.path.join(src, name), errors="replace") as f:
            text = f.read().split("\n")
        out.append(f"src/{name}:")
        for first, last in ranges(missed):
            where = f"{first}" if first == last else f"{first}-{last}"
            out.append(f"  {where:>9}  {text[first - 1].strip()}")
    return "\n".join(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(report(os.path.abspath(sys.argv[1]), sys.argv[2]))
