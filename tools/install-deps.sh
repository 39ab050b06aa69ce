#!/usr/bin/env bash
# Installs the Debian packages that building and testing Brenmoor needs.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config lld
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev libabsl-dev
  libsqlite3-dev libjsoncpp-dev libcurl4-openssl-dev libssl-dev libarchive-dev libcpp-httplib-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libbpf-dev bpftool
  smartmontools iproute2
  libcpp-httplib-dev libpq-dev postgresql
  libjs-chart.js
  chromium python3-websocket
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

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
