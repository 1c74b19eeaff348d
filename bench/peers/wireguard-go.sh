# shellcheck shell=bash disable=SC2154 # the variables are the sourcing script's
# wireguard-go between namespaces A and B, for bench/tunnel.sh --peers
# (sourced; uses its ns_a, ns_b, tag, dir, pids, cleanups, pinned and
# install_packages). A is 10.27.0.1, B 10.27.0.2, each listening on UDP 51820
# of its veth address and naming the other's as its peer's endpoint: a
# direct route, as the qel direct row has. The device MTU is $PEER_MTU.
#
# wireguard_go_up sets peer_pid_a, peer_pid_b (the wireguard-go processes),
# peer_dev_a, peer_dev_b and peer_ip_b; wireguard_go_down stops them.

wireguard_go_install() { install_packages wireguard-go wireguard-tools; }

wireguard_go_up() {
  local work=$dir/wireguard-go side ns dev other_ip port=51820
  mkdir -p "$work"
  peer_dev_a=${tag}wga
  peer_dev_b=${tag}wgb
  peer_ip_b=10.27.0.2
  # The control sockets live in the host's /var/run/wireguard, shared by all
  # namespaces: the device names carry this run's tag.
  cleanups+=("rm -f /var/run/wireguard/$peer_dev_a.sock /var/run/wireguard/$peer_dev_b.sock")
  (umask 077 && wg genkey >"$work/a.key" && wg genkey >"$work/b.key")
  wg pubkey <"$work/a.key" >"$work/a.pub"
  wg pubkey <"$work/b.key" >"$work/b.pub"
  for side in a b; do
    ns=$ns_a dev=$peer_dev_a
    [ "$side" = b ] && ns=$ns_b dev=$peer_dev_b
    # The variable lets it run on a Linux kernel that has its own WireGuard.
    (pinned "$side" ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
      wireguard-go -f "$dev") >"$work/$side.log" 2>&1 &
    pids+=($!)
    [ "$side" = a ] && peer_pid_a=$! || peer_pid_b=$!
  done
  for side in a b; do
    ns=$ns_a dev=$peer_dev_a other=b other_ip=10.200.2.2
    [ "$side" = b ] && ns=$ns_b dev=$peer_dev_b other=a other_ip=10.200.1.2
    for _ in $(seq 1 100); do
      [ -S "/var/run/wireguard/$dev.sock" ] && break
      sleep 0.05
    done
    ip netns exec "$ns" wg set "$dev" listen-port "$port" private-key "$work/$side.key" \
      peer "$(cat "$work/$other.pub")" endpoint "$other_ip:$port" \
      allowed-ips "10.27.0.$([ "$other" = a ] && echo 1 || echo 2)/32"
    ip -n "$ns" addr add "10.27.0.$([ "$side" = a ] && echo 1 || echo 2)/24" dev "$dev"
    ip -n "$ns" link set "$dev" mtu "$PEER_MTU" up
  done
  for _ in $(seq 1 20); do
    ip netns exec "$ns_a" ping -q -c 1 -W 1 "$peer_ip_b" >/dev/null 2>&1 && return 0
  done
  return 1
}

wireguard_go_down() {
  stop_pid "${peer_pid_a:-}"
  stop_pid "${peer_pid_b:-}"
}
