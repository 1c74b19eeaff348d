#!/usr/bin/env bash
# Two qel2 nodes ping each other through the test relay server.
#
# Three network namespaces on this host: "srv" runs qel-test-server, "a" and
# "b" each run one qel2 and reach the server over a veth pair. Each qel2 saves
# a configuration and starts it through its own management API; the ping
# then goes from a's TUN device to b's virtual address, relayed by the server.
# Everything this script makes is removed at the end, also on failure, Ctrl+C
# or SIGKILL (a detached guard removes it once this shell is gone). Needs root.
#
#   scripts/demo.sh [--check] [BUILD_DIR]    (default build/default)
#
# --check makes it a test: every API answer must succeed, both nodes ping each
# other, and stopping through the API takes the TUN address away again.
# Exit 77 means "cannot run here" (no root, no CAP_NET_ADMIN, no TUN, no ip);
# with CI=true that is a failure (exit 1) instead.
set -euo pipefail

CHECK=0
if [[ ${1:-} == --check ]]; then
  CHECK=1
  shift
fi
BUILD=${1:-build/default}

cannot_run() {
  echo "demo: $*" >&2
  [[ ${CI:-} == true ]] && exit 1
  exit 77
}
[[ $(id -u) == 0 ]] || cannot_run "needs root (network namespaces, TUN devices)"
capeff=$(awk '/^CapEff:/ {print $2}' /proc/self/status)
(((0x$capeff >> 12) & 1)) || cannot_run "needs CAP_NET_ADMIN"
[[ -c /dev/net/tun ]] || cannot_run "needs /dev/net/tun"
command -v ip >/dev/null || cannot_run "needs the ip command"
command -v curl >/dev/null || cannot_run "needs curl"

[[ -x $BUILD/src/qel2 && -x $BUILD/tests/qel-test-server ]] || {
  echo "demo: build first (make build)" >&2
  exit 1
}
QEL2=$(realpath "$BUILD/src/qel2")
SERVER=$(realpath "$BUILD/tests/qel-test-server")
PREFIX="qeldemo$$"
NS_S="${PREFIX}s" NS_A="${PREFIX}a" NS_B="${PREFIX}b"
WORK=$(mktemp -d /tmp/qel-demo-XXXXXX)
TOKEN="demo-token-0123456789abcdef"
PORT=29872
PIDS=()

say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

# Kills what runs in the namespaces, deletes them and the work directory.
teardown() {  # teardown NS...
  local ns
  for ns in "$@"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

cleanup() {
  local code=$?
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  teardown "$NS_A" "$NS_B" "$NS_S"
  rm -rf "$WORK"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A SIGKILL (a test driver's time-out) runs no trap: a guard outside this
# process tree waits for this shell to go and then clears up. It checks the
# start time too, so a recycled pid cannot keep it waiting or let it take
# another run's namespaces.
start_time() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || true; }
guard() {  # guard PID START WORK NS...
  local pid=$1 start=$2 work=$3
  shift 3
  while [[ $(start_time "$pid") == "$start" ]]; do sleep 0.5; done
  teardown "$@"
  rm -rf "$work"
}
setsid -f bash -c "$(declare -f start_time teardown guard); guard \"\$@\"" guard \
  $$ "$(start_time $$)" "$WORK" "$NS_A" "$NS_B" "$NS_S" </dev/null >/dev/null 2>&1

say "namespaces $NS_S (server), $NS_A and $NS_B (nodes)"
for ns in "$NS_S" "$NS_A" "$NS_B"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${PREFIX}va" netns "$NS_A" type veth peer name va netns "$NS_S"
ip link add "${PREFIX}vb" netns "$NS_B" type veth peer name vb netns "$NS_S"
ip -n "$NS_S" addr add 10.99.1.1/24 dev va
ip -n "$NS_S" addr add 10.99.2.1/24 dev vb
ip -n "$NS_A" addr add 10.99.1.2/24 dev "${PREFIX}va"
ip -n "$NS_B" addr add 10.99.2.2/24 dev "${PREFIX}vb"
ip -n "$NS_S" link set va up
ip -n "$NS_S" link set vb up
ip -n "$NS_A" link set "${PREFIX}va" up
ip -n "$NS_B" link set "${PREFIX}vb" up

say "qel-test-server on port $PORT"
ip netns exec "$NS_S" "$SERVER" --listen 0.0.0.0 --tls "$PORT" --no-wss >"$WORK/server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^ready' "$WORK/server.log" && break; sleep 0.1; done
grep '^ready' "$WORK/server.log" || { cat "$WORK/server.log"; fail "the server did not start"; }

api() {  # api NS METHOD PATH [JSON]
  local ns=$1 method=$2 path=$3 body=${4:-}
  local args=(-s --max-time 10 -X "$method" -H "Authorization: Bearer $TOKEN"
    "http://127.0.0.1:19099$path")
  [[ -n $body ]] && args+=(-H 'Content-Type: application/json' -d "$body")
  ip netns exec "$ns" curl "${args[@]}"
}

# Under --check an answer must carry code 0.
expect_ok() {  # expect_ok WHAT ANSWER
  echo "$1 $2"
  [[ $CHECK == 0 || $2 == *'"code":0'* ]] || fail "$1 was refused"
}

start_node() {  # start_node NS NAME SERVER_IP
  local ns=$1 name=$2 server_ip=$3
  mkdir -p "$WORK/$name"
  (cd "$WORK/$name" && exec ip netns exec "$ns" "$QEL2" --addr 127.0.0.1:19099 --token "$TOKEN") \
    >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  local up=0
  for _ in $(seq 100); do
    api "$ns" GET /api/version >/dev/null 2>&1 && up=1 && break
    sleep 0.1
  done
  [[ $up == 1 ]] || { cat "$WORK/$name.log"; fail "$name: the API did not come up"; }
  local config="network_code = \\\"demo\\\"\\nserver = [\\\"tcp://$server_ip:$PORT\\\"]\\ndevice_id = \\\"$name\\\"\\n"
  expect_ok "$name: save " "$(api "$ns" POST /api/config "{\"file_name\":\"demo.toml\",\"config\":\"$config\"}")"
  expect_ok "$name: start" "$(api "$ns" POST /api/start '{"file_name":"demo.toml"}')"
}

status_of() { api "$1" GET '/api/start/status?file_name=demo.toml' || true; }

wait_running() {  # wait_running NS NAME
  local ns=$1 name=$2 status=""
  for _ in $(seq 150); do
    status=$(status_of "$ns")
    [[ $status == *running* ]] && break
    [[ $status == *stopped* ]] && break
    sleep 0.2
  done
  echo "$name: $status"
  say "instance log of $name"
  api "$ns" GET '/api/instance/logs?file_name=demo.toml' | tr '{' '\n' | grep -o '"message":"[^"]*"' || true
  [[ $status == *running* ]] || { cat "$WORK/$name.log"; fail "$name is not running"; }
}

say "node a and node b save and start a configuration through their API"
start_node "$NS_A" a 10.99.1.1
start_node "$NS_B" b 10.99.2.1
wait_running "$NS_A" a
wait_running "$NS_B" b

virtual_ip() {  # the node's TUN address
  ip -n "$1" -4 -o addr show | awk '$4 ~ /^10\.26\./ {split($4, a, "/"); print a[1]}' | head -1
}
IP_A=$(virtual_ip "$NS_A")
IP_B=$(virtual_ip "$NS_B")
say "a is $IP_A, b is $IP_B"
[[ -n $IP_A && -n $IP_B ]] || fail "a node has no virtual address"

say "ping from a to b's virtual address"
ip netns exec "$NS_A" ping -c 3 -W 2 "$IP_B"

if [[ $CHECK == 1 ]]; then
  say "ping from b to a's virtual address"
  ip netns exec "$NS_B" ping -c 3 -W 2 "$IP_A"
  say "both nodes stop through their API"
  for node in "$NS_A:a" "$NS_B:b"; do
    ns=${node%%:*} name=${node#*:}
    expect_ok "$name: stop " "$(api "$ns" POST /api/stop '{"file_name":"demo.toml"}')"
    gone=0
    for _ in $(seq 100); do
      if [[ $(status_of "$ns") == *stopped* && -z $(virtual_ip "$ns") ]]; then
        gone=1
        break
      fi
      sleep 0.1
    done
    [[ $gone == 1 ]] || fail "$name: still running or still holding its virtual address after stop"
    echo "$name: stopped, no virtual address"
  done
fi
say "done"
