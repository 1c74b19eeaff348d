#!/usr/bin/env bash
# install_deps_test.sh SOURCE_DIR
#
# scripts/install-deps.sh as a fresh machine meets it, on a PATH of its own
# that holds the system's commands but none of apt's, dpkg's or sudo: stubs
# stand for apt-get, apt-config, dpkg-query and, where the case has one,
# sudo, so that nothing is ever installed and no network is used:
# - the package lists of its modes (--list): the build set holds what
#   building and running need, ca-certificates among them, and nothing that
#   only `make format` or a benchmark uses;
# - a user without root and without a working sudo is told so at once;
# - a failure of apt-get (no network, an unknown name) ends the script with
#   apt-get's message and status, apt-get called once per step;
# - the lock of the package lists held by another process is waited for, and
#   the update starts once it is released.
# Each apt-get call is recorded by the stub and the whole list compared.
# The cases of a user without root run as nobody when the test is root, and
# as the user running it otherwise (the root cases then go through a sudo
# that needs no password, which runs the same apt-get calls).
set -euo pipefail

SRC=$(realpath "$1")
WORK=$(mktemp -d /tmp/qel-install-deps-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# Readable by nobody, who runs the script in the cases without root.
chmod 755 "$WORK"
cp "$SRC/scripts/install-deps.sh" "$WORK/install-deps.sh"
chmod 644 "$WORK/install-deps.sh"

failures=0
fail() {
  echo "install_deps_test: FAILED: $*"
  failures=$((failures + 1))
}

# ---- the package lists -----------------------------------------------------

# tool_dir DIR: DIR/bin with the system's commands but none of apt's or
# dpkg's, and no sudo.
tool_dir() {
  mkdir -p "$1/bin"
  chmod 755 "$1" "$1/bin"
  ln -s /usr/bin/* /usr/sbin/* "$1/bin/" 2>/dev/null || true
  rm -f "$1/bin/"apt* "$1/bin/"dpkg* "$1/bin/sudo"
}

# For --list: any call of a package tool is a fault.
tool_dir "$WORK/list"
LISTBIN=$WORK/list/bin
for tool in apt-get apt-config dpkg-query sudo; do
  printf '#!/bin/bash\necho "%s $*" >>%s/list-calls\nexit 1\n' "$tool" "$WORK" >"$LISTBIN/$tool"
  chmod 755 "$LISTBIN/$tool"
done
: >"$WORK/list-calls"
declare -A LIST
for mode in build test format; do
  if ! LIST[$mode]=$(env -i PATH="$LISTBIN" /bin/bash "$WORK/install-deps.sh" --list "$mode"); then
    fail "--list $mode exits with an error"
  fi
done
[[ -s $WORK/list-calls ]] && fail "--list called package tools: $(cat "$WORK/list-calls")"

in_list() { grep -qx -- "$2" <<<"${LIST[$1]}"; }
# mode | has or lacks | package
list_cases=(
  "build|has|ca-certificates"
  "build|has|curl"
  "build|has|build-essential"
  "build|has|libssl-dev"
  "build|has|libgtest-dev"
  "build|has|iproute2"
  "build|lacks|clang-format"
  "build|lacks|openssl"
  "test|has|openssl"
  "test|has|libbenchmark-dev"
  "test|lacks|clang-format"
  "format|has|clang-format"
)
for c in "${list_cases[@]}"; do
  IFS='|' read -r mode want package <<<"$c"
  if [[ $want == has ]]; then
    in_list "$mode" "$package" || fail "--list $mode lacks $package"
  else
    in_list "$mode" "$package" && fail "--list $mode holds $package"
  fi
done
# The test set is the build set and more; format is clang-format alone.
while read -r package; do
  in_list test "$package" || fail "--list test lacks $package of the build set"
done <<<"${LIST[build]}"
[[ ${LIST[format]} == clang-format ]] || fail "--list format is not clang-format alone: ${LIST[format]}"

# ---- installing with stubbed tools -----------------------------------------

# make_bin DIR MISSING UPDATE_RC INSTALL_RC SUDO: the stubs of one case.
# dpkg-query reports MISSING (if any) as not installed and every other
# package as installed; apt-get answers update and install with the given
# status and apt-get's own message for it; sudo is absent (none), refuses
# without a password (refuses) or runs the command (works).
make_bin() {
  local dir=$1 missing=$2 update_rc=$3 install_rc=$4 sudo=$5
  tool_dir "$dir"
  mkdir -p "$dir/lists"
  : >"$dir/calls"
  chmod 666 "$dir/calls"
  cat >"$dir/bin/dpkg-query" <<EOF
#!/bin/bash
for p; do :; done
if [[ \$p == "$missing" ]]; then
  echo "dpkg-query: no packages found matching \$p" >&2
  exit 1
fi
printf 'install ok installed'
EOF
  cat >"$dir/bin/apt-config" <<EOF
#!/bin/bash
echo "lists='$dir/lists/'"
EOF
  cat >"$dir/bin/apt-get" <<EOF
#!/bin/bash
echo "\$*" >>"$dir/calls"
for a; do
  case \$a in
    update)
      if [[ $update_rc != 0 ]]; then
        echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" >&2
      fi
      exit $update_rc
      ;;
    install)
      if [[ $install_rc != 0 ]]; then
        echo "E: Unable to locate package $missing" >&2
      fi
      exit $install_rc
      ;;
  esac
done
exit 0
EOF
  case $sudo in
    refuses)
      printf '#!/bin/bash\necho "sudo: a password is required" >&2\nexit 1\n' >"$dir/bin/sudo"
      ;;
    works)
      cat >"$dir/bin/sudo" <<'EOF'
#!/bin/bash
[[ $1 == -n ]] && shift
case $1 in true | -v) exit 0 ;; esac
exec "$@"
EOF
      ;;
  esac
  chmod 755 "$dir/bin/"{apt-get,apt-config,dpkg-query}
  [[ ! -e $dir/bin/sudo ]] || chmod 755 "$dir/bin/sudo"
}

# run_case DIR WHO: the script in mode build, with the case's stubs alone on
# PATH, as root or as a user without root; its output in DIR/out, its exit
# status printed. The bound only ends a run that hangs.
run_case() {
  local dir=$1 who=$2 as=()
  if [[ $who == user && $EUID -eq 0 ]]; then
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  local rc=0
  timeout 60 "${as[@]}" env -i PATH="$dir/bin" /bin/bash "$WORK/install-deps.sh" build \
    </dev/null >"$dir/out" 2>&1 || rc=$?
  echo "$rc"
}

update_call="-o DPkg::Lock::Timeout=300 update -qq"
install_call() { echo "-o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends $1"; }

# name | who | sudo | missing | update status | install status | exit | apt-get calls | output holds
cases=(
  "no root, no sudo|user|none|curl|0|0|1||needs root, and sudo is not installed"
  "no root, sudo asks for a password|user|refuses|curl|0|0|1||needs root, and sudo does not let this user"
  "no root, nothing missing|user|none||0|0|0||"
  "no root, sudo without a password|user|works|curl|0|0|0|update install|installing: curl"
  "root, no network|root|none|curl|100|0|100|update|Temporary failure resolving"
  "root, unknown package|root|none|curl|0|100|100|update install|E: Unable to locate package curl"
  "root installs what is missing|root|none|ca-certificates|0|0|0|update install|installing: ca-certificates"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name who sudo missing update_rc install_rc want_rc want_calls want_text <<<"$c"
  n=$((n + 1))
  dir=$WORK/case$n
  # Not root: the root cases go through a sudo that needs no password.
  [[ $who == root && $EUID -ne 0 ]] && sudo=works
  make_bin "$dir" "$missing" "$update_rc" "$install_rc" "$sudo"
  rc=$(run_case "$dir" "$who")
  expected_calls=""
  for step in $want_calls; do
    case $step in
      update) expected_calls+="$update_call"$'\n' ;;
      install) expected_calls+="$(install_call "$missing")"$'\n' ;;
    esac
  done
  if [[ $rc != "$want_rc" ]]; then
    fail "$name: exit status $rc, expected $want_rc; output: $(cat "$dir/out")"
  fi
  if [[ $(cat "$dir/calls") != "${expected_calls%$'\n'}" ]]; then
    fail "$name: apt-get calls:"$'\n'"$(cat "$dir/calls")"$'\n'"expected:"$'\n'"$expected_calls"
  fi
  if [[ -n $want_text ]] && ! grep -qF -- "$want_text" "$dir/out"; then
    fail "$name: output lacks '$want_text': $(cat "$dir/out")"
  fi
  if [[ -z $want_text ]] && [[ -s $dir/out ]]; then
    fail "$name: output where none was expected: $(cat "$dir/out")"
  fi
done

# ---- the lock of the package lists -----------------------------------------

# Waits for a condition; the bound only ends a run that hangs.
wait_for() {  # wait_for WHAT COMMAND...
  local what=$1 end=$((SECONDS + 60))
  shift
  until "$@"; do
    ((SECONDS < end)) || {
      fail "no $what within 60 s"
      return 1
    }
    sleep 0.1
  done
}

# Another apt-get's hold on the lists: a POSIX lock on lists/lock, as apt
# takes it, held by a helper until the test closes the helper's input. The
# script waits, naming the holder, and calls apt-get only once it is free.
lists_lock_case() {
  local dir=$WORK/locked sudo=none holder runner
  [[ $EUID -ne 0 ]] && sudo=works
  make_bin "$dir" curl 0 0 "$sudo"
  mkfifo "$dir/hold"
  python3 -c '
import fcntl, sys
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
sys.stdin.read()
' "$dir/lists/lock" "$dir/locked" <"$dir/hold" &
  holder=$!
  exec 9>"$dir/hold"
  locked() { [[ -e $dir/locked ]]; }
  waiting() { grep -qF "locked by process $holder (python3)" "$dir/out" 2>/dev/null; }
  if ! wait_for "lock held by the helper" locked; then
    exec 9>&-
    wait "$holder" || true
    return
  fi
  # Without the fifo's write end, which only the test may hold.
  (exec 9>&- && run_case "$dir" root >"$dir/rc") &
  runner=$!
  if wait_for "message naming the lock's holder" waiting && [[ -s $dir/calls ]]; then
    fail "lists locked: apt-get ran while the lists were locked: $(cat "$dir/calls")"
  fi
  exec 9>&-
  wait "$holder" || true
  wait "$runner" || true
  if [[ $(cat "$dir/rc") != 0 ]]; then
    fail "lists locked: exit status $(cat "$dir/rc"); output: $(cat "$dir/out")"
  fi
  if [[ $(cat "$dir/calls") != "$update_call"$'\n'"$(install_call curl)" ]]; then
    fail "lists locked: apt-get calls after the release: $(cat "$dir/calls")"
  fi
}
lock_case="and the lists lock"
if command -v python3 >/dev/null; then
  lists_lock_case
else
  lock_case="; the lists lock case skipped: it needs python3 to hold a lock"
fi

if ((failures)); then
  exit 1
fi
echo "install_deps_test: PASSED ($n cases $lock_case)"
