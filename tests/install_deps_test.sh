#!/usr/bin/env bash
# install_deps_test.sh SOURCE_DIR
#
# scripts/install-deps.sh as a fresh machine meets it, on a PATH of its own
# that holds the system's commands but none of apt's, dpkg's or sudo: stubs
# stand for apt-get, apt-config, dpkg-query and, where the case has one,
# sudo, so that nothing is ever installed and no network is used:
# - the package lists of its modes (--list, before or after the mode): the
#   build set holds what building and running need, ca-certificates among
#   them, and nothing that only `make format` or a benchmark uses;
# - an extra or unknown argument is refused with the usage line, before any
#   package tool runs;
# - a user without root is let through by a sudo that runs apt-get without a
#   password, even one that allows nothing else, and told at once what sudo
#   said otherwise;
# - a failure of apt-get (no network, an unknown name) ends the script with
#   apt-get's message and status, apt-get called once per step;
# - `update` failing on a held lock of the package lists, in whichever
#   language apt says it, is tried again (the holder named) until it passes
#   or the wait's limit is reached; a lock file that cannot be opened, apt's
#   warning about a read-only one and every other failure end the script at
#   once with apt's message. apt's own lines are used, as apt 2.6 prints them.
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

# The system's commands but none of apt's or dpkg's, and no sudo: the end of
# every case's PATH, after the directory of its stubs.
SYSBIN=$WORK/system/bin
mkdir -p "$SYSBIN"
chmod 755 "$WORK/system" "$SYSBIN"
ln -s /usr/bin/* /usr/sbin/* "$SYSBIN/" 2>/dev/null || true
rm -f "$SYSBIN/"apt* "$SYSBIN/"dpkg* "$SYSBIN/sudo"

# stub_dir DIR: DIR/bin, for the stubs of a case.
stub_dir() {
  mkdir -p "$1/bin"
  chmod 755 "$1" "$1/bin"
}

# For --list: any call of a package tool is a fault.
stub_dir "$WORK/list"
LISTBIN=$WORK/list/bin
for tool in apt-get apt-config dpkg-query sudo; do
  printf '#!/bin/bash\necho "%s $*" >>%s/list-calls\nexit 1\n' "$tool" "$WORK" >"$LISTBIN/$tool"
  chmod 755 "$LISTBIN/$tool"
done
LISTBIN=$LISTBIN:$SYSBIN
: >"$WORK/list-calls"
declare -A LIST
for mode in build test format; do
  if ! LIST[$mode]=$(env -i PATH="$LISTBIN" /bin/bash "$WORK/install-deps.sh" --list "$mode"); then
    fail "--list $mode exits with an error"
  fi
done
# --list after the mode, or alone (the default mode), is the same list.
if ! after=$(env -i PATH="$LISTBIN" /bin/bash "$WORK/install-deps.sh" build --list); then
  fail "build --list exits with an error"
fi
[[ $after == "${LIST[build]}" ]] || fail "build --list differs from --list build: $after"
if ! alone=$(env -i PATH="$LISTBIN" /bin/bash "$WORK/install-deps.sh" --list); then
  fail "--list alone exits with an error"
fi
[[ $alone == "${LIST[build]}" ]] || fail "--list alone differs from --list build: $alone"
[[ -s $WORK/list-calls ]] && fail "--list called package tools: $(cat "$WORK/list-calls")"

# Refused arguments: the usage line, exit status 2, no package tool called.
refused_cases=(
  "build extra"
  "--list build extra"
  "bogus"
  "--list bogus"
  "build test"
  "--list --list"
)
for args in "${refused_cases[@]}"; do
  : >"$WORK/list-calls"
  rc=0
  # shellcheck disable=SC2086
  out=$(env -i PATH="$LISTBIN" /bin/bash "$WORK/install-deps.sh" $args 2>&1) || rc=$?
  [[ $rc == 2 ]] || fail "'$args': exit status $rc, expected 2; output: $out"
  grep -qxF "usage: install-deps.sh [--list] [build|test|format]" <<<"$out" ||
    fail "'$args': no usage line: $out"
  [[ -s $WORK/list-calls ]] && fail "'$args' called package tools: $(cat "$WORK/list-calls")"
done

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

# update_says OUTCOME LISTS: the message of a failed `update`, LISTS being
# the lists directory.
update_says() {
  case $1 in
    offline)
      echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'"
      ;;
    locked)
      echo "E: Could not get lock ${2}lock. It is held by process 4242 (unattended-upgr)"
      echo "E: Unable to lock directory $2"
      ;;
    said)
      # The lines of the case in LOCK_CASE_SAYS, LISTS standing for the lists
      # directory.
      printf '%b\n' "${LOCK_CASE_SAYS//LISTS/$2}"
      ;;
  esac
}

# make_bin DIR MISSING UPDATES INSTALL_RC SUDO: the stubs of one case.
# dpkg-query reports MISSING (if any) as not installed and every other
# package as installed. apt-get answers its Nth update after the Nth word of
# UPDATES (the last one for the rest): ok, or status 100 with apt's message
# for offline, locked (the holder named) or said (LOCK_CASE_SAYS); install with INSTALL_RC and apt's message for it; --version, which
# changes nothing and is not recorded, with its version. sudo is absent
# (none), asks for a password (asks), runs apt-get alone without a password
# (apt-get), runs nothing (denies) or anything (works).
make_bin() {
  local dir=$1 missing=$2 updates=$3 install_rc=$4 sudo=$5 outcome n=0
  stub_dir "$dir"
  mkdir -p "$dir/lists" "$dir/updates"
  : >"$dir/calls"
  chmod 666 "$dir/calls"
  for outcome in $updates; do
    n=$((n + 1))
    update_says "$outcome" "$dir/lists/" >"$dir/updates/$n"
    [[ $outcome == ok ]] && echo 0 >"$dir/updates/$n.rc" || echo 100 >"$dir/updates/$n.rc"
  done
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
if [[ \$1 == --version ]]; then
  echo "apt 2.6.1 (amd64)"
  exit 0
fi
echo "\$*" >>"$dir/calls"
for a; do
  case \$a in
    update)
      n=\$(grep -c ' update ' "$dir/calls")
      ((n <= $n)) || n=$n
      cat "$dir/updates/\$n" >&2
      exit \$(cat "$dir/updates/\$n.rc")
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
    asks)
      printf '#!/bin/bash\necho "sudo: a password is required" >&2\nexit 1\n' >"$dir/bin/sudo"
      ;;
    apt-get | denies)
      cat >"$dir/bin/sudo" <<EOF
#!/bin/bash
[[ \$1 == -n ]] && shift
[[ $sudo == apt-get && \$1 == apt-get ]] && exec "\$@"
echo "Sorry, user nobody is not allowed to execute '/usr/bin/\$*' as root on host." >&2
exit 1
EOF
      ;;
    works)
      cat >"$dir/bin/sudo" <<'EOF'
#!/bin/bash
[[ $1 == -n ]] && shift
exec "$@"
EOF
      ;;
  esac
  chmod 755 "$dir/bin/"{apt-get,apt-config,dpkg-query}
  [[ ! -e $dir/bin/sudo ]] || chmod 755 "$dir/bin/sudo"
}

# run_case DIR WHO [VAR=VALUE...]: the script in mode build, with the case's
# stubs and the system's other commands on PATH and the given environment,
# as root or as a user without root; its output in DIR/out, its exit status printed. The wait for
# the lists' lock polls without a pause, since the stubs' answers come in a
# fixed order. The bound only ends a run that hangs.
run_case() {
  local dir=$1 who=$2 as=()
  shift 2
  if [[ $who == user && $EUID -eq 0 ]]; then
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  local rc=0
  timeout 60 "${as[@]}" env -i PATH="$dir/bin:$SYSBIN" INSTALL_DEPS_LOCK_POLL=0 "$@" \
    /bin/bash "$WORK/install-deps.sh" build </dev/null >"$dir/out" 2>&1 || rc=$?
  echo "$rc"
}

update_call() { echo "-o DPkg::Lock::Timeout=$1 update -qq"; }
install_call() { echo "-o DPkg::Lock::Timeout=$1 install -y -qq --no-install-recommends $2"; }

# The updates column lists the answers to each `update` (make_bin); an empty
# lock wait is the script's own; LISTS in the output stands for the case's
# lists directory.
# name | who | sudo | missing | updates | install status | lock wait | exit | apt-get calls | output holds
cases=(
  "no root, no sudo|user|none|curl|ok|0||1||needs root, and sudo is not installed"
  "no root, sudo asks for a password|user|asks|curl|ok|0||1||needs root, and sudo asks this user for a password, which needs a terminal (sudo: a password is required)"
  "no root, sudo allows nothing|user|denies|curl|ok|0||1||needs root, and sudo does not allow this user to run apt-get (Sorry, user nobody is not allowed"
  "no root, nothing missing|user|none||ok|0||0||"
  "no root, sudo without a password|user|works|curl|ok|0||0|update install|installing: curl"
  "no root, sudo allows apt-get alone|user|apt-get|curl|ok|0||0|update install|installing: curl"
  "root, no network|root|none|curl|offline|0||100|update|Temporary failure resolving"
  "root, unknown package|root|none|curl|ok|100||100|update install|E: Unable to locate package curl"
  "root installs what is missing|root|none|ca-certificates|ok|0||0|update install|installing: ca-certificates"
  "lists locked, then free|root|none|curl|locked locked ok|0||0|update update update install|waiting for the package lists' lock (up to 300 s): E: Could not get lock LISTSlock. It is held by process 4242 (unattended-upgr)"
  "lists locked, sudo allows apt-get alone|user|apt-get|curl|locked ok|0||0|update update install|It is held by process 4242 (unattended-upgr)"
  "lists locked past the wait|root|none|curl|locked|0|0|100|update|still locked after 0 s"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name who sudo missing updates install_rc lock_wait want_rc want_calls want_text <<<"$c"
  n=$((n + 1))
  dir=$WORK/case$n
  # Not root: the root cases go through a sudo that needs no password.
  [[ $who == root && $EUID -ne 0 ]] && sudo=works
  make_bin "$dir" "$missing" "$updates" "$install_rc" "$sudo"
  env_vars=()
  [[ -z $lock_wait ]] || env_vars=("INSTALL_DEPS_LOCK_WAIT=$lock_wait")
  rc=$(run_case "$dir" "$who" "${env_vars[@]}")
  expected_calls=""
  for step in $want_calls; do
    case $step in
      update) expected_calls+="$(update_call "${lock_wait:-300}")"$'\n' ;;
      install) expected_calls+="$(install_call "${lock_wait:-300}" "$missing")"$'\n' ;;
    esac
  done
  want_text=${want_text//LISTS/$dir/lists/}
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

# What a failed `update` says about the lists' lock, in apt 2.6's own lines
# (LISTS: the lists directory; \n between lines): only a held lock is waited
# out, the wait naming apt's first line; anything else ends the script at
# once with all of apt's lines and its status, `update` called once. The lock
# call's EACCES holds the same number as an open that is refused: only the
# words tell them apart, in German as apt's catalogue has them (gettext-base
# and apt's translations must be installed).
# name | apt's errors | waited out | environment
lock_cases=(
  "held, the holder named|E: Could not get lock LISTSlock. It is held by process 4242 (unattended-upgr)\nE: Unable to lock directory LISTS|yes"
  "held, the holder's name not found|E: Could not get lock LISTSlock. It is held by process 4242\nE: Unable to lock directory LISTS|yes"
  "held, no holder found (EAGAIN)|E: Could not get lock LISTSlock - open (11: Resource temporarily unavailable)\nE: Unable to lock directory LISTS|yes"
  "held, no holder found (EACCES)|E: Could not get lock LISTSlock - open (13: Permission denied)\nE: Unable to lock directory LISTS|yes"
  "held, said in German|E: Sperre LISTSlock konnte nicht erlangt werden. Sie wird von Prozess 4242 (unattended-upgr) gehalten.\nE: Das Verzeichnis LISTS kann nicht gesperrt werden.|yes|LANGUAGE=de LC_ALL=C.UTF-8"
  "held, no holder found, said in German|E: Sperre LISTSlock konnte nicht erlangt werden. - open (11: Die Ressource ist zur Zeit nicht verfügbar)\nE: Das Verzeichnis LISTS kann nicht gesperrt werden.|yes|LANGUAGE=de LC_ALL=C.UTF-8"
  "held, no holder found (EACCES), said in German|E: Sperre LISTSlock konnte nicht erlangt werden. - open (13: Keine Berechtigung)\nE: Das Verzeichnis LISTS kann nicht gesperrt werden.|yes|LANGUAGE=de LC_ALL=C.UTF-8"
  "the lock file cannot be opened|E: Could not open lock file LISTSlock - open (13: Permission denied)\nE: Unable to lock directory LISTS|no"
  "the lock file cannot be opened, said in German|E: Sperrdatei LISTSlock konnte nicht geöffnet werden. - open (13: Keine Berechtigung)\nE: Das Verzeichnis LISTS kann nicht gesperrt werden.|no|LANGUAGE=de LC_ALL=C.UTF-8"
  "a read-only lock file beside another error|W: Not using locking for read only lock file LISTSlock\nE: The repository 'http://deb.debian.org/debian bookworm Release' does not have a Release file.|no"
  "another error naming the lists|E: List directory LISTSpartial is missing. - Acquire (30: Read-only file system)|no"
)
for c in "${lock_cases[@]}"; do
  IFS='|' read -r name says waited env_vars <<<"$c"
  n=$((n + 1))
  dir=$WORK/case$n
  sudo=none
  [[ $EUID -ne 0 ]] && sudo=works
  LOCK_CASE_SAYS=$says make_bin "$dir" curl "said ok" 0 "$sudo"
  # shellcheck disable=SC2086
  rc=$(run_case "$dir" root $env_vars)
  said=$(LOCK_CASE_SAYS=$says update_says said "$dir/lists/")
  if [[ $waited == yes ]]; then
    want_rc=0 expected_calls="$(update_call 300)"$'\n'"$(update_call 300)"$'\n'"$(install_call 300 curl)"
    want_text="waiting for the package lists' lock (up to 300 s): ${said%%$'\n'*}"
  else
    want_rc=100 expected_calls=$(update_call 300) want_text=$said
  fi
  [[ $rc == "$want_rc" ]] || fail "$name: exit status $rc, expected $want_rc; output: $(cat "$dir/out")"
  [[ $(cat "$dir/calls") == "$expected_calls" ]] ||
    fail "$name: apt-get calls:"$'\n'"$(cat "$dir/calls")"$'\n'"expected:"$'\n'"$expected_calls"
  [[ $(cat "$dir/out") == *"$want_text"* ]] ||
    fail "$name: output lacks '$want_text': $(cat "$dir/out")"
done

if ((failures)); then
  exit 1
fi
echo "install_deps_test: PASSED (${#refused_cases[@]} refused argument lists, $n install cases)"
