#!/usr/bin/env bash
# Entry point of the benchmarks: quoll side by side with OpenSSH's own
# forwarding through one loopback sshd. Usage:
#   QUOLL=build/quoll bench/run.sh [options]      (bench/run.sh --help lists them)
# The tools come from bench/setup.sh; run it once (as root or with sudo).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in sshd ssh nginx privoxy wrk curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "missing $tool: run bench/setup.sh first" >&2
    exit 2
  fi
done
# No __pycache__ left in the source tree.
export PYTHONDONTWRITEBYTECODE=1
exec python3 "$here/run.py" "$@"
