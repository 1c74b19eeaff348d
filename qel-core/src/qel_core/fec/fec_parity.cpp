#include "qel_core/fec/fec_parity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "qel_core/fec/fec_packet.h"
#include "qel_core/fec/reed_solomon.h"
#include "qel_core/protocol/varint.h"

namespace qel_core::fec {

using protocol::NetPacket;
using protocol::varint_len;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::fec::fec_encoder");
  return log;
}

// Zero-pads `shard` to `len` bytes, in place while its block has the room.
void pad(base::TransmissionBuffer& shard, size_t len) {
  const size_t have = shard.len();
  if (have >= len) return;
  shard.reserve_tail(len - have);
  std::memset(shard.as_mut_slice().data() + have, 0, len - have);
}

}  // namespace

size_t parity_count(size_t n) {
  // Single precision, as every node computes it.
  const float m = std::ceil(0.2f * float(n));
  return std::max<size_t>(1, size_t(m));
}

base::Result<ParityPackets> build_parity_packets(FecBatch& batch, size_t tag_reserve) {
  ParityPackets out;
  const size_t n = batch.packets.size();
  if (n == 0) return out;
  if (n > FecGrouper::kGroupSize) {
    return base::failf(base::ErrorKind::InvalidInput, "too many packets in one group: {}", n);
  }
  static_assert(kMaxParityPackets <= ReedSolomon::kKeptParityShards &&
                FecGrouper::kGroupSize <= ReedSolomon::kKeptDataShards);
  const size_t m = parity_count(n);
  size_t len = 0;
  for (const auto& s : batch.packets) len = std::max(len, s.len());
  if (len == 0) {
    SPDLOG_LOGGER_WARN(logger(), "max_len is 0, dest={}, group_id={}", batch.destination,
                       batch.group_id);
    return out;
  }
  // One of the kept codes: no lock, no reference count, no table set-up.
  const ReedSolomon* code = ReedSolomon::kept(n, m);
  if (code == nullptr) return base::fail(base::ErrorKind::Other, "no Reed-Solomon code");

  std::array<const uint8_t*, FecGrouper::kGroupSize> data{};
  for (size_t i = 0; i < n; ++i) {
    pad(batch.packets[i], len);
    data[i] = batch.packets[i].as_slice().data();
  }
  // Parity is coded straight into the payload field of its packet, which is
  // left unwritten until then. The packets differ only in their index (one
  // byte: at most 12), so the later ones copy the bytes around the payload
  // from the first.
  std::array<uint8_t*, kMaxParityPackets> parity{};
  auto first =
      make_fec_packet_for_overwrite(FecPacketHeader{.source = batch.source,
                                                    .destination = batch.destination,
                                                    .ttl = 15,
                                                    .group_id = batch.group_id,
                                                    .packet_index = uint32_t(n),
                                                    .parity = ParityInfo{uint32_t(n), uint32_t(m)}},
                                    len, tag_reserve);
  parity[0] = first.payload.data();
  const uint8_t* model = first.packet.data().data();
  const size_t before = size_t(first.payload.data() - model);
  const size_t total = first.packet.len();
  const size_t after = total - before - len;
  const size_t index_at =
      protocol::kHeaderLen + (batch.group_id ? 1 + varint_len(batch.group_id) : 0) + 1;
  out.push_back(std::move(first.packet));
  for (size_t j = 1; j < m; ++j) {
    auto buffer = base::TransmissionBuffer::for_overwrite(total + tag_reserve, 0, total);
    uint8_t* b = buffer.storage().data();
    model = out[0].data().data();
    std::memcpy(b, model, before);
    b[index_at] = uint8_t(n + j);
    std::memcpy(b + before + len, model + before + len, after);
    std::memset(b + total, 0, tag_reserve);
    parity[j] = b + before;
    out.push_back(*NetPacket::create(std::move(buffer)));
  }
  if (auto r = code->encode(std::span(data.data(), n), std::span(parity.data(), m), len); !r) {
    return base::fail(std::move(r.error()));
  }
  return out;
}

}  // namespace qel_core::fec
