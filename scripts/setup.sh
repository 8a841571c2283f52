#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Velto need.
# Idempotent: apt-get update runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format clang-tidy
  libclang-rt-14-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libicu-dev uuid-dev libsodium-dev libsystemd-dev libudev-dev libmnl-dev
  libxcb1-dev libxcb-ewmh-dev libxcb-dpms0-dev libcli11-dev libssl-dev
  dbus xvfb x11-utils iproute2 procps util-linux passwd systemd python3 python3-psutil
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
