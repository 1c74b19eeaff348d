#!/usr/bin/env bash
# Packet codec figures: our code and the bare library on the same data, in
# one run, pinned to one core. One line per figure:
#
#   NAME: ratio R (ours X, raw Y)
#
# R = our throughput / the bare library's (1.0 = no overhead). The bare EVP
# baseline loads the key once and sets only the nonce per packet, as ours
# does; packets to expand sit in 2048-byte receive buffers. Usage:
#   bash bench/codec-ratios.sh [build/bench]
set -euo pipefail
build=${1:-build/bench}
exe="$build/bench/codec_bench"
[ -x "$exe" ] || { echo "codec-ratios: $exe not built (cmake --preset bench && cmake --build --preset bench)" >&2; exit 1; }

core=${CODEC_BENCH_CORE:-$(($(nproc) - 1))}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$core")

json=$(mktemp)
speed=$(mktemp)
trap 'rm -f "$json" "$speed"' EXIT

"${pin[@]}" "$exe" --benchmark_format=json --benchmark_min_time=0.5 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$json" 2>/dev/null
# openssl's own AEAD loop: per-packet nonce, associated data and tag, sealing only.
"${pin[@]}" openssl speed -aead -evp chacha20-poly1305 -bytes 1400 -seconds 3 -mr >"$speed" 2>/dev/null

python3 - "$json" "$speed" <<'PY'
import json, sys

# Medians of the repetitions. Times are CPU time of the pinned thread (the
# manual-time LZ4 batches measure thread CPU time too), as openssl speed
# reports user CPU time: other load on the machine does not count.
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        runs[b["run_name"].split("/")[0]] = b

def ns(name):
    b = runs[name]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    per = b.get("packets_per_iteration", 1)
    key = "real_time" if name.startswith("BM_Lz4") else "cpu_time"
    return b[key] * scale / per

def line(label, ours_ns, raw_ns, unit, per):
    ours, raw = per / ours_ns, per / raw_ns
    print(f"{label}: ratio {ours / raw:.2f} (ours {ours:,.0f} {unit}, raw {raw:,.0f} {unit})")

line("PacketCipher::encrypt 1400 B vs EVP", ns("BM_SealOurs"), ns("BM_SealRaw"), "pkt/s", 1e9)
line("PacketCipher::decrypt 1400 B vs EVP", ns("BM_OpenOurs"), ns("BM_OpenRaw"), "pkt/s", 1e9)

openssl_bps = None
for l in open(sys.argv[2]):
    if l.startswith("+F:"):
        openssl_bps = float(l.strip().split(":")[-1])
if openssl_bps:
    ours = 1e9 / ns("BM_SealOurs")
    raw = openssl_bps / 1400
    print(f"PacketCipher::encrypt vs openssl speed -aead chacha20-poly1305 1400 B: ratio {ours / raw:.2f} "
          f"(ours {ours:,.0f} pkt/s, raw {raw:,.0f} pkt/s)")
else:
    print("PacketCipher::encrypt vs openssl speed: openssl speed gave no figure")

line("FEC encode 10x1400 B + 2 parity vs ec_encode_data", ns("BM_FecEncodeOurs"), ns("BM_FecEncodeRaw"),
     "groups/s", 1e9)
line("FEC parity packets of a group (pad + code + 2 packets) vs ec_encode_data",
     ns("BM_FecParityPacketsOurs"), ns("BM_FecEncodeRaw"), "groups/s", 1e9)
line("Lz4Compression::compress 1400 B mixed vs LZ4_compress_default", ns("BM_Lz4CompressOurs"),
     ns("BM_Lz4CompressRaw"), "pkt/s", 1e9)
line("Lz4Compression::decompress 1400 B mixed vs LZ4_decompress_safe", ns("BM_Lz4DecompressOurs"),
     ns("BM_Lz4DecompressRaw"), "pkt/s", 1e9)
allocs = runs["BM_AllocationsPerSealedAndOpenedPacket"].get("allocs_per_packet")
print(f"heap allocations per sealed-and-opened packet (steady state): {allocs:g}")
PY
