#!/usr/bin/env bash
# Relay through a server: 1,400-byte sealed packets from node A through the
# in-process test server to node B, by the server connection path (send
# queue, connection task, frame dispatch on B), against bare
# MessageConnection::send/recv of the same frames, in the same run. One line
# per link:
#
#   server-relay-tls: ratio R (ours X, raw Y)
#   server-relay-wss: ratio R (ours X, raw Y)
#   server-relay-quic: ratio R (ours X, raw Y)
#
# X and Y are packets per second from the first send to the last arrival.
# The program is a test-support tool (it needs the test server), built in
# the default preset. Usage:
#   bash bench/server-relay.sh [build/default] [packets]
set -euo pipefail
build=${1:-build/default}
packets=${2:-20000}
exe="$build/tests/server_relay_bench"
if [ ! -x "$exe" ]; then
  cmake --build "$build" -j 3 --target server_relay_bench >/dev/null
fi
for link in tls wss quic; do
  "$exe" "$link" "$packets" | grep '^server-relay-'
done
