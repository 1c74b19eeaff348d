#!/usr/bin/env bash
# Single-stream TCP through the tunnel against the bare path, in one run.
#
# Three namespaces: srv in the middle, A and B each on a veth to it. "bare"
# is iperf3 (one stream, 10 s) from A to B over the veths alone. "relay" is
# the same from A's virtual address to B's, both nodes relayed over TLS by
# qel-test-server in srv, with a network password. "direct" is the same with
# a second pair of nodes that list each other's udp:// address (fixed tunnel
# ports), so the packets take the direct UDP route between A and B; before
# and during that run the script checks from the kernel's own counters that
# the data did not go through the server, and says so on the line if it did.
# CPU is utime+stime of both node processes (/proc/PID/stat) per GB received.
#
# Each node starts from one configuration file (the TOML of `qel2 --conf`),
# kept in the work directory and printed, or taken from A_CONF / B_CONF (the
# relay pair), so the nodes can be run by hand:
# `ip netns exec qbench-a qel-test-node a.toml`.
#
# Usage: bench/tunnel.sh [build-dir]   (root; default build/bench, else build/default)
#        NODE_ARGS="--threads 1" passes flags to all nodes.
#        PERF_DIR=DIR records `perf record -g -e cpu-clock` of both direct
#        nodes during the direct run into DIR/direct-{a,b}.data.
#        DETAIL=1 adds the nodes' context switches per MB of the direct run.
#        PATHS="direct" measures only the named tunnel paths (default "relay direct").
# Prints: relay: X Mbit/s, Y CPU-s per GB / direct: X Mbit/s, Y CPU-s per GB /
#         bare: X Mbit/s / ratio: R (relay/bare) and the direct ratios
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

# ---------------------------------------------------------------- nodes
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
paths=${PATHS:-relay direct}
wants() { case " $paths " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# Writes a node configuration: side, device id, device name, extra lines.
write_conf() {
  local conf=$1 id=$2 tun=$3 extra=${4:-}
  cat >"$conf" <<EOF
network_code = "bench"
password = "bench-password"
server = ["tcp://10.200.1.1:29872"]
device_mode = "tun"
no_punch = true
device_id = "$id"
tun_name = "$tun"
$extra
EOF
}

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

stop_node() { kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }

ready_ip() { grep -o '^ready ip=[0-9.]*' "$1" | head -1 | cut -d= -f2; }

# Context switches of all threads of a process (voluntary and forced).
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }

cpu_per_gb() { python3 -c "print('%.1f' % (($2 - $1) / $hz / ($3 / 1e9)))"; }

# Bytes a namespace's nodes sent to the server (TCP to 10.200.1.1:29872):
# what goes through the relay shows up here.
server_bytes() {
  ip netns exec "$1" ss -tinH dst 10.200.1.1:29872 |
    grep -o 'bytes_sent:[0-9]*' | cut -d: -f2 | awk '{s += $1} END {print s + 0}'
}
# UDP datagrams a namespace received (the direct route's packets).
udp_in() { ip netns exec "$1" awk '/^Udp: [0-9]/ {print $2; exit}' /proc/net/snmp; }

# Pings B's virtual address from A with 1200-byte payloads until the pings
# get through without A's bytes to the server growing by a payload: the
# direct route carries them. Returns 1 when that does not happen in time.
wait_direct() {
  local ip=$1
  for _ in $(seq 1 30); do
    local s0 s1
    s0=$(server_bytes "$ns_a")
    if ip netns exec "$ns_a" ping -q -c 3 -i 0.2 -s 1200 -W 1 "$ip" >/dev/null 2>&1; then
      s1=$(server_bytes "$ns_a")
      [ $((s1 - s0)) -lt 1200 ] && return 0
    fi
    sleep 0.5
  done
  return 1
}

relay_line=
direct_line=
if [ ! -x "$node_bin" ] || [ ! -x "$server_bin" ]; then
  relay_line="relay: skipped (qel-test-node or qel-test-server is not built in $build/tests)"
  direct_line="direct: skipped (qel-test-node or qel-test-server is not built in $build/tests)"
else
  ip netns exec "$ns_srv" "$server_bin" --listen 10.200.1.1 --tls 29872 --no-wss \
    --network 10.26.0.0/24 >"$dir/server.log" 2>&1 &
  pids+=($!)
fi

# ---------------------------------------------------------------- relay
if [ -z "$relay_line" ] && wants relay; then
  a_conf=${A_CONF:-$dir/a.toml}
  b_conf=${B_CONF:-$dir/b.toml}
  [ -n "${A_CONF:-}" ] || write_conf "$a_conf" bench-a qbencha
  [ -n "${B_CONF:-}" ] || write_conf "$b_conf" bench-b qbenchb
  echo "--- A ($a_conf)"; cat "$a_conf"
  echo "--- B ($b_conf)"; cat "$b_conf"
  start_node "$ns_a" "$a_conf" "$dir/a.log"
  pid_a=$node_pid
  start_node "$ns_b" "$b_conf" "$dir/b.log"
  pid_b=$node_pid
  ip_b=$(ready_ip "$dir/b.log")
  before=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  read -r relay_mbit relay_bytes < <(measure "$ip_b" relay)
  after=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  relay_line="relay: $relay_mbit Mbit/s, $(cpu_per_gb "$before" "$after" "$relay_bytes") CPU-s per GB"
  ratio=$(python3 -c "print('%.2f' % ($relay_mbit / $bare_mbit))")
  # The direct pair's devices take addresses in the same network.
  stop_node "$pid_a"
  stop_node "$pid_b"
fi

# ---------------------------------------------------------------- direct
if [ -z "$direct_line" ] && wants direct; then
  port=29900
  write_conf "$dir/direct-a.toml" bench-direct-a qbenchda "tunnel_port = $port
peer_address = [\"udp://10.200.2.2:$port\"]"
  write_conf "$dir/direct-b.toml" bench-direct-b qbenchdb "tunnel_port = $port
peer_address = [\"udp://10.200.1.2:$port\"]"
  echo "--- direct A"; cat "$dir/direct-a.toml"
  echo "--- direct B"; cat "$dir/direct-b.toml"
  start_node "$ns_a" "$dir/direct-a.toml" "$dir/direct-a.log"
  pid_a=$node_pid
  start_node "$ns_b" "$dir/direct-b.toml" "$dir/direct-b.log"
  pid_b=$node_pid
  ip_b=$(ready_ip "$dir/direct-b.log")
  warm=yes
  wait_direct "$ip_b" || warm=no
  perf_pids=()
  if [ -n "${PERF_DIR:-}" ]; then
    mkdir -p "$PERF_DIR"
    for side in a b; do
      pid=$pid_a; [ "$side" = b ] && pid=$pid_b
      perf record -q -g -e cpu-clock -o "$PERF_DIR/direct-$side.data" -p "$pid" -- sleep 9 \
        >/dev/null 2>&1 &
      perf_pids+=($!)
    done
  fi
  s0=$(($(server_bytes "$ns_a") + $(server_bytes "$ns_b")))
  u0=$(udp_in "$ns_b")
  before=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  sw0=$(($(switches "$pid_a") + $(switches "$pid_b")))
  read -r direct_mbit direct_bytes < <(measure "$ip_b" direct)
  sw1=$(($(switches "$pid_a") + $(switches "$pid_b")))
  after=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  s1=$(($(server_bytes "$ns_a") + $(server_bytes "$ns_b")))
  u1=$(udp_in "$ns_b")
  for p in "${perf_pids[@]}"; do wait "$p" || true; done
  direct_line="direct: $direct_mbit Mbit/s, $(cpu_per_gb "$before" "$after" "$direct_bytes") CPU-s per GB"
  relayed=$((s1 - s0))
  datagrams=$((u1 - u0))
  # A direct run sends next to nothing to the server, and B receives at
  # least one datagram per two full-size segments of the stream.
  if [ "$warm" = no ] || [ $((relayed * 100)) -gt "$direct_bytes" ] ||
    [ $((datagrams * 3000)) -lt "$direct_bytes" ]; then
    direct_line="$direct_line (NOT direct: $relayed bytes went to the server, B received $datagrams UDP datagrams)"
  fi
  [ -n "${DETAIL:-}" ] &&
    direct_detail="direct detail: $(python3 -c "print('%.0f' % (($sw1 - $sw0) / ($direct_bytes / 1e6)))") context switches per MB"
  direct_bare=$(python3 -c "print('%.2f' % ($direct_mbit / $bare_mbit))")
  [ -n "${relay_mbit:-}" ] && direct_relay=$(python3 -c "print('%.1f' % ($direct_mbit / $relay_mbit))")
fi

[ -n "$relay_line" ] && wants relay && echo "$relay_line"
[ -n "$direct_line" ] && wants direct && echo "$direct_line"
[ -n "${direct_detail:-}" ] && echo "$direct_detail"
echo "bare: $bare_mbit Mbit/s"
[ -n "${ratio:-}" ] && echo "ratio: $ratio"
[ -n "${direct_bare:-}" ] && echo "direct/bare: $direct_bare${direct_relay:+, direct/relay: $direct_relay}"
exit 0
