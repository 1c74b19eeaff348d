#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need
# (nftables and conntrack cut and inspect the links of the namespace tests;
# ethtool turns the veth offloads off for the tunnel benchmark's per-packet
# row; esbuild bundles the web UI; Chromium, its driver, Selenium and a CJK font
# run the browser test of the UI; systemd's systemd-analyze checks the unit;
# clang-16 with its runtime builds the coverage-guided fuzzing harnesses, the
# `fuzz` preset; lld links the build faster than the default linker).
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format
  libboost1.81-dev libssl-dev openssl
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libprotobuf-dev protobuf-compiler
  libtomlplusplus-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libspdlog-dev libfmt-dev liblz4-dev libisal-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev libnl-route-3-dev libmnl-dev
  systemd
  iproute2 iputils-ping curl wrk python3 python3-cryptography iperf3 nftables conntrack ethtool
  esbuild
  chromium chromium-driver python3-selenium fonts-noto-cjk
  clang-16 libclang-rt-16-dev
  lld
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run may hold the package lock for a while: wait for it.
apt_retry() {
  local i
  for i in $(seq 1 60); do
    if $SUDO apt-get -o DPkg::Lock::Timeout=10 "$@"; then return 0; fi
    echo "apt-get busy or failed, retrying ($i)" >&2
    sleep 5
  done
  return 1
}
apt_retry update -qq
apt_retry install -y -qq --no-install-recommends "${missing[@]}"
