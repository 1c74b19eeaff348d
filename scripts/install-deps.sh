#!/usr/bin/env bash
# install-deps.sh [--list] [build|test|format]: installs the Debian 12
# packages that are missing. `build` (the default) is what building and
# running qel2 needs: `make configure`, `build`, `run`, `install` and `demo`.
# `test` adds what the tests, the sanitizer builds, the benchmarks and the
# fuzzing harnesses need: `make test`, `test-asan`, `test-tsan`, `bench` and
# `fuzz`. `format` is clang-format alone, for `make format`. `--list` prints
# the packages of the mode, one a line, and installs nothing.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run, only when something is missing.
# Installing needs root or a working sudo. Another package run holding the
# package lock is waited for (at most LOCK_WAIT seconds); any other failure
# of apt-get ends the script at once with apt-get's message and status.
set -euo pipefail

LOCK_WAIT=300

list=0
if [[ ${1:-} == --list ]]; then
  list=1
  shift
fi
mode=${1:-build}

# esbuild bundles the web UI; lld links faster than the default linker.
# gtest and gmock are here and not among the test packages because the
# default configuration builds the tests and qel-test-server (the README's
# "Try it" runs it) and CMake requires them to configure. ca-certificates is
# what running needs: the system trust anchors of `cert_mode = "standard"`
# and of https server lists (it brings the openssl package, whose
# /usr/lib/ssl/cert.pem and certs/ are where OpenSSL looks for them).
# iproute2, ping and curl are the README's "Try it" and `make demo`:
# namespaces, the ping between the nodes and the API call.
build_packages=(
  build-essential cmake ninja-build pkg-config ccache lld esbuild
  libboost1.81-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libprotobuf-dev protobuf-compiler
  libtomlplusplus-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libspdlog-dev libfmt-dev liblz4-dev libisal-dev libc-ares-dev
  libsystemd-dev libnl-route-3-dev libmnl-dev
  libgtest-dev libgmock-dev
  ca-certificates
  iproute2 iputils-ping curl
)

# nftables and conntrack cut and inspect the links of the namespace tests;
# ethtool turns the veth offloads off for the tunnel benchmark's per-packet
# row; wrk and iperf3 are benchmarks, and the openssl command is the
# reference of bench/codec-ratios.sh; Chromium, its driver, Selenium and a
# CJK font run the browser test of the UI; systemd's systemd-analyze checks
# the unit; clang-16 with its runtime builds the coverage-guided fuzzing
# harnesses, the `fuzz` preset.
test_packages=(
  libbenchmark-dev
  python3 python3-cryptography
  wrk iperf3 openssl nftables conntrack ethtool
  chromium chromium-driver python3-selenium fonts-noto-cjk
  systemd
  clang-16 libclang-rt-16-dev
)

format_packages=(clang-format)

case $mode in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  format) packages=("${format_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [--list] [build|test|format]" >&2
    exit 2
    ;;
esac

if ((list)); then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || status=""
  [[ $status == *"install ok installed"* ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
apt=(apt-get)
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: installing packages needs root, and sudo is not installed:" \
      "run it as root (or install sudo and allow this user to use it)" >&2
    exit 1
  fi
  # Without a terminal sudo cannot ask for a password: only a sudo that
  # needs none works then.
  if ! sudo -n true 2>/dev/null && ! { [[ -t 0 ]] && sudo -v; }; then
    echo "install-deps.sh: installing packages needs root, and sudo does not let this user" \
      "run apt-get: run it as root" >&2
    exit 1
  fi
  apt=(sudo apt-get)
fi
export DEBIAN_FRONTEND=noninteractive

# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout), but not for
# the lock of the package lists that `update` takes, which an automatic
# update may hold for a while: that one is waited for here, through the
# kernel's table of file locks.
lists_lock_holder() {
  local lists="" lock dev f
  eval "$(apt-config shell lists Dir::State::Lists/d)"
  lock=${lists:-/var/lib/apt/lists/}lock
  dev=$(stat -c '%Hd %Ld %i' "$lock" 2>/dev/null) || return 0
  # shellcheck disable=SC2086
  dev=$(printf '%02x:%02x:%s' $dev)
  # "1: POSIX  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF"; "1: -> ..." is a waiter.
  while read -r -a f; do
    if [[ ${f[1]} != "->" && ${f[5]} == "$dev" ]]; then
      echo "${f[4]}"
      return 0
    fi
  done </proc/locks
}
wait_for_lists_lock() {
  local holder name end=$((SECONDS + LOCK_WAIT)) told=0
  while holder=$(lists_lock_holder) && [[ -n $holder ]] && ((SECONDS < end)); do
    if ((!told)); then
      read -r name 2>/dev/null <"/proc/$holder/comm" || name="?"
      echo "waiting for the package lists, locked by process $holder ($name)" >&2
      told=1
    fi
    sleep 1
  done
}

wait_for_lists_lock
"${apt[@]}" -o DPkg::Lock::Timeout=$LOCK_WAIT update -qq
"${apt[@]}" -o DPkg::Lock::Timeout=$LOCK_WAIT install -y -qq --no-install-recommends "${missing[@]}"
