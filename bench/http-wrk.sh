#!/usr/bin/env bash
# Requests per second of the management API: wrk (2 threads, 50 connections,
# 10 s) against GET /api/version with the bearer token, on a qel2 started in a
# temporary directory on a free loopback port.
# Usage: bench/http-wrk.sh [build-dir]   (default build/bench, else build/default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-}
if [ -z "$build" ]; then
  build=build/bench
  [ -x "$build/src/qel2" ] || build=build/default
fi
qel2=$(cd "$build" && pwd)/src/qel2
[ -x "$qel2" ] || { echo "no qel2 binary in $build/src" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

dir=$(mktemp -d)
token=bench-token-$RANDOM$RANDOM
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The console copy of each request line goes nowhere; the port is read from
# the log file.
(cd "$dir" && exec "$qel2" --addr 127.0.0.1:0 --token "$token" >/dev/null 2>&1) &
pid=$!
port=
for _ in $(seq 1 200); do
  port=$(grep -o 'Listening on http://127.0.0.1:[0-9]*' "$dir/logs/qel2-web.log" 2>/dev/null | grep -o '[0-9]*$' || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "qel2 did not start" >&2; exit 1; }

wrk -t2 -c50 -d10s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/version" \
  | tee "$dir/wrk.txt"
rps=$(awk '/Requests\/sec/ {print $2}' "$dir/wrk.txt")
echo "http-wrk: ${rps} requests/s (GET /api/version, 2 threads, 50 connections, 10 s)"
