#!/usr/bin/env bash
# Two qel2 nodes ping each other through the test relay server.
#
# Three network namespaces on this host: "srv" runs qel-test-server, "a" and
# "b" each run one qel2 and reach the server over a veth pair. Each qel2 saves
# a configuration and starts it through its own management API; the ping
# then goes from a's TUN device to b's virtual address, relayed by the server.
# Everything this script makes is removed at the end, also on failure or
# Ctrl+C. Needs root.
#
#   scripts/demo.sh [BUILD_DIR]    (default build/default)
set -euo pipefail

BUILD=${1:-build/default}
QEL2=$(realpath "$BUILD/src/qel2")
SERVER=$(realpath "$BUILD/tests/qel-test-server")
PREFIX="qeldemo$$"
NS_S="${PREFIX}s" NS_A="${PREFIX}a" NS_B="${PREFIX}b"
WORK=$(mktemp -d /tmp/qel-demo-XXXXXX)
TOKEN="demo-token-0123456789abcdef"
PORT=29872
PIDS=()

say() { printf '\n== %s\n' "$*"; }

cleanup() {
  local code=$?
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$NS_A" "$NS_B" "$NS_S"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[[ $(id -u) == 0 ]] || { echo "demo: needs root (network namespaces, TUN devices)" >&2; exit 1; }
[[ -x $QEL2 && -x $SERVER ]] || { echo "demo: build first (make build)" >&2; exit 1; }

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
grep '^ready' "$WORK/server.log" || { cat "$WORK/server.log"; exit 1; }

api() {  # api NS METHOD PATH [JSON]
  local ns=$1 method=$2 path=$3 body=${4:-}
  local args=(-s -X "$method" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:19099$path")
  [[ -n $body ]] && args+=(-H 'Content-Type: application/json' -d "$body")
  ip netns exec "$ns" curl "${args[@]}"
}

start_node() {  # start_node NS NAME SERVER_IP
  local ns=$1 name=$2 server_ip=$3
  mkdir -p "$WORK/$name"
  (cd "$WORK/$name" && exec ip netns exec "$ns" "$QEL2" --addr 127.0.0.1:19099 --token "$TOKEN") \
    >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    api "$ns" GET /api/version >/dev/null 2>&1 && break
    sleep 0.1
  done
  local config="network_code = \\\"demo\\\"\\nserver = [\\\"tcp://$server_ip:$PORT\\\"]\\ndevice_id = \\\"$name\\\"\\n"
  echo "$name: save  $(api "$ns" POST /api/config "{\"file_name\":\"demo.toml\",\"config\":\"$config\"}")"
  echo "$name: start $(api "$ns" POST /api/start '{"file_name":"demo.toml"}')"
}

wait_running() {  # wait_running NS NAME
  local ns=$1 name=$2 status=""
  for _ in $(seq 150); do
    status=$(api "$ns" GET '/api/start/status?file_name=demo.toml')
    [[ $status == *running* ]] && break
    [[ $status == *stopped* ]] && break
    sleep 0.2
  done
  echo "$name: $status"
  say "instance log of $name"
  api "$ns" GET '/api/instance/logs?file_name=demo.toml' | tr '{' '\n' | grep -o '"message":"[^"]*"' || true
  [[ $status == *running* ]]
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
[[ -n $IP_A && -n $IP_B ]] || { echo "demo: a node has no virtual address"; exit 1; }

say "ping from a to b's virtual address"
ip netns exec "$NS_A" ping -c 3 -W 2 "$IP_B"
say "done"
