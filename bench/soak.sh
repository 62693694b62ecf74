#!/usr/bin/env bash
# Entry point of the load and soak run: 1,000 tunnels at once, then a mixed
# load for some minutes, through one loopback sshd. Usage:
#   QUOLL=build/quoll bench/soak.sh [options]     (bench/soak.sh --help lists them)
# The tools come from bench/setup.sh; run it once (as root or with sudo):
# soak.py names the ones missing and exits with status 2.
set -euo pipefail
# No __pycache__ left in the source tree.
export PYTHONDONTWRITEBYTECODE=1
exec python3 "$(dirname "${BASH_SOURCE[0]}")/soak.py" "$@"
