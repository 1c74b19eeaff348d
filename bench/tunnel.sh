#!/usr/bin/env bash
# Single-stream TCP through the tunnel, as a user runs it, against the bare
# path and against comparable programs, in one run.
#
# Three namespaces: srv in the middle, A and B each on a veth to it. Every row
# is iperf3 (one stream, $DURATION s) from A to B; the rows, in this order:
#   bare:        over the veths alone (MTU 1500, the veths' offloads on)
#   bare-nogso:  the same at MTU 1420 with GSO, GRO and TSO off on every veth,
#                the kernel's own per-packet limit
#   relay:       from A's virtual address to B's, both nodes `qel2 --conf
#                FILE` relayed over TLS by qel-test-server in srv, with a
#                network password; srv forwards nothing between A and B for
#                this row, so the relay is the only way (punching stays on)
#   direct:      the same with a second pair of nodes whose files list each
#                other's udp:// address, so the packets take the direct UDP
#                route; the kernel's counters prove the data did not go
#                through the server, else the line says `NOT direct: ...`
#   rtx:         the direct pair with `rtx = true` on both nodes: A's TCP
#                connection ends on its enhanced tunnel's user-space stack
#                and travels to B as a QUIC stream inside overlay packets;
#                `rtx/direct:` is its Mbit/s over the direct row's
#   nat:         the direct pair again, B serving a LAN (192.168.77.0/24,
#                its `output`; B's kernel forwards nothing) and A routing it
#                through B: iperf3 from A to a host on that LAN, through B's
#                internal NAT (user-space stack, host socket); `nat-ratio:`
#                is its Mbit/s over the direct row's
#   quic-echo:   (in the run of direct:) one 256 MiB enhanced-tunnel stream
#                from A to B over the direct route, echoed back by B: a
#                direct pair of qel-test-node drivers (B with
#                --serve-quic-echo) and A's `quic-echo` control command;
#                Mbit/s of the stream's 256 MiB over the exchange's time,
#                CPU-s of both nodes per GB of the stream
#   mapping:     (in the run of direct:) the direct pair, A mapping its
#                127.0.0.1:15201 (`port_mapping`) to the LAN host behind B
#                (B with `allow_mapping`): iperf3 from A to that local port,
#                each connection carried to B as a QUIC stream, which B
#                connects to the host from its LAN address; `mapping/direct:`
#                is its Mbit/s over the direct row's
#   wireguard-go:, nebula:  (with --peers) the same over those programs
#   direct/best-peer:  our direct Mbit/s over the best peer's (with --peers)
#   rtt direct/best-peer:  our direct row's idle round trip over the lowest
#                of the peers' (with --peers)
#
# Every row but mapping (a TCP port) also shows the idle round trip from A
# to the row's target before the stream runs: $PINGS pings (default 100)
# $PING_INTERVAL s apart (default 0.2), average and mdev in ms; and the
# average round trip of pings 0.2 s apart while the single stream runs
# ("under one stream"). bare, direct and the peers add a 4-stream figure
# (iperf3 -P 4, $DURATION s, with its own CPU-s per GB); `direct 4
# streams/1 stream:` is its ratio.
#
# Each tunnel row (ours and the peers'): Mbit/s received, CPU-s per GB
# (utime+stime of both node processes per GB received), context switches per
# MB (voluntary and forced, all threads of both nodes). With DETAIL=1 (or
# PERF=1) each tunnel row gets a line per side with the system calls per
# second of the node process
# (`perf stat` on the syscall tracepoints) and the packets per call: packets
# of the node's device (TUN rx+tx) per device read/write call and packets of
# the underlay interface (eth0 rx+tx, which for the relay counts TCP segments)
# per socket call.
#
# Each qel node starts from one plain configuration file (network code,
# password, server list, a device id since the namespaces share one machine
# id, and for the direct pair its tunnel port and the other node's address),
# kept in the work directory and printed, so a node can be run by hand:
# `cd DIR && ip netns exec NS qel2 --conf FILE`. Each qel2 runs in a work
# directory of its own (its qel_config/ and logs/ go there) and is asked for
# its state through its management API in its namespace.
#
# Usage: bench/tunnel.sh [--peers] [build-dir]
#          build-dir: where src/qel2 is (default build/bench, else
#          build/default); qel-test-server comes from its tests/, else from
#          build/default/tests.
#        --peers        adds wireguard-go and nebula rows (installs the
#                       Debian packages wireguard-go, wireguard-tools and
#                       nebula when missing)
#        DURATION=S     seconds per row (default 10)
#        PINGS=N, PING_INTERVAL=S  the idle round trip's pings (default 100,
#                       0.2 s apart)
#        PATHS="..."    the qel rows to run (default "relay direct nat")
#        PIN=N          pins each node process (and each peer program) to N
#                       cores of its own with taskset: A on the first N, B on
#                       the next N
#        QEL_DATAPATH_WORKERS  passed through to qel2 (its data-path workers)
#        DETAIL=1 / PERF=1     the system-call lines (installs linux-perf)
#        PERF_DIR=DIR   records `perf record -g` of both nodes during the
#                       tunnel rows and the quic-echo exchange into
#                       DIR/{ROW}-{a,b}.data
#        PEER_MTU=M     the peers' device MTU (default: the qel direct
#                       node's, else 1420)
#        TEST_NODE=1    adds rows from the qel-test-node driver beside the
#                       qel2 rows (NODE_THREADS=N gives it N threads,
#                       NODE_ARGS passes it other flags; qel2 itself takes
#                       its data-path workers from QEL_DATAPATH_WORKERS)
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "tunnel benchmark skipped: it needs root (network namespaces and TUN devices)"
  exit 0
fi
for tool in ip iperf3 ethtool curl python3; do
  command -v "$tool" >/dev/null || {
    echo "tunnel benchmark skipped: $tool is not installed (scripts/install-deps.sh test)"
    exit 0
  }
done

peers=no
if [ "${1:-}" = --peers ]; then
  peers=yes
  shift
fi
build=${1:-}
if [ -z "$build" ]; then
  build=build/bench
  [ -x "$build/src/qel2" ] || build=build/default
fi
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
qel_bin=$build/src/qel2
server_bin=$build/tests/qel-test-server
[ -x "$server_bin" ] || server_bin=$here/../build/default/tests/qel-test-server
node_bin=$build/tests/qel-test-node
[ -x "$node_bin" ] || node_bin=$here/../build/default/tests/qel-test-node
duration=${DURATION:-10}
paths=${PATHS:-relay direct rtx nat}
detail=${DETAIL:-${PERF:-}}
token=bench-token-0123456789abcdef

tag=qb$$
ns_srv=$tag-srv
ns_a=$tag-a
ns_b=$tag-b
ns_lan=$tag-lan
dir=$(mktemp -d /tmp/qel-tunnel-XXXXXX)
pids=()
cleanups=()
cleanup() {
  local code=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for n in "$ns_a" "$ns_b" "$ns_srv" "$ns_lan"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns delete "$n" 2>/dev/null || true
  done
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  echo "work directory (configurations, logs): $dir"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A SIGKILL runs no trap: a guard outside this process tree waits for this
# shell to go (checking its start time too, so a recycled pid cannot fool it)
# and then removes the namespaces, which ends what runs in them, and the
# control sockets wireguard-go leaves when it is killed.
start_time() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || true; }
guard() {  # PID START TAG
  local pid=$1 start=$2 tag=$3
  while [ "$(start_time "$pid")" = "$start" ]; do sleep 1; done
  for n in "$tag-a" "$tag-b" "$tag-srv" "$tag-lan"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns delete "$n" 2>/dev/null || true
  done
  rm -f "/var/run/wireguard/${tag}wga.sock" "/var/run/wireguard/${tag}wgb.sock"
}
setsid -f bash -c "$(declare -f start_time guard); guard \"\$@\"" guard \
  $$ "$(start_time $$)" "$tag" </dev/null >/dev/null 2>&1

# ---------------------------------------------------------------- topology
for n in "$ns_srv" "$ns_a" "$ns_b" "$ns_lan"; do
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
# B's LAN: one host, reached only through B's internal NAT.
ip link add "$tag-l0" netns "$ns_b" type veth peer name "$tag-l1" netns "$ns_lan"
ip -n "$ns_b" link set "$tag-l0" name lan0
ip -n "$ns_lan" link set "$tag-l1" name eth0
ip -n "$ns_b" addr add 192.168.77.1/24 dev lan0
ip -n "$ns_lan" addr add 192.168.77.20/24 dev eth0
ip -n "$ns_b" link set lan0 up
ip -n "$ns_lan" link set eth0 up
ip netns exec "$ns_b" sysctl -qw net.ipv4.ip_forward=0
forwarding() { ip netns exec "$ns_srv" sysctl -qw net.ipv4.ip_forward="$1"; }
forwarding 1
veths=("$ns_a:eth0" "$ns_srv:a1" "$ns_srv:b1" "$ns_b:eth0")

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) (1/5/15 min) on $(nproc) cores"

# ---------------------------------------------------------------- helpers
# iperf3 from A to `target` in B (or in $measure_ns); prints the receiver's
# Mbit/s and bytes. With $measure_via ("ADDR PORT") the client connects
# there instead, and what A does with it takes it to `target`.
measure_ns=
measure_via=
measure() {
  local target=$1 out=$dir/iperf-$2.json ns=${measure_ns:-$ns_b} streams=${3:-1} to
  to=(-c "$target")
  [ -n "$measure_via" ] && to=(-c "${measure_via% *}" -p "${measure_via#* }")
  ip netns exec "$ns" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
  local srv=$!
  for _ in $(seq 1 100); do
    [ -n "$(ip netns exec "$ns" ss -ltnH 'sport = :5201')" ] && break
    sleep 0.05
  done
  if ! ip netns exec "$ns_a" iperf3 "${to[@]}" -t "$duration" -P "$streams" -J >"$out"; then
    kill "$srv" 2>/dev/null || true
    wait "$srv" 2>/dev/null || true
    echo "0 0"
    return 0
  fi
  # The client has its result; a server that never saw a connection (a
  # path that took the client nowhere) would wait for ever.
  kill "$srv" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
  python3 - "$out" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
print("%.0f %d" % (r["end"]["sum_received"]["bits_per_second"] / 1e6, r["end"]["sum_received"]["bytes"]))
EOF
}

calc() { python3 -c "print($1)"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# Context switches of all threads of a process (voluntary and forced).
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {s += $2} END {printf "%.0f\n", s}'; }
wants() { case " $paths " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# The core list for side a or b under PIN=N, empty without PIN.
cores_of() {
  [ -n "${PIN:-}" ] || return 0
  local first=0
  [ "$1" = b ] && first=$PIN
  echo "$first-$((first + PIN - 1))"
}
# Runs a command pinned to the side's cores (exec: the pid stays the same).
pinned() {
  local side=$1
  shift
  local cores
  cores=$(cores_of "$side")
  if [ -n "$cores" ]; then exec taskset -c "$cores" "$@"; else exec "$@"; fi
}

# Installs the Debian packages named that are missing (the comparison
# programs and perf are wanted only by some runs, so they are not in
# scripts/install-deps.sh).
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=60 install -y -qq --no-install-recommends "${missing[@]}" ||
    { apt-get -o DPkg::Lock::Timeout=60 update -qq &&
      apt-get -o DPkg::Lock::Timeout=60 install -y -qq --no-install-recommends "${missing[@]}"; }
}
if [ -n "$detail" ] || [ -n "${PERF_DIR:-}" ]; then
  command -v perf >/dev/null || install_packages linux-perf >/dev/null ||
    echo "linux-perf did not install: no system call counts or profiles" >&2
fi

# The interface statistics of a namespace's device: rx+tx packets.
if_packets() {
  ip netns exec "$1" cat "/sys/class/net/$2/statistics/rx_packets" \
    "/sys/class/net/$2/statistics/tx_packets" | awk '{s += $1} END {printf "%.0f\n", s}'
}
if_rx_bytes() { ip netns exec "$1" cat "/sys/class/net/$2/statistics/rx_bytes"; }

syscalls="read write readv writev sendmmsg recvmmsg sendmsg recvmsg sendto recvfrom epoll_wait epoll_pwait futex"
device_calls="read write readv writev"
socket_calls="sendmmsg recvmmsg sendmsg recvmsg sendto recvfrom"
# Counts the system calls of a node process over most of a row (from its
# first second) with perf stat, and the packets of its device and eth0
# over the same window; sets `probe_pids`. Results go to DIR/calls-ROW-SIDE.
probe_start() {
  local row=$1 side pid dev ns events=""
  probe_pids=()
  [ -n "$detail" ] || return 0
  for s in $syscalls; do events+="${events:+,}syscalls:sys_enter_$s"; done
  for node in "a:$2:$3" "b:$4:$5"; do
    IFS=: read -r side pid dev <<<"$node"
    ns=$ns_a
    [ "$side" = b ] && ns=$ns_b
    (
      sleep 1
      echo "$(if_packets "$ns" "$dev") $(if_packets "$ns" eth0)" >"$dir/calls-$row-$side.before"
      perf stat -x, -e "$events" -p "$pid" -o "$dir/calls-$row-$side.perf" -- \
        sleep $((duration > 3 ? duration - 2 : 1)) >/dev/null 2>&1 || true
      echo "$(if_packets "$ns" "$dev") $(if_packets "$ns" eth0)" >"$dir/calls-$row-$side.after"
    ) &
    probe_pids+=($!)
  done
}

# Prints one line per side: calls per second and packets per call.
probe_report() {
  local row=$1 label=$2
  [ -n "$detail" ] || return 0
  for p in "${probe_pids[@]}"; do wait "$p" || true; done
  for side in a b; do
    local base=$dir/calls-$row-$side
    if [ ! -s "$base.perf" ] || [ ! -s "$base.after" ]; then
      echo "$label $side: no system call counts (perf stat failed, see $base.perf)"
      continue
    fi
    python3 - "$base" "$label" "$side" "$((duration > 3 ? duration - 2 : 1))" \
      "$device_calls" "$socket_calls" <<'EOF'
import sys
base, label, side, secs = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
device, socket = sys.argv[5].split(), sys.argv[6].split()
calls = {}
for line in open(base + ".perf"):
    f = line.strip().split(",")
    if len(f) > 2 and f[2].startswith("syscalls:sys_enter_"):
        calls[f[2][len("syscalls:sys_enter_"):]] = int(f[0]) if f[0].isdigit() else 0
b = [int(x) for x in open(base + ".before").read().split()]
a = [int(x) for x in open(base + ".after").read().split()]
dev_pkts, net_pkts = a[0] - b[0], a[1] - b[1]
dev_calls = sum(calls.get(c, 0) for c in device)
net_calls = sum(calls.get(c, 0) for c in socket)
rate = lambda n: "%.1fk" % (n / secs / 1e3)
per = lambda p, c: "%.2f" % (p / c) if c else "-"
listed = ", ".join("%s %s" % (c, rate(n)) for c, n in sorted(calls.items(), key=lambda x: -x[1])
                   if n / secs >= 50)
print("%s %s: %s pkt per device call, %s pkt per socket call (device %s pkt/s, eth0 %s pkt/s; calls/s: %s)"
      % (label, side, per(dev_pkts, dev_calls), per(net_pkts, net_calls), rate(dev_pkts),
         rate(net_pkts), listed))
EOF
  done
}

# Bytes a namespace exchanged with the server over TCP (sent + received):
# what goes through the relay shows up here.
server_bytes() {
  ip netns exec "$1" ss -tinH dst 10.200.1.1:29872 |
    grep -o 'bytes_\(sent\|received\):[0-9]*' | cut -d: -f2 | awk '{s += $1} END {printf "%.0f\n", s}'
}

# Round trips from A to TARGET: COUNT pings INTERVAL s apart; prints "avg
# mdev loss%" (ms), or "- - 100" when nothing came back.
rtt() {  # TARGET COUNT INTERVAL
  local out avg mdev loss
  out=$(ip netns exec "$ns_a" ping -n -q -c "$2" -i "$3" -W 1 "$1" 2>/dev/null || true)
  loss=$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' <<<"$out")
  read -r avg mdev < <(sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/[0-9.]*/\([0-9.]*\) ms.*|\1 \2|p' <<<"$out")
  echo "${avg:--} ${mdev:--} ${loss:-100}"
}
# The idle round trip as a row shows it, from `rtt` with the idle count.
rtt_text() {  # AVG MDEV LOSS
  [ "$1" = - ] && { echo "no answer"; return; }
  local text="$1 ms (mdev $2)"
  [ "$3" != 0 ] && text+=", $3% lost"
  echo "$text"
}
pings=${PINGS:-100}
ping_interval=${PING_INTERVAL:-0.2}

# Rows that also get a 4-stream figure.
four_streams() { case $1 in bare | direct | wireguard-go | nebula) return 0 ;; *) return 1 ;; esac; }

# CPU-s per GB of two processes between two tick counts.
cpu_per_gb() { calc "'%.1f' % (($2 - $1) / $hz / ($3 / 1e9))"; }

# One measured row over a running pair: the line after "NAME: ", and the
# Mbit/s in `row_mbit`, the bytes in `row_bytes`, the idle round trip (ms,
# or -) in `row_rtt`, the 4-stream Mbit/s (rows that have it) in
# `row_mbit4`. The idle round trip comes first, with nothing else running;
# the loaded one is pinged while the single stream runs.
run_row() {
  local row=$1 pid_a=$2 pid_b=$3 target=$4 dev_a=$5 dev_b=$6 idle=(- - 100)
  row_rtt=- row_mbit4=
  # A mapped port carries TCP only: nothing to ping.
  [ -z "$measure_via" ] && read -r -a idle < <(rtt "$target" "$pings" "$ping_interval")
  row_rtt=${idle[0]}
  probe_start "$row" "$pid_a" "$dev_a" "$pid_b" "$dev_b"
  local before after sw0 sw1 loaded_pid=
  if [ -z "$measure_via" ]; then
    (sleep 1 && rtt "$target" $(((duration - 1) * 5)) 0.2 >"$dir/loaded-$row") &
    loaded_pid=$!
  fi
  before=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  sw0=$(($(switches "$pid_a") + $(switches "$pid_b")))
  read -r row_mbit row_bytes < <(measure "$target" "$row")
  sw1=$(($(switches "$pid_a") + $(switches "$pid_b")))
  after=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  local loaded=-
  if [ -n "$loaded_pid" ]; then
    wait "$loaded_pid" || true
    read -r loaded _ <"$dir/loaded-$row" || true
  fi
  if [ "$row_bytes" -eq 0 ]; then
    row_line="failed (iperf3 got no connection through the tunnel, see $dir/iperf-$row.json)"
    return 0
  fi
  row_line="$row_mbit Mbit/s, $(cpu_per_gb "$before" "$after" "$row_bytes") CPU-s per GB, $(calc "'%.0f' % (($sw1 - $sw0) / ($row_bytes / 1e6))") context switches per MB"
  if four_streams "$row"; then
    local bytes4
    before=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
    read -r row_mbit4 bytes4 < <(measure "$target" "$row-4" 4)
    after=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
    if [ "$bytes4" -gt 0 ]; then
      row_line+="; 4 streams $row_mbit4 Mbit/s, $(cpu_per_gb "$before" "$after" "$bytes4") CPU-s per GB"
    else
      row_mbit4=''
      row_line+="; 4 streams failed"
    fi
  fi
  [ -z "$measure_via" ] && row_line+="; rtt $(rtt_text "${idle[@]}"), $loaded ms under one stream"
  return 0
}

# The name of the device holding a virtual address in 10.26.0.0/24, its
# address, or nothing yet.
virtual_dev() { ip -n "$1" -4 -o addr show | awk '$4 ~ /^10\.26\.0\./ {print $2; exit}'; }
virtual_ip() { ip -n "$1" -4 -o addr show | awk '$4 ~ /^10\.26\.0\./ {split($4, a, "/"); print a[1]; exit}'; }

# ---------------------------------------------------------------- bare rows
read -r -a idle < <(rtt 10.200.2.2 "$pings" "$ping_interval")
bare_rtt=$(rtt_text "${idle[@]}")
read -r bare_mbit _ < <(measure 10.200.2.2 bare)
read -r bare_mbit4 _ < <(measure 10.200.2.2 bare-4 4)
echo "bare: $bare_mbit Mbit/s; 4 streams $bare_mbit4 Mbit/s; rtt $bare_rtt"

offloads() { ip netns exec "$1" ethtool -k "$2" | awk -F': ' '
  /^tcp-segmentation-offload:/ {t = $2} /^generic-segmentation-offload:/ {g = $2}
  /^generic-receive-offload:/ {r = $2} END {print t, g, r}' | sed 's/ \[fixed\]//g'; }
declare -A saved_offloads
for v in "${veths[@]}"; do
  saved_offloads[$v]=$(offloads "${v%%:*}" "${v#*:}")
  ip -n "${v%%:*}" link set "${v#*:}" mtu 1420
  ip netns exec "${v%%:*}" ethtool -K "${v#*:}" tso off gso off gro off 2>/dev/null
done
read -r -a idle < <(rtt 10.200.2.2 "$pings" "$ping_interval")
nogso_rtt=$(rtt_text "${idle[@]}")
read -r nogso_mbit _ < <(measure 10.200.2.2 bare-nogso)
for v in "${veths[@]}"; do
  read -r t g r <<<"${saved_offloads[$v]}"
  ip -n "${v%%:*}" link set "${v#*:}" mtu 1500
  ip netns exec "${v%%:*}" ethtool -K "${v#*:}" tso "${t%% *}" gso "${g%% *}" gro "${r%% *}" \
    2>/dev/null || true
done
echo "bare-nogso: $nogso_mbit Mbit/s (MTU 1420, GSO/GRO/TSO off); rtt $nogso_rtt"

# ---------------------------------------------------------------- qel nodes
write_conf() {  # FILE DEVICE_ID [EXTRA LINES]
  cat >"$1" <<EOF
network_code = "bench"
password = "bench-password"
server = ["tcp://10.200.1.1:29872"]
device_id = "$2"
${3:-}
EOF
}

api() {  # api NS PATH
  ip netns exec "$1" curl -s --max-time 5 -H "Authorization: Bearer $token" \
    "http://127.0.0.1:19099$2"
}

# Starts `qel2 --conf FILE` in a namespace, in a work directory of its own,
# and waits until its management API says the instance runs and its device
# holds a virtual address; sets `node_pid`, `node_dev`.
start_qel() {  # NS SIDE NAME CONF
  local ns=$1 side=$2 name=$3 conf=$4 work=$dir/$3 status=
  mkdir -p "$work"
  (cd "$work" && pinned "$side" ip netns exec "$ns" "$qel_bin" --conf "$conf" --token "$token") \
    >"$work/console.log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  for _ in $(seq 1 200); do
    kill -0 "$node_pid" 2>/dev/null || {
      echo "$name ended: $(tail -3 "$work/console.log")" >&2
      return 1
    }
    status=$(api "$ns" "/api/start/status?file_name=$(basename "$conf")" || true)
    if [[ $status == *running* ]] && [ -n "$(virtual_ip "$ns")" ]; then
      node_dev=$(virtual_dev "$ns")
      return 0
    fi
    sleep 0.1
  done
  echo "$name did not start (status: $status): $(tail -3 "$work/console.log")" >&2
  return 1
}

# The qel-test-node driver: waits for its "ready" line; sets `node_pid`,
# `node_dev`.
start_test_node() {  # NS SIDE NAME CONF
  local ns=$1 side=$2 name=$3 conf=$4 log=$dir/$3.log
  # shellcheck disable=SC2086 # NODE_ARGS holds separate flags
  (pinned "$side" ip netns exec "$ns" "$node_bin" "$conf" ${NODE_THREADS:+--threads "$NODE_THREADS"} \
    ${NODE_ARGS:-}) >"$log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  for _ in $(seq 1 200); do
    if grep -q '^ready ' "$log"; then
      node_dev=$(grep -o '^ready .* dev=[^ ]*' "$log" | head -1 | sed 's/.*dev=//')
      return 0
    fi
    kill -0 "$node_pid" 2>/dev/null || {
      echo "$name ended: $(tail -3 "$log")" >&2
      return 1
    }
    sleep 0.05
  done
  echo "$name did not get ready" >&2
  return 1
}

stop_pid() {
  if kill "$1" 2>/dev/null; then wait "$1" 2>/dev/null || true; fi
}

# Pings B's virtual address from A with 1200-byte payloads until the pings
# get through without the nodes' traffic with the server growing by a
# payload: the direct route carries them. Returns 1 when that does not
# happen in time.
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

# Relay row of a pair started by START (start_qel or start_test_node).
relay_row() {  # ROW START PREFIX
  local row=$1 start=$2 prefix=$3 pid_a pid_b dev_a dev_b ip_b s0 s1
  write_conf "$dir/$prefix-relay-a.toml" "$prefix-relay-a"
  write_conf "$dir/$prefix-relay-b.toml" "$prefix-relay-b"
  echo "--- $row A ($dir/$prefix-relay-a.toml)" >&2
  cat "$dir/$prefix-relay-a.toml" >&2
  # The relay is the only way between the nodes: srv forwards nothing.
  forwarding 0
  if ! "$start" "$ns_a" a "$prefix-relay-a" "$dir/$prefix-relay-a.toml"; then
    forwarding 1
    row_line="failed (node A did not start)"
    return 0
  fi
  pid_a=$node_pid dev_a=$node_dev
  if ! "$start" "$ns_b" b "$prefix-relay-b" "$dir/$prefix-relay-b.toml"; then
    forwarding 1
    stop_pid "$pid_a"
    row_line="failed (node B did not start)"
    return 0
  fi
  pid_b=$node_pid dev_b=$node_dev
  ip_b=$(virtual_ip "$ns_b")
  ip netns exec "$ns_a" ping -q -c 1 -W 5 "$ip_b" >/dev/null 2>&1 || true
  s0=$(server_bytes "$ns_a")
  run_row "$row" "$pid_a" "$pid_b" "$ip_b" "$dev_a" "$dev_b"
  s1=$(server_bytes "$ns_a")
  [ "$row_bytes" -gt 0 ] && [ $((s1 - s0)) -lt "$row_bytes" ] &&
    row_line="$row_line (NOT relayed: A exchanged only $((s1 - s0)) bytes with the server)"
  stop_pid "$pid_a"
  stop_pid "$pid_b"
  forwarding 1
}

direct_row() {  # ROW START PREFIX [EXTRA_A EXTRA_B TARGET]
  local row=$1 start=$2 prefix=$3 port=29900 pid_a pid_b dev_a dev_b ip_b
  write_conf "$dir/$prefix-$row-a.toml" "$prefix-direct-a" "tunnel_port = $port
peer_address = [\"udp://10.200.2.2:$port\"]
${4:-}"
  write_conf "$dir/$prefix-$row-b.toml" "$prefix-direct-b" "tunnel_port = $port
peer_address = [\"udp://10.200.1.2:$port\"]
${5:-}"
  echo "--- $row A ($dir/$prefix-$row-a.toml)" >&2
  cat "$dir/$prefix-$row-a.toml" >&2
  if ! "$start" "$ns_a" a "$prefix-$row-a" "$dir/$prefix-$row-a.toml"; then
    row_line="failed (node A did not start)"
    return 0
  fi
  pid_a=$node_pid dev_a=$node_dev
  if ! "$start" "$ns_b" b "$prefix-$row-b" "$dir/$prefix-$row-b.toml"; then
    stop_pid "$pid_a"
    row_line="failed (node B did not start)"
    return 0
  fi
  pid_b=$node_pid dev_b=$node_dev
  ip_b=$(virtual_ip "$ns_b")
  # The peers run with the same device MTU, so every row carries the same
  # payload per packet.
  [ -n "${PEER_MTU:-}" ] || PEER_MTU=$(ip netns exec "$ns_b" cat "/sys/class/net/$dev_b/mtu")
  local warm=yes
  wait_direct "$ip_b" || warm=no
  local perf_pids=()
  if [ -n "${PERF_DIR:-}" ] && [ "$prefix" = qel ]; then
    mkdir -p "$PERF_DIR"
    for side in a b; do
      local pid=$pid_a
      [ "$side" = b ] && pid=$pid_b
      perf record -q -g -e cpu-clock -o "$PERF_DIR/$row-$side.data" -p "$pid" -- \
        sleep $((duration > 1 ? duration - 1 : 1)) >/dev/null 2>&1 &
      perf_pids+=($!)
    done
  fi
  local s0 s1 r0 r1
  s0=$(($(server_bytes "$ns_a") + $(server_bytes "$ns_b")))
  r0=$(if_rx_bytes "$ns_b" eth0)
  run_row "$row" "$pid_a" "$pid_b" "${6:-$ip_b}" "$dev_a" "$dev_b"
  s1=$(($(server_bytes "$ns_a") + $(server_bytes "$ns_b")))
  r1=$(if_rx_bytes "$ns_b" eth0)
  for p in "${perf_pids[@]}"; do wait "$p" || true; done
  local relayed=$((s1 - s0)) arrived=$((r1 - r0))
  # A direct run exchanges next to nothing with the server, and B's veth
  # receives at least the stream's bytes.
  if [ "$row_bytes" -gt 0 ] && { [ "$warm" = no ] || [ $((relayed * 100)) -gt "$row_bytes" ] ||
    [ "$arrived" -lt "$row_bytes" ]; }; then
    row_line="$row_line (NOT direct: $relayed bytes went through the server, B's veth received $arrived bytes)"
  fi
  stop_pid "$pid_a"
  stop_pid "$pid_b"
}

# A unix-socket control command of a qel-test-node: its one-line answer.
node_command() {  # SOCKET COMMAND
  python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
out = b""
while not out.endswith(b"\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    out += chunk
print(out.decode().strip())
EOF
}

# One tunnel stream over the direct route between two qel-test-node drivers.
quic_echo_row() {  # ROW
  local row=$1 port=29900 pid_a pid_b ip_b size=$((256 << 20)) answer
  write_conf "$dir/quic-a.toml" "quic-echo-a" "tunnel_port = $port
peer_address = [\"udp://10.200.2.2:$port\"]"
  write_conf "$dir/quic-b.toml" "quic-echo-b" "tunnel_port = $port
peer_address = [\"udp://10.200.1.2:$port\"]"
  NODE_ARGS="--control $dir/quic-a.sock" start_test_node "$ns_a" a quic-echo-a "$dir/quic-a.toml" ||
    { row_line="failed (node A did not start)"; return 0; }
  pid_a=$node_pid
  NODE_ARGS="--control $dir/quic-b.sock --serve-quic-echo" \
    start_test_node "$ns_b" b quic-echo-b "$dir/quic-b.toml" ||
    { stop_pid "$pid_a"; row_line="failed (node B did not start)"; return 0; }
  pid_b=$node_pid
  ip_b=$(virtual_ip "$ns_b")
  local warm=yes
  wait_direct "$ip_b" || warm=no
  # The connection first: its handshake is not part of the stream's time.
  node_command "$dir/quic-a.sock" "quic-echo $ip_b 1K" >/dev/null
  local before after s0 s1
  before=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  s0=$(($(server_bytes "$ns_a") + $(server_bytes "$ns_b")))
  local perf_pids=()
  if [ -n "${PERF_DIR:-}" ]; then
    mkdir -p "$PERF_DIR"
    perf record -q -g -e cpu-clock -o "$PERF_DIR/$row-a.data" -p "$pid_a" >/dev/null 2>&1 &
    perf_pids+=($!)
    perf record -q -g -e cpu-clock -o "$PERF_DIR/$row-b.data" -p "$pid_b" >/dev/null 2>&1 &
    perf_pids+=($!)
  fi
  answer=$(node_command "$dir/quic-a.sock" "quic-echo $ip_b $size")
  for p in "${perf_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${perf_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  s1=$(($(server_bytes "$ns_a") + $(server_bytes "$ns_b")))
  after=$(($(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b")))
  stop_pid "$pid_a"
  stop_pid "$pid_b"
  local ms bytes sent got
  ms=$(grep -o ' ms=[0-9]*' <<<"$answer" | cut -d= -f2)
  bytes=$(grep -o ' bytes=[0-9]*' <<<"$answer" | cut -d= -f2)
  sent=$(grep -o ' sent=[0-9a-f]*' <<<"$answer" | cut -d= -f2)
  got=$(grep -o ' got=[0-9a-f]*' <<<"$answer" | cut -d= -f2)
  if [ -z "$ms" ] || [ "$bytes" != "$size" ] || [ "$sent" != "$got" ]; then
    row_line="failed ($answer)"
    return 0
  fi
  row_line="$(calc "'%.0f' % ($size * 8 / max($ms, 1) / 1000)") Mbit/s, $(calc "'%.1f' % (($after - $before) / $hz / ($size / 1e9))") CPU-s per GB"
  if [ "$warm" = no ] || [ $(((s1 - s0) * 100)) -gt "$size" ]; then
    row_line="$row_line (NOT direct: $((s1 - s0)) bytes went through the server)"
  fi
}

have_server=yes
if [ ! -x "$server_bin" ]; then
  have_server=no
elif [ ! -x "$qel_bin" ]; then
  have_server=no
else
  ip netns exec "$ns_srv" "$server_bin" --listen 10.200.1.1 --tls 29872 --no-wss \
    --network 10.26.0.0/24 >"$dir/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q '^ready' "$dir/server.log" && break
    sleep 0.1
  done
fi

# The direct pair with B serving its LAN through the internal NAT.
nat_row() {  # ROW START PREFIX
  measure_ns=$ns_lan
  direct_row "$1" "$2" "$3" "input = [\"192.168.77.0/24,10.26.0.20\"]" \
    "ip = \"10.26.0.20\"
output = [\"192.168.77.0/24\"]" 192.168.77.20
  measure_ns=
}

# The direct pair with A's local TCP port 15201 mapped to the iperf3 server
# on B's LAN: A's connections go to B as QUIC streams, B connects the host.
mapping_row() {  # ROW START PREFIX
  measure_ns=$ns_lan measure_via="127.0.0.1 15201"
  direct_row "$1" "$2" "$3" \
    "port_mapping = [\"tcp://127.0.0.1:15201-10.26.0.20-192.168.77.20:5201\"]" \
    "ip = \"10.26.0.20\"
allow_mapping = true" 192.168.77.20
  measure_ns= measure_via=
}

# The direct pair with the enhanced tunnel: A's TCP connection terminated on
# its user-space stack and carried to B as a QUIC stream.
rtx_row() {  # ROW START PREFIX
  direct_row "$1" "$2" "$3" "rtx = true" "rtx = true"
}

direct_mbit=
direct_mbit4=
direct_rtt=-
relay_mbit=
nat_mbit=
rtx_mbit=
mapping_mbit=
for row in relay direct rtx nat; do
  wants "$row" || continue
  if [ "$have_server" = no ]; then
    echo "$row: skipped (qel2 or qel-test-server is not built: $qel_bin, $server_bin)"
    continue
  fi
  "${row}_row" "$row" start_qel qel
  echo "$row: $row_line"
  probe_report "$row" "$row"
  if [ "$row_line" = "${row_line#failed}" ]; then
    printf -v "${row}_mbit" '%s' "$row_mbit"
    [ "$row" = direct ] && direct_rtt=$row_rtt direct_mbit4=$row_mbit4
  fi
  if [ "$row" = direct ]; then
    if [ -x "$node_bin" ]; then
      quic_echo_row quic-echo
      echo "quic-echo: $row_line"
    else
      echo "quic-echo: skipped (not built: $node_bin)"
    fi
    mapping_row mapping start_qel qel
    echo "mapping: $row_line"
    probe_report mapping mapping
    [ "$row_line" = "${row_line#failed}" ] && mapping_mbit=$row_mbit
  fi
  if [ -n "${TEST_NODE:-}" ]; then
    if [ -x "$node_bin" ]; then
      "${row}_row" "$row-test-node" start_test_node node
      echo "$row (qel-test-node): $row_line"
      probe_report "$row-test-node" "$row (qel-test-node)"
    else
      echo "$row (qel-test-node): skipped (not built: $node_bin)"
    fi
  fi
done

# ---------------------------------------------------------------- peers
best_peer=
best_name=
best_rtt=
best_rtt_name=
if [ "$peers" = yes ]; then
  # shellcheck source=bench/peers/wireguard-go.sh
  . "$here/peers/wireguard-go.sh"
  # shellcheck source=bench/peers/nebula.sh
  . "$here/peers/nebula.sh"
  PEER_MTU=${PEER_MTU:-1420}
  for peer in wireguard-go nebula; do
    fn=${peer//-/_}
    if ! "${fn}_install" >"$dir/$peer-install.log" 2>&1; then
      echo "$peer: skipped (installing it failed, see $dir/$peer-install.log)"
      continue
    fi
    if ! "${fn}_up" 2>>"$dir/$peer.log"; then
      echo "$peer: failed to come up (see $dir/$peer.log)"
      "${fn}_down"
      continue
    fi
    run_row "$peer" "$peer_pid_a" "$peer_pid_b" "$peer_ip_b" "$peer_dev_a" "$peer_dev_b"
    echo "$peer: $row_line (device MTU $PEER_MTU)"
    probe_report "$peer" "$peer"
    "${fn}_down"
    if [ "$row_bytes" -gt 0 ] &&
      { [ -z "$best_peer" ] || [ "$(calc "int($row_mbit > $best_peer)")" = 1 ]; }; then
      best_peer=$row_mbit best_name=$peer
    fi
    if [ "$row_rtt" != - ] &&
      { [ -z "$best_rtt" ] || [ "$(calc "int($row_rtt < $best_rtt)")" = 1 ]; }; then
      best_rtt=$row_rtt best_rtt_name=$peer
    fi
  done
fi

# ---------------------------------------------------------------- ratios
[ -n "$relay_mbit" ] && echo "relay/bare: $(calc "'%.2f' % ($relay_mbit / max($bare_mbit, 1))"), relay/bare-nogso: $(calc "'%.2f' % ($relay_mbit / max($nogso_mbit, 1))")"
[ -n "$direct_mbit" ] && echo "direct/bare: $(calc "'%.2f' % ($direct_mbit / max($bare_mbit, 1))"), direct/bare-nogso: $(calc "'%.2f' % ($direct_mbit / max($nogso_mbit, 1))")${relay_mbit:+, direct/relay: $(calc "'%.1f' % ($direct_mbit / max($relay_mbit, 1))")}"
[ -n "$rtx_mbit" ] && [ -n "$direct_mbit" ] &&
  echo "rtx/direct: $(calc "'%.2f' % ($rtx_mbit / max($direct_mbit, 1))")"
[ -n "$mapping_mbit" ] && [ -n "$direct_mbit" ] &&
  echo "mapping/direct: $(calc "'%.2f' % ($mapping_mbit / max($direct_mbit, 1))")"
[ -n "$nat_mbit" ] && [ -n "$direct_mbit" ] &&
  echo "nat-ratio: $(calc "'%.2f' % ($nat_mbit / max($direct_mbit, 1))")"
if [ -n "$best_peer" ] && [ -n "$direct_mbit" ]; then
  echo "direct/best-peer: $(calc "'%.2f' % ($direct_mbit / max($best_peer, 1))") (best peer: $best_name)"
fi
[ -n "$direct_mbit4" ] && [ -n "$direct_mbit" ] &&
  echo "direct 4 streams/1 stream: $(calc "'%.2f' % ($direct_mbit4 / max($direct_mbit, 1))")"
if [ -n "$best_rtt" ] && [ "$direct_rtt" != - ]; then
  echo "rtt direct/best-peer: $(calc "'%.2f' % ($direct_rtt / max($best_rtt, 0.001))") (direct $direct_rtt ms, best peer: $best_rtt_name $best_rtt ms)"
fi
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)${QEL_DATAPATH_WORKERS:+, QEL_DATAPATH_WORKERS=$QEL_DATAPATH_WORKERS}${PIN:+, PIN=$PIN}"
exit 0
