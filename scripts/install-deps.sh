#!/usr/bin/env bash
# install-deps.sh [--list] [build|test|format]: installs the Debian 12
# packages that are missing. `build` (the default) is what building and
# running qel2 needs: `make configure`, `build`, `run`, `install` and `demo`.
# `test` adds what the tests, the sanitizer builds, the benchmarks and the
# fuzzing harnesses need: `make test`, `test-asan`, `test-tsan`, `bench` and
# `fuzz`. `format` is clang-format alone, for `make format`. `--list`, before
# or after the mode, prints the packages of the mode, one a line, and
# installs nothing. Any other argument is refused with the usage line.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run, only when something is missing.
# Installing needs root or a sudo that lets this user run apt-get (without a
# password, or with one typed at a terminal). Another package run holding a
# package lock is waited for: the lists' lock for at most LOCK_WAIT seconds,
# then dpkg's lock for at most LOCK_WAIT seconds more. Any other failure of
# apt-get ends the script at once with apt-get's message and status.
set -euo pipefail

# The tests shorten the waits; nothing else should need to.
LOCK_WAIT=${INSTALL_DEPS_LOCK_WAIT:-300}
LOCK_POLL=${INSTALL_DEPS_LOCK_POLL:-1}

usage() {
  [[ -z ${1:-} ]] || echo "install-deps.sh: unexpected argument '$1'" >&2
  echo "usage: install-deps.sh [--list] [build|test|format]" >&2
  exit 2
}
list=0
mode=""
for arg; do
  case $arg in
    --list)
      ((list == 0)) || usage "$arg"
      list=1
      ;;
    build | test | format)
      [[ -z $mode ]] || usage "$arg"
      mode=$arg
      ;;
    *) usage "$arg" ;;
  esac
done
mode=${mode:-build}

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
# harnesses, the `fuzz` preset; gettext-base is what this script's test reads
# apt's German words with, as the script itself does where it is installed.
test_packages=(
  libbenchmark-dev
  python3 python3-cryptography gettext-base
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

# sudo_refusal: nothing when sudo lets this user run apt-get, else what it
# found, for the refusal. `sudo -l apt-get` would not do: it answers whether
# the rules allow apt-get, but asks for a password by the rule for listing
# (listpw), not by the one for running apt-get. So sudo runs a harmless
# apt-get, without a terminal first, since a sudo that needs no password
# must work unattended. sudo's own messages are read in the C locale; the
# refusal quotes them.
sudo_refusal() {
  local why
  if ! command -v sudo >/dev/null; then
    echo "sudo is not installed"
    return
  fi
  why=$(LC_ALL=C sudo -n apt-get --version 2>&1 >/dev/null) && return
  case $why in
    *"password is required"*)
      # At a terminal sudo asks, and the answer serves the install too.
      if [[ -t 0 ]]; then
        sudo apt-get --version >/dev/null && return
        echo "sudo did not let this user run apt-get (sudo said why above)"
      else
        echo "sudo asks this user for a password, which needs a terminal ($why)"
      fi
      ;;
    *"not allowed"* | *"not in the sudoers"* | *"may not run sudo"*)
      echo "sudo does not allow this user to run apt-get ($why)"
      ;;
    *) echo "sudo cannot run apt-get for this user ($why)" ;;
  esac
}

apt=(apt-get)
if ((EUID != 0)); then
  why=$(sudo_refusal)
  if [[ -n $why ]]; then
    echo "install-deps.sh: installing packages needs root, and $why:" \
      "run it as root (or let this user run apt-get through sudo)" >&2
    exit 1
  fi
  apt=(sudo apt-get)
fi
export DEBIAN_FRONTEND=noninteractive

# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout), but not for
# the lock of the package lists that `update` takes, which an automatic
# update may hold for a while: `update` fails at once then, and that failure
# is tried again until LOCK_WAIT seconds have passed. apt says the lock is
# held in one of two forms, in whichever language it speaks:
#   E: Could not get lock LOCK. It is held by process 812 (apt-get)
#   E: Could not get lock LOCK - open (11: Resource temporarily unavailable)
# The first names the holder (or its process number alone) and carries no
# error number in any language. The second, from a holder it could not find,
# carries the lock call's: EAGAIN, or EACCES, which a lock file that cannot
# be opened gives too ("Could not open lock file LOCK - open (13: Permission
# denied)" for a root without rights to the lists): waiting does not mend
# that, so for EACCES apt's words decide, read in its own message catalogue
# where gettext is installed, in English otherwise. A warning ("W: Not using
# locking for read only lock file LOCK") is never a held lock. The kernel's
# table of locks cannot tell a held lock: on btrfs its device numbers are not
# the ones stat reports.
lists_locked() {  # lists_locked LOCK MESSAGE: prints the line saying LOCK is held
  local lock=$1 line rest lock_call="Could not get lock %s"
  if command -v gettext >/dev/null; then
    lock_call=$(gettext -d libapt-pkg6.0 -- "$lock_call") || lock_call="Could not get lock %s"
  fi
  lock_call="E: ${lock_call//"%s"/"$lock"} - open (13: "
  while IFS= read -r line; do
    [[ $line == "E: "*"$lock"* ]] || continue
    rest=${line//"$lock"/}
    if [[ $rest =~ \ -\ [^\ ]+\ \(([0-9]+):\ .*\)$ ]]; then
      case ${BASH_REMATCH[1]} in
        11) ;;
        13) [[ $line == "$lock_call"* ]] || continue ;;
        *) continue ;;
      esac
    elif [[ $rest != *[0-9]* ]]; then
      continue  # no holder's process number
    fi
    echo "$line"
    return 0
  done <<<"$2"
  return 1
}
update_lists() {
  local lists="" lock err rc line told="" end=$((SECONDS + LOCK_WAIT))
  eval "$(apt-config shell lists Dir::State::Lists/d)"
  lock=${lists:-/var/lib/apt/lists/}lock
  while :; do
    rc=0
    # apt-get's errors are read here, its other output passes.
    { err=$("${apt[@]}" -o DPkg::Lock::Timeout="$LOCK_WAIT" update -qq 2>&1 >&3 3>&-) || rc=$?; } 3>&1
    if ((rc == 0)) || ! line=$(lists_locked "$lock" "$err"); then
      [[ -z $err ]] || echo "$err" >&2
      return "$rc"
    fi
    if ((SECONDS >= end)); then
      echo "install-deps.sh: the package lists are still locked after $LOCK_WAIT s" >&2
      echo "$err" >&2
      return "$rc"
    fi
    # Once per holder.
    if [[ $line != "$told" ]]; then
      echo "waiting for the package lists' lock (up to $LOCK_WAIT s): $line" >&2
      told=$line
    fi
    sleep "$LOCK_POLL"
  done
}

update_lists
"${apt[@]}" -o DPkg::Lock::Timeout="$LOCK_WAIT" install -y -qq --no-install-recommends "${missing[@]}"
