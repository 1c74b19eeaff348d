# shellcheck shell=bash disable=SC2154 # the variables are the sourcing script's
# nebula between namespaces A and B, for bench/tunnel.sh --peers (sourced;
# uses its ns_a, ns_b, tag, dir, pids, pinned and install_packages). The
# certificate authority and both host certificates are made with nebula-cert
# in the work directory. A is 10.28.0.1 and the lighthouse, B 10.28.0.2;
# each maps the other's overlay address to its veth address and UDP 4242, so
# the two talk directly, as the qel direct row does. The firewall lets
# everything through; the device MTU is $PEER_MTU.
#
# nebula_up sets peer_pid_a, peer_pid_b (the nebula processes), peer_dev_a,
# peer_dev_b and peer_ip_b; nebula_down stops them.

nebula_install() { install_packages nebula; }

# Writes the configuration of one side: SIDE DEVICE OWN_IP OTHER_IP
# OTHER_UNDERLAY LIGHTHOUSE(true|false).
nebula_conf() {
  local side=$1 dev=$2 other_ip=$4 other_under=$5 lighthouse=$6 hosts="[]"
  [ "$lighthouse" = false ] && hosts="[\"$other_ip\"]"
  cat <<EOF
pki:
  ca: $dir/nebula/ca.crt
  cert: $dir/nebula/$side.crt
  key: $dir/nebula/$side.key
static_host_map:
  "$other_ip": ["$other_under:4242"]
lighthouse:
  am_lighthouse: $lighthouse
  interval: 60
  hosts: $hosts
listen:
  host: 0.0.0.0
  port: 4242
punchy:
  punch: true
tun:
  dev: $dev
  mtu: $PEER_MTU
logging:
  level: info
firewall:
  outbound:
    - port: any
      proto: any
      host: any
  inbound:
    - port: any
      proto: any
      host: any
EOF
}

nebula_up() {
  local work=$dir/nebula side ns
  mkdir -p "$work"
  peer_dev_a=${tag}nba
  peer_dev_b=${tag}nbb
  peer_ip_b=10.28.0.2
  (
    cd "$work" || exit 1
    nebula-cert ca -name qel-bench -out-crt ca.crt -out-key ca.key
    nebula-cert sign -ca-crt ca.crt -ca-key ca.key -name a -ip 10.28.0.1/24 \
      -out-crt a.crt -out-key a.key
    nebula-cert sign -ca-crt ca.crt -ca-key ca.key -name b -ip 10.28.0.2/24 \
      -out-crt b.crt -out-key b.key
  ) >"$work/certs.log" 2>&1
  nebula_conf a "$peer_dev_a" 10.28.0.1 10.28.0.2 10.200.2.2 true >"$work/a.yml"
  nebula_conf b "$peer_dev_b" 10.28.0.2 10.28.0.1 10.200.1.2 false >"$work/b.yml"
  for side in a b; do
    ns=$ns_a
    [ "$side" = b ] && ns=$ns_b
    (pinned "$side" ip netns exec "$ns" nebula -config "$work/$side.yml") >"$work/$side.log" 2>&1 &
    pids+=($!)
    [ "$side" = a ] && peer_pid_a=$! || peer_pid_b=$!
  done
  for _ in $(seq 1 30); do
    ip netns exec "$ns_a" ping -q -c 1 -W 1 "$peer_ip_b" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

nebula_down() {
  stop_pid "${peer_pid_a:-}"
  stop_pid "${peer_pid_b:-}"
}
