#!/usr/bin/env bash
# Installs what the benchmarks need besides the build's own packages (they
# are not part of `make test`): nginx as the local origin, wrk for requests
# per second and latency percentiles, privoxy for the HTTP-proxy-over-`ssh -D`
# chain that quoll is compared with. Idempotent.
#
# The benchmarks start nginx and privoxy themselves, with their own configs on
# loopback ports; the system services these packages may start are not used.
set -euo pipefail
exec "$(dirname "$0")/../scripts/install-deps.sh" nginx wrk privoxy
