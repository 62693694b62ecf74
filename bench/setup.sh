#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need (they are not part of the
# build or of `make test`). Idempotent: apt is only touched when something is
# missing.
#
# The benchmarks start nginx and privoxy themselves, with their own configs on
# loopback ports; the system services these packages may start are not used.
set -euo pipefail

packages=(
  nginx            # the local origin
  wrk              # requests per second and latency percentiles
  privoxy          # the HTTP-proxy-over-`ssh -D` chain quoll is compared with
  curl             # single and concurrent downloads
  openssh-server   # the loopback sshd both sides go through
  openssh-client   # ssh -L / ssh -D
  python3          # the measuring harness
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
