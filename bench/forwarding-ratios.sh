#!/usr/bin/env bash
# Forwarding figures: our outbound and inbound stages and the bare EVP
# sealing and opening of the same bytes, in one run, pinned to one core:
#
#   outbound: ratio R (ours X pkt/s, raw Y pkt/s)
#   inbound: ratio R (ours X pkt/s, raw Y pkt/s)
#   allocations per packet: outbound N, inbound M
#   outbound batch (device read to socket): X pkt/s, N allocations per packet,
#     D datagrams per send call
#
# R = our packet rate / the bare library's (1.0 = no overhead). Usage:
#   bash bench/forwarding-ratios.sh [build/bench]
set -euo pipefail
build=${1:-build/bench}
exe="$build/bench/forwarding_bench"
[ -x "$exe" ] || { echo "forwarding-ratios: $exe not built (cmake --preset bench && cmake --build --preset bench --target forwarding_bench)" >&2; exit 1; }

core=${FORWARDING_BENCH_CORE:-$(($(nproc) - 1))}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$core")

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"${pin[@]}" "$exe" --benchmark_format=json --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true >"$json" 2>/dev/null

python3 - "$json" <<'PY'
import json, sys

runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        runs[b["run_name"]] = b

def rate(name):
    b = runs[name]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return 1e9 / (b["cpu_time"] * scale)

for label, ours, raw in (("outbound", "BM_OutboundOurs", "BM_OutboundRaw"),
                         ("inbound", "BM_InboundOurs", "BM_InboundRaw")):
    o, r = rate(ours), rate(raw)
    print(f"{label}: ratio {o / r:.2f} (ours {o:,.0f} pkt/s, raw {r:,.0f} pkt/s)")

def allocs(name):
    return runs[name].get("allocs_per_packet", float("nan"))

print(f"allocations per packet: outbound {allocs('BM_OutboundOurs'):g}, "
      f"inbound {allocs('BM_InboundOurs'):g}")
if "BM_OutboundBatch" in runs:
    b = runs["BM_OutboundBatch"]
    print(f"outbound batch (device read to socket): {b.get('items_per_second', 0):,.0f} pkt/s, "
          f"{allocs('BM_OutboundBatch'):g} allocations per packet, "
          f"{b.get('datagrams_per_syscall', 0):.1f} datagrams per send call")
PY
