#!/usr/bin/env bash
# install-deps.sh [build|test]: installs the Debian 12 packages that are
# missing. `build` (the default) is what building and running qel2 needs:
# `make configure`, `build`, `run`, `install` and `demo`. `test` adds what
# the tests, the sanitizer builds, the benchmarks and the fuzzing harnesses
# need: `make test`, `test-asan`, `test-tsan`, `bench` and `fuzz`.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run, only when something is missing.
set -euo pipefail

mode=${1:-build}

# esbuild bundles the web UI; lld links faster than the default linker;
# clang-format is `make format`. gtest and gmock are here and not among the
# test packages because the default configuration builds the tests and
# qel-test-server (the README's "Try it" runs it) and CMake requires them to
# configure. iproute2, ping and curl are the README's "Try it" and `make
# demo`: namespaces, the ping between the nodes and the API call.
build_packages=(
  build-essential cmake ninja-build pkg-config ccache lld clang-format esbuild
  libboost1.81-dev libssl-dev openssl
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libprotobuf-dev protobuf-compiler
  libtomlplusplus-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libspdlog-dev libfmt-dev liblz4-dev libisal-dev libc-ares-dev
  libsystemd-dev libnl-route-3-dev libmnl-dev
  libgtest-dev libgmock-dev
  iproute2 iputils-ping curl
)

# nftables and conntrack cut and inspect the links of the namespace tests;
# ethtool turns the veth offloads off for the tunnel benchmark's per-packet
# row; wrk and iperf3 are benchmarks; Chromium, its driver, Selenium and a
# CJK font run the browser test of the UI; systemd's systemd-analyze checks
# the unit; clang-16 with its runtime builds the coverage-guided fuzzing
# harnesses, the `fuzz` preset.
test_packages=(
  libbenchmark-dev
  python3 python3-cryptography
  wrk iperf3 nftables conntrack ethtool
  chromium chromium-driver python3-selenium fonts-noto-cjk
  systemd
  clang-16 libclang-rt-16-dev
)

case $mode in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [build|test]" >&2
    exit 2
    ;;
esac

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
