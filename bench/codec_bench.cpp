// Packet codec benchmarks: each of our operations next to the bare library
// calls it wraps, on the same data, so codec-ratios.sh can print the ratios.
//
//   seal/open:   PacketCipher::encrypt / decrypt of a 1400-byte payload
//                vs EVP ChaCha20-Poly1305 on the same buffer
//   fec:         parity of 10 x 1400-byte shards, 2 parity (ISA-L underneath),
//                and the parity packets of such a group
//   lz4:         compress / decompress of a 1400-byte mixed payload
//   allocations: heap allocations per sealed-and-opened packet (counted by
//                the replaced global operator new below)

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <vector>

#include "qel_core/compression/lz4_compression.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/fec/reed_solomon.h"

#include "support/allocation_counter.h"

namespace {

using qel_core::compression::Lz4Compression;
using qel_core::crypto::PacketCipher;
using qel_core::crypto::SequenceCounter;
using qel_core::protocol::NetPacket;

constexpr size_t kPayload = 1400;

NetPacket data_packet(size_t payload_len, bool mixed) {
  auto p = NetPacket::with_payload_len(payload_len, qel_core::crypto::kTagLen);
  p.set_msg_type(qel_core::protocol::MsgType::Turn);
  p.set_ttl(15);
  p.set_source(base::Ipv4(10, 26, 0, 1));
  p.set_destination(base::Ipv4(10, 26, 0, 2));
  std::mt19937 rng(42);
  for (size_t i = 0; i < payload_len; ++i) {
    // Mixed: header-like and text-like runs between random stretches, the
    // kind of content a tunnel carries.
    p.payload_mut()[i] = mixed && (i / 64) % 3 != 0
                             ? uint8_t("GET /index.html HTTP/1.1\r\n"[i % 26])
                             : uint8_t(rng());
  }
  return p;
}

const PacketCipher& cipher() {
  static const PacketCipher c = PacketCipher::from_password("benchmark password");
  return c;
}

// The bare EVP sequence our sealing performs, with the same nonce and
// associated data layout: the key loaded once, the nonce set per packet.
struct RawAead {
  EVP_CIPHER* aead = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  explicit RawAead(const uint8_t* key) {
    EVP_EncryptInit_ex2(enc, aead, key, nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, aead, key, nullptr, nullptr);
  }
  ~RawAead() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(aead);
  }
  void seal(uint8_t* h, size_t len) {
    uint8_t nonce[12];
    std::memcpy(nonce, h + 4, 4);
    std::memcpy(nonce + 4, h + 12, 4);
    std::memcpy(nonce + 8, h + 8, 4);
    const uint8_t aad[3] = {h[0], h[2], h[3]};
    int out = 0, fin = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &out, aad, 3);
    EVP_EncryptUpdate(enc, h + 16, &out, h + 16, int(len));
    EVP_EncryptFinal_ex(enc, h + 16 + out, &fin);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, h + 16 + len);
  }
  bool open(uint8_t* h, size_t len) {
    uint8_t nonce[12];
    std::memcpy(nonce, h + 4, 4);
    std::memcpy(nonce + 4, h + 12, 4);
    std::memcpy(nonce + 8, h + 8, 4);
    const uint8_t aad[3] = {h[0], h[2], h[3]};
    int out = 0, fin = 0;
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &out, aad, 3);
    EVP_DecryptUpdate(dec, h + 16, &out, h + 16, int(len));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, h + 16 + len);
    return EVP_DecryptFinal_ex(dec, h + 16 + out, &fin) == 1;
  }
};

void BM_SealOurs(benchmark::State& state) {
  auto p = data_packet(kPayload, false);
  SequenceCounter unused(0);
  for (auto _ : state) {
    (void)p.buffer().set_len(16 + kPayload);
    auto r = PacketCipher::encrypt(unused, &cipher(), p);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
}
BENCHMARK(BM_SealOurs);

void BM_SealRaw(benchmark::State& state) {
  auto p = data_packet(kPayload, false);
  p.buffer().reserve_tail(16);
  RawAead raw(cipher().key().data());
  uint32_t seq = 0;
  for (auto _ : state) {
    p.set_sequence(seq++);
    raw.seal(p.data_mut().data(), kPayload);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
}
BENCHMARK(BM_SealRaw);

// Opening works in place, so both variants restore the sealed bytes first.
std::vector<uint8_t> sealed_bytes() {
  auto p = data_packet(kPayload, false);
  SequenceCounter unused(0);
  (void)PacketCipher::encrypt(unused, &cipher(), p);
  return {p.data().begin(), p.data().end()};
}

void BM_OpenOurs(benchmark::State& state) {
  const auto sealed = sealed_bytes();
  auto p = data_packet(kPayload, false);
  for (auto _ : state) {
    (void)p.buffer().set_len(sealed.size());
    std::memcpy(p.data_mut().data(), sealed.data(), sealed.size());
    auto r = PacketCipher::decrypt(&cipher(), p);
    if (!r) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
}
BENCHMARK(BM_OpenOurs);

void BM_OpenRaw(benchmark::State& state) {
  const auto sealed = sealed_bytes();
  std::vector<uint8_t> buf(sealed.size());
  RawAead raw(cipher().key().data());
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    if (!raw.open(buf.data(), kPayload)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
}
BENCHMARK(BM_OpenRaw);

// Steady state of one packet through seal and open: heap allocations per
// packet once the per-thread contexts exist.
void BM_AllocationsPerSealedAndOpenedPacket(benchmark::State& state) {
  auto p = data_packet(kPayload, false);
  SequenceCounter unused(0);
  (void)PacketCipher::encrypt(unused, &cipher(), p);  // warm-up: per-thread contexts
  (void)PacketCipher::decrypt(&cipher(), p);
  const uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    (void)PacketCipher::encrypt(unused, &cipher(), p);
    if (!PacketCipher::decrypt(&cipher(), p)) state.SkipWithError("open failed");
  }
  const uint64_t allocs = bench::allocation_count() - before;
  state.counters["allocs_per_packet"] = double(allocs) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocationsPerSealedAndOpenedPacket);

// FEC parity of 10 x 1400-byte shards, 2 parity shards.
struct FecShards {
  std::vector<std::vector<uint8_t>> data =
      std::vector<std::vector<uint8_t>>(10, std::vector<uint8_t>(1402));
  std::vector<std::vector<uint8_t>> parity =
      std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(1402));
  std::vector<const uint8_t*> dp;
  std::vector<uint8_t*> pp;
  FecShards() {
    std::mt19937 rng(1);
    for (auto& s : data) {
      for (auto& b : s) b = uint8_t(rng());
      dp.push_back(s.data());
    }
    for (auto& s : parity) pp.push_back(s.data());
  }
};

void BM_FecEncodeOurs(benchmark::State& state) {
  FecShards s;
  for (auto _ : state) {
    auto code = qel_core::fec::ReedSolomon::get(10, 2);
    auto r = (*code)->encode(s.dp, s.pp, 1402);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 10 * 1402));
}
BENCHMARK(BM_FecEncodeOurs);

void BM_FecEncodeRaw(benchmark::State& state) {
  FecShards s;
  auto code = *qel_core::fec::ReedSolomon::get(10, 2);
  std::vector<uint8_t> tables(32 * 10 * 2);
  ec_init_tables(10, 2, const_cast<uint8_t*>(code->matrix().data()) + 100, tables.data());
  for (auto _ : state) {
    ec_encode_data(1402, 10, 2, tables.data(), const_cast<uint8_t**>(s.dp.data()), s.pp.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 10 * 1402));
}
BENCHMARK(BM_FecEncodeRaw);

// The whole parity step of a closed group: padding (none needed: the shards
// are of one length), coding, two packets.
void BM_FecParityPacketsOurs(benchmark::State& state) {
  qel_core::fec::FecBatch batch{.group_id = 1,
                                .source = base::Ipv4(10, 26, 0, 1),
                                .destination = base::Ipv4(10, 26, 0, 2),
                                .packets = {}};
  for (const auto& s : FecShards().data) {
    batch.packets.push_back(qel_core::fec::make_shard(std::span(s).subspan(2)));
  }
  for (auto _ : state) {
    auto r = qel_core::fec::build_parity_packets(batch, 16);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 10 * 1402));
}
BENCHMARK(BM_FecParityPacketsOurs);

// LZ4 consumes its input packet, so each iteration is a batch of packets
// prepared outside the timed region; the raw calls run the same batch size.
// Reported times are per batch of kBatch packets. Packets to expand sit in
// 2048-byte buffers, as a socket receive leaves them.
constexpr size_t kBatch = 64;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU time of this thread for `f`, reported as the iteration's time.
template <class F>
double timed(F&& f) {
  const double t0 = thread_cpu_seconds();
  f();
  return thread_cpu_seconds() - t0;
}

void BM_Lz4CompressOurs(benchmark::State& state) {
  const auto proto = data_packet(kPayload, true);
  std::vector<NetPacket> inputs;
  std::vector<NetPacket> outputs;
  inputs.reserve(kBatch);
  outputs.reserve(kBatch);
  for (auto _ : state) {
    inputs.clear();
    outputs.clear();
    for (size_t i = 0; i < kBatch; ++i) inputs.push_back(proto.clone());
    state.SetIterationTime(timed([&] {
      for (auto& in : inputs) {
        outputs.push_back(
            Lz4Compression::compress(Lz4Compression::kThreshold, true, std::move(in), 16));
      }
    }));
    if (!outputs.back().is_compressed()) state.SkipWithError("not compressed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * kPayload));
  state.counters["packets_per_iteration"] = double(kBatch);
}
BENCHMARK(BM_Lz4CompressOurs)->UseManualTime();

void BM_Lz4CompressRaw(benchmark::State& state) {
  // The same batch of separate input buffers as ours reads.
  const auto proto = data_packet(kPayload, true);
  std::vector<NetPacket> inputs;
  for (size_t i = 0; i < kBatch; ++i) inputs.push_back(proto.clone());
  std::vector<std::vector<char>> outputs(kBatch,
                                         std::vector<char>(LZ4_compressBound(int(kPayload))));
  for (auto _ : state) {
    state.SetIterationTime(timed([&] {
      for (size_t i = 0; i < kBatch; ++i) {
        int n = LZ4_compress_default(reinterpret_cast<const char*>(inputs[i].payload().data()),
                                     outputs[i].data(), int(kPayload), int(outputs[i].size()));
        benchmark::DoNotOptimize(n);
      }
    }));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * kPayload));
  state.counters["packets_per_iteration"] = double(kBatch);
}
BENCHMARK(BM_Lz4CompressRaw)->UseManualTime();

NetPacket received(const NetPacket& p) {
  auto b = base::TransmissionBuffer::for_overwrite(2048, 0, p.len());
  std::memcpy(b.storage().data(), p.data().data(), p.len());
  std::memset(b.storage().data() + p.len(), 0, 2048 - p.len());
  return *NetPacket::create(std::move(b));
}

// Expanded in place, as the receive path does: the packet's buffer is
// swapped with the thread's spare.
void BM_Lz4DecompressOurs(benchmark::State& state) {
  const auto compressed =
      Lz4Compression::compress(Lz4Compression::kThreshold, true, data_packet(kPayload, true), 16);
  std::vector<NetPacket> inputs;
  inputs.reserve(kBatch);
  for (auto _ : state) {
    inputs.clear();
    for (size_t i = 0; i < kBatch; ++i) inputs.push_back(received(compressed));
    bool ok = true;
    state.SetIterationTime(timed([&] {
      for (auto& p : inputs) ok = Lz4Compression::decompress_in_place(p).has_value() && ok;
    }));
    if (!ok || inputs.back().len() != 16 + kPayload) state.SkipWithError("decompress failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * kPayload));
  state.counters["packets_per_iteration"] = double(kBatch);
}
BENCHMARK(BM_Lz4DecompressOurs)->UseManualTime();

void BM_Lz4DecompressRaw(benchmark::State& state) {
  const auto compressed =
      Lz4Compression::compress(Lz4Compression::kThreshold, true, data_packet(kPayload, true), 16);
  std::vector<NetPacket> inputs;
  for (size_t i = 0; i < kBatch; ++i) inputs.push_back(received(compressed));
  std::vector<std::vector<char>> outputs(kBatch, std::vector<char>(kPayload));
  for (auto _ : state) {
    bool ok = true;
    state.SetIterationTime(timed([&] {
      for (size_t i = 0; i < kBatch; ++i) {
        const auto block = inputs[i].payload().subspan(4);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), outputs[i].data(),
                                    int(block.size()), int(kPayload));
        ok = ok && n == int(kPayload);
      }
    }));
    if (!ok) state.SkipWithError("decompress failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * kPayload));
  state.counters["packets_per_iteration"] = double(kBatch);
}
BENCHMARK(BM_Lz4DecompressRaw)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
