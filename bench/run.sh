#!/usr/bin/env bash
# Entry point of the benchmarks: quoll side by side with OpenSSH's own
# forwarding through one loopback sshd. Usage:
#   QUOLL=build/quoll bench/run.sh [options]      (bench/run.sh --help lists them)
# The tools come from bench/setup.sh; run it once (as root or with sudo):
# run.py names the ones missing and exits with status 2.
set -euo pipefail
# No __pycache__ left in the source tree.
export PYTHONDONTWRITEBYTECODE=1
# Debian's own interpreter, which sees the Python packages setup.sh installs
# (matplotlib for the chart); a python3 earlier on PATH (pyenv's, say) may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
