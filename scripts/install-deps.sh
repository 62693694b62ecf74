#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: packages already present are skipped, and apt is only touched
# when something is missing. Extra package names on the command line are
# installed too (the fuzzers' compiler, say).
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  libgtest-dev unicode-data
  openssh-server openssh-client curl python3 openssl
  zsh fish dropbear-bin python3-asyncssh valgrind strace
  dpkg-dev lintian man-db python3-pefile
  chromium chromium-driver firefox-esr nginx libnss3-tools fonts-dejavu-core
  "$@"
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
