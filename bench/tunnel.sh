#!/usr/bin/env bash
# Single-stream TCP through the tunnel against the bare path, in one run.
#
# Three namespaces: srv in the middle, A and B each on a veth to it. "bare"
# is iperf3 (one stream, 10 s) from A to B over the veths alone. "relay" is
# the same from A's virtual address to B's, both nodes relayed over TLS by
# qel-test-server in srv, with a network password; CPU is utime+stime of
# both node processes (/proc/PID/stat) per GB received.
#
# Each node starts from one configuration file (the TOML of `qel2 --conf`),
# kept in the work directory and printed, or taken from A_CONF / B_CONF, so
# the nodes can be run by hand: `ip netns exec qbench-a qel-test-node a.toml`.
#
# Usage: bench/tunnel.sh [build-dir]   (root; default build/bench, else build/default)
#        NODE_ARGS="--threads 1" passes flags to both nodes.
# Prints: relay: X Mbit/s, Y CPU-s per GB / bare: X Mbit/s / ratio: R
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "tunnel benchmark skipped: it needs root (network namespaces and TUN devices)"
  exit 0
fi
for tool in ip iperf3; do
  command -v "$tool" >/dev/null || { echo "tunnel benchmark skipped: $tool is not installed (scripts/install-deps.sh)"; exit 0; }
done

build=${1:-}
if [ -z "$build" ]; then
  build=build/bench
  [ -d "$build/tests" ] || build=build/default
fi
build=$(cd "$build" && pwd)
server_bin=$build/tests/qel-test-server
node_bin=$build/tests/qel-test-node

tag=qbench-$$
ns_srv=$tag-srv
ns_a=$tag-a
ns_b=$tag-b
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for n in "$ns_a" "$ns_b" "$ns_srv"; do ip netns delete "$n" 2>/dev/null || true; done
  echo "work directory (configurations, logs): $dir"
}
trap cleanup EXIT

# ---------------------------------------------------------------- topology
for n in "$ns_srv" "$ns_a" "$ns_b"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
done
ip link add "$tag-a0" netns "$ns_a" type veth peer name a1 netns "$ns_srv"
ip link add "$tag-b0" netns "$ns_b" type veth peer name b1 netns "$ns_srv"
ip -n "$ns_a" link set "$tag-a0" name eth0
ip -n "$ns_b" link set "$tag-b0" name eth0
ip -n "$ns_srv" addr add 10.200.1.1/24 dev a1
ip -n "$ns_srv" addr add 10.200.2.1/24 dev b1
ip -n "$ns_a" addr add 10.200.1.2/24 dev eth0
ip -n "$ns_b" addr add 10.200.2.2/24 dev eth0
for l in a1 b1; do ip -n "$ns_srv" link set "$l" up; done
ip -n "$ns_a" link set eth0 up
ip -n "$ns_b" link set eth0 up
ip -n "$ns_a" route add default via 10.200.1.1
ip -n "$ns_b" route add default via 10.200.2.1
ip netns exec "$ns_srv" sysctl -qw net.ipv4.ip_forward=1

# iperf3 from A to `target` in B; prints the receiver's Mbit/s.
measure() {
  local target=$1 out=$dir/iperf-$2.json
  ip netns exec "$ns_b" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
  local srv=$!
  sleep 0.5
  ip netns exec "$ns_a" iperf3 -c "$target" -t 10 -P 1 -J >"$out"
  wait "$srv" || true
  python3 - "$out" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
print("%.0f %d" % (r["end"]["sum_received"]["bits_per_second"] / 1e6, r["end"]["sum_received"]["bytes"]))
EOF
}

read -r bare_mbit _ < <(measure 10.200.2.2 bare)

# ---------------------------------------------------------------- relay
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

relay_line=
if [ ! -x "$node_bin" ] || [ ! -x "$server_bin" ]; then
  relay_line="relay: skipped (qel-test-node or qel-test-server is not built in $build/tests)"
else
  ip netns exec "$ns_srv" "$server_bin" --listen 10.200.1.1 --tls 29872 --no-wss \
    --network 10.26.0.0/24 >"$dir/server.log" 2>&1 &
  pids+=($!)
  a_conf=${A_CONF:-$dir/a.toml}
  b_conf=${B_CONF:-$dir/b.toml}
  for side in a b; do
    conf=$dir/$side.toml
    [ "$side" = a ] && [ -n "${A_CONF:-}" ] && continue
    [ "$side" = b ] && [ -n "${B_CONF:-}" ] && continue
    cat >"$conf" <<EOF
network_code = "bench"
password = "bench-password"
server = ["tcp://10.200.1.1:29872"]
device_mode = "tun"
no_punch = true
device_id = "bench-$side"
tun_name = "qbench$side"
EOF
  done
  echo "--- A ($a_conf)"; cat "$a_conf"
  echo "--- B ($b_conf)"; cat "$b_conf"
  # Starts a node and waits for its "ready" line; sets `node_pid`.
  start_node() {
    local ns=$1 conf=$2 log=$3
    # shellcheck disable=SC2086 # NODE_ARGS holds separate flags
    ip netns exec "$ns" "$node_bin" "$conf" ${NODE_ARGS:-} >"$log" 2>&1 &
    node_pid=$!
    pids+=("$node_pid")
    for _ in $(seq 1 200); do
      grep -q '^ready ' "$log" && return 0
      kill -0 "$node_pid" 2>/dev/null || { echo "node in $ns ended: $(tail -3 "$log")" >&2; exit 1; }
      sleep 0.05
    done
    echo "node in $ns did not get ready" >&2
    exit 1
  }
  start_node "$ns_a" "$a_conf" "$dir/a.log"
  pid_a=$node_pid
  start_node "$ns_b" "$b_conf" "$dir/b.log"
  pid_b=$node_pid
  ip_b=$(grep -o '^ready ip=[0-9.]*' "$dir/b.log" | head -1 | cut -d= -f2)
  before=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  read -r relay_mbit relay_bytes < <(measure "$ip_b" relay)
  after=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  hz=$(getconf CLK_TCK)
  cpu_per_gb=$(python3 -c "print('%.1f' % (($after - $before) / $hz / ($relay_bytes / 1e9)))")
  relay_line="relay: $relay_mbit Mbit/s, $cpu_per_gb CPU-s per GB"
  ratio=$(python3 -c "print('%.2f' % ($relay_mbit / $bare_mbit))")
fi

echo "$relay_line"
echo "bare: $bare_mbit Mbit/s"
[ -n "${ratio:-}" ] && echo "ratio: $ratio"
exit 0
