// TUN offload work per packet: what splitting a 64 KiB TCPv4 super-packet
// read from the device and coalescing a receive batch for one device write
// cost, next to the bare copy and checksum they cannot avoid.
//
//   split:     one super-packet (45 x 1448 + 335 bytes) into ordinary segments,
//              written into blocks as the device read does
//   coalesce:  46 such segments found to be one run and built into one GSO write
//   memcpy / checksum: one 1448-byte payload, the floor under both

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/tun/tun_device.h"
#include "platform/tun/vnet.h"

namespace {

namespace vnet = platform::tun::vnet;

constexpr size_t kMss = 1448;
constexpr size_t kHeaders = 40;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// An IPv4/TCP packet with `payload` bytes at sequence number `seq`; the
// checksums are filled in by the caller where they matter.
std::vector<uint8_t> tcp_packet(size_t payload, uint32_t seq, uint16_t id) {
  std::vector<uint8_t> p(kHeaders + payload);
  p[0] = 0x45;
  put16(&p[2], uint16_t(p.size()));
  put16(&p[4], id);
  put16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 1, 2, 3, 10, 9, 8, 7};
  std::memcpy(&p[12], addrs, 8);
  put16(&p[20], 40000);
  put16(&p[22], 5201);
  put32(&p[24], seq);
  put32(&p[28], 1);
  p[32] = 5 << 4;
  p[33] = 0x10;  // ACK
  put16(&p[34], 65535);
  for (size_t i = 0; i < payload; ++i) p[kHeaders + i] = uint8_t(i * 7);
  return p;
}

void BM_Split(benchmark::State& state) {
  const auto super = tcp_packet(vnet::kMaxSuperPacket - kHeaders, 1000, 1);
  const vnet::Header h{.flags = vnet::kFlagNeedsCsum,
                       .gso_type = vnet::kGsoTcpV4,
                       .hdr_len = kHeaders,
                       .gso_size = kMss,
                       .csum_start = 20,
                       .csum_offset = 16};
  std::vector<uint8_t> block(platform::tun::kReadBlock);
  size_t segments = 0;
  for (auto _ : state) {
    auto split = vnet::TcpSplit::plan(h, super);
    for (size_t i = 0; i < split->count(); ++i) {
      benchmark::DoNotOptimize(split->write_segment(i, block));
    }
    benchmark::ClobberMemory();
    segments += split->count();
  }
  state.SetItemsProcessed(int64_t(segments));
  state.SetBytesProcessed(int64_t(state.iterations() * super.size()));
}
BENCHMARK(BM_Split);

void BM_Coalesce(benchmark::State& state) {
  std::vector<base::TransmissionBuffer> batch;
  const size_t count = (vnet::kMaxSuperPacket - kHeaders + kMss - 1) / kMss;
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    auto p = tcp_packet(kMss, uint32_t(1000 + i * kMss), uint16_t(i));
    base::TransmissionBuffer b(p.size() + 32, 16, 16);
    (void)b.append(p);
    batch.push_back(std::move(b));
    bytes += p.size();
  }
  std::vector<uint8_t> out(vnet::kHeaderLen + vnet::kMaxSuperPacket);
  size_t packets = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch.size();) {
      size_t run = vnet::coalescable(std::span(batch).subspan(i));
      if (run > 1) benchmark::DoNotOptimize(vnet::coalesce(std::span(batch).subspan(i, run), out));
      i += run;
    }
    benchmark::ClobberMemory();
    packets += batch.size();
  }
  state.SetItemsProcessed(int64_t(packets));
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_Coalesce);

void BM_MemcpyPayload(benchmark::State& state) {
  std::vector<uint8_t> in(kMss, 0x5A), out(kMss);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kMss);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations() * kMss));
}
BENCHMARK(BM_MemcpyPayload);

void BM_ChecksumPayload(benchmark::State& state) {
  std::vector<uint8_t> in(kMss, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(vnet::checksum_sum(in));
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations() * kMss));
}
BENCHMARK(BM_ChecksumPayload);

}  // namespace

BENCHMARK_MAIN();
