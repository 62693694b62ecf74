#!/usr/bin/env bash
# Entry point of the load and soak run: 1,000 tunnels at once, then a mixed
# load for some minutes, through one loopback sshd. Usage:
#   QUOLL=build/quoll bench/soak.sh [options]     (bench/soak.sh --help lists them)
# The tools come from bench/setup.sh; run it once (as root or with sudo).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in sshd ssh nginx wrk python3; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "missing $tool: run bench/setup.sh first" >&2
    exit 2
  fi
done
# No __pycache__ left in the source tree.
export PYTHONDONTWRITEBYTECODE=1
exec python3 "$here/soak.py" "$@"
