#!/usr/bin/env bash
# readme_try_it.sh SOURCE_DIR BUILD_DIR
#
# Runs the README's "Try it" commands exactly as written, taken from the
# README itself (the code block after each "<!-- try-it:NAME -->" marker), in
# three network namespaces standing for three machines: "server" runs the
# server block, two nodes run the node block, each with a mount namespace of
# its own (its own /etc/machine-id, host name and ./run directory, as a
# separate machine would have), then the check block runs on the first node
# until it passes or the wait runs out, and the API block on the first node
# until its answer shows a direct route to the second one; the same call on
# /api/info and /api/routes must answer too, and the node's file must be the
# one the page lists, unchanged since its start. Needs root; exit 77 is a skip
# (no root, or a build directory other than the one the README names).
set -euo pipefail

SRC=$(realpath "$1")
BUILD=$(realpath "$2")
SKIP=77
[[ ${CI:-} == true ]] && SKIP=1

cannot_run() {
  echo "readme_try_it: skipped: $*"
  exit "$SKIP"
}
[[ $(id -u) -eq 0 ]] || cannot_run "needs root (network namespaces, TUN devices)"
[[ $BUILD == "$SRC/build/default" ]] || {
  echo "readme_try_it: skipped: the README's commands use build/default, this is $BUILD"
  exit 77
}
for tool in ip unshare ping curl python3; do
  command -v "$tool" >/dev/null || cannot_run "needs $tool"
done

# The code block after a marker, without its fences.
block() {
  awk -v marker="<!-- try-it:$1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$SRC/README.md"
}
SERVER_CMDS=$(block server)
NODE_CMDS=$(block node)
CHECK_CMDS=$(block check)
API_CMDS=$(block api)
for name in SERVER_CMDS NODE_CMDS CHECK_CMDS API_CMDS; do
  [[ -n ${!name} ]] || {
    echo "readme_try_it: README has no block for $name"
    exit 1
  }
done

PREFIX="qeltry$$"
NS_S="${PREFIX}s" NS_A="${PREFIX}a" NS_B="${PREFIX}b"
WORK=$(mktemp -d /tmp/qel-try-it-XXXXXX)
PIDS=()
mkdir -p "$SRC/run"  # the nodes' mount point; the README's block creates it too

cleanup() {
  local code=$?
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  local ns
  for ns in "$NS_A" "$NS_B" "$NS_S"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  if [[ $code -ne 0 ]]; then
    for f in "$WORK"/*.out "$WORK"/*.json; do
      [[ -f $f ]] && { echo "---- $(basename "$f")"; tail -n 40 "$f"; }
    done
  fi
  rm -rf "$WORK"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$NS_S" "$NS_A" "$NS_B"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${PREFIX}va" netns "$NS_A" type veth peer name va netns "$NS_S"
ip link add "${PREFIX}vb" netns "$NS_B" type veth peer name vb netns "$NS_S"
ip -n "$NS_S" addr add 10.98.1.1/24 dev va
ip -n "$NS_S" addr add 10.98.2.1/24 dev vb
ip -n "$NS_A" addr add 10.98.1.2/24 dev "${PREFIX}va"
ip -n "$NS_B" addr add 10.98.2.2/24 dev "${PREFIX}vb"
ip -n "$NS_S" link set va up
ip -n "$NS_S" link set vb up
ip -n "$NS_A" link set "${PREFIX}va" up
ip -n "$NS_B" link set "${PREFIX}vb" up
ip -n "$NS_A" route add 10.98.2.0/24 via 10.98.1.1
ip -n "$NS_B" route add 10.98.1.0/24 via 10.98.2.1
ip netns exec "$NS_S" sysctl -qw net.ipv4.ip_forward=1

# Starts a block in its own process group (so that the clean-up reaches what
# it started) and remembers it.
start() {  # start NAME NS SCRIPT [WRAPPER...]
  local name=$1 ns=$2 script=$3
  shift 3
  setsid ip netns exec "$ns" "$@" bash -c "$script" >"$WORK/$name.out" 2>&1 </dev/null &
  PIDS+=($!)
}

# Waits for a condition; the bound only ends a run that hangs.
wait_for() {  # wait_for WHAT SECONDS COMMAND...
  local what=$1 limit=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || {
      echo "readme_try_it: FAILED: no $what within ${limit} s"
      return 1
    }
    sleep 0.2
  done
}

echo "== server block, in $NS_S"
start server "$NS_S" "cd '$SRC' && $SERVER_CMDS"
server_ready() { grep -q '^ready tls=' "$WORK/server.out"; }
wait_for "ready line from the server" 120 server_ready
FP=$(sed -n 's/^ready .*fingerprint=\([0-9a-f]*\).*/\1/p' "$WORK/server.out")
[[ ${#FP} -eq 64 ]] || {
  echo "readme_try_it: FAILED: no fingerprint in: $(cat "$WORK/server.out")"
  exit 1
}

# Each node: its own machine id, host name and ./run (ip netns exec gives it a
# mount namespace, unshare a host name), then the node block as written, with
# SERVER and FP set as the README tells.
node() {  # node NAME NS
  local name=$1 ns=$2
  mkdir -p "$WORK/$name/run"
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$WORK/$name/machine-id"
  echo >>"$WORK/$name/machine-id"
  start "$name" "$ns" "
    set -e
    mount --bind '$WORK/$name/machine-id' /etc/machine-id
    mount --bind '$WORK/$name/run' '$SRC/run'
    hostname 'try-$name'
    cd '$SRC'
    export SERVER=10.98.1.1 FP=$FP
    $NODE_CMDS" unshare --uts
}
node a "$NS_A"
node b "$NS_B"

echo "== node blocks, in $NS_A and $NS_B"
started() { grep -q 'Network Started: ' "$WORK/$1.out"; }
wait_for "registration of node a" 90 started a
wait_for "registration of node b" 90 started b
grep -h 'Network Started: ' "$WORK/a.out" "$WORK/b.out"

echo "== check block, in $NS_A"
check() { ip netns exec "$NS_A" bash -c "$CHECK_CMDS" >"$WORK/check.out" 2>&1; }
wait_for "ping of both nodes" 60 check
cat "$WORK/check.out"

# The API block as written, then the same call on the two other views it
# names: each a JSON answer with code 0.
api() {  # api VIEW: the block's call on /api/VIEW, its answer in $WORK/VIEW.json (/ as -)
  ip netns exec "$NS_A" bash -c "${API_CMDS//api\/peers/api/$1}" >"$WORK/${1//\//-}.json" 2>&1
}
answers() {  # answers VIEW [PYTHON-CONDITION on the answer's data `d`]
  api "$1" && python3 -c '
import json, sys
a = json.load(open(sys.argv[1]))
d = a.get("data")
sys.exit(0 if a.get("code") == 0 and eval(sys.argv[2]) else 1)' "$WORK/${1//\//-}.json" "${2:-True}" 2>/dev/null
}
IP_B=$(sed -n 's/.*Network Started: \([0-9.]*\)\/.*/\1/p' "$WORK/b.out" | head -n 1)
echo "== API block, in $NS_A: a direct route to $IP_B"
direct="any(p['ip'] == '$IP_B' and p['route'] and p['route']['metric'] == 1 for p in d)"
wait_for "direct route to $IP_B in the API block's answer" 60 answers peers "$direct"
python3 -m json.tool "$WORK/peers.json"
wait_for "an answer of /api/routes" 10 answers routes
# The node's file is the one the page lists, and unchanged since its start.
wait_for "try.toml in the page's configuration list" 10 \
  answers config/list "any(c['file_name'] == 'try.toml' for c in d)"
wait_for "an answer of /api/info with an unchanged file" 10 \
  answers info "d['config_changed'] is False and d['current_config_file'] == 'try.toml'"
echo "readme_try_it: PASSED"
