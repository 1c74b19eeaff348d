#include "qel_core/fec/fec_parity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "qel_core/fec/fec_packet.h"
#include "qel_core/fec/reed_solomon.h"

namespace qel_core::fec {

using protocol::NetPacket;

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
  // left unwritten until then.
  std::array<uint8_t*, kMaxParityPackets> parity{};
  for (size_t j = 0; j < m; ++j) {
    auto slot = make_fec_packet_for_overwrite(
        FecPacketHeader{.source = batch.source,
                        .destination = batch.destination,
                        .ttl = 15,
                        .group_id = batch.group_id,
                        .packet_index = uint32_t(n + j),
                        .parity = ParityInfo{uint32_t(n), uint32_t(m)}},
        len, tag_reserve);
    parity[j] = slot.payload.data();
    out.push_back(std::move(slot.packet));
  }
  if (auto r = code->encode(std::span(data.data(), n), std::span(parity.data(), m), len); !r) {
    return base::fail(std::move(r.error()));
  }
  return out;
}

}  // namespace qel_core::fec
