#!/usr/bin/env bash
# Installs what the benchmarks need besides the build's own packages (they
# are not part of `make test`): nginx as the local origin (Debian's is built
# with the ssl module, which its https port needs), openssl for that port's
# throwaway certificate, wrk for requests per second and latency percentiles,
# privoxy for the HTTP-proxy-over-`ssh -D` chain that quoll is compared with,
# matplotlib for the chart of the ratios, strace for the calls into the kernel.
# Idempotent.
#
# python3-munkres is listed so that apt meets python3-fonttools' "python3-scipy
# | python3-munkres" with the small one: scipy would pull in libboost-dev
# (1.74), which conflicts with the build's libboost1.81-dev.
#
# The benchmarks start nginx and privoxy themselves, with their own configs on
# loopback ports; the system services these packages may start are not used.
set -euo pipefail
exec "$(dirname "$0")/../scripts/install-deps.sh" nginx openssl wrk privoxy python3-matplotlib python3-munkres strace
