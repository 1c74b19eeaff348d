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

namespace {

// The code of each group size this node closes, found without a lookup.
const ReedSolomon* group_code(size_t n) {
  static const auto codes = [] {
    std::array<const ReedSolomon*, FecGrouper::kGroupSize + 1> c{};
    for (size_t k = 1; k < c.size(); ++k) c[k] = ReedSolomon::kept(k, parity_count(k));
    return c;
  }();
  return codes[n];
}

// A packet laid out like `model`, in a store of the same shape whose bytes
// are left unwritten, made in the place it is converted into: emplacing one
// constructs the packet in the container instead of moving it there.
struct UnwrittenLike {
  const base::TransmissionBuffer& model;
  operator NetPacket() const {
    return NetPacket::from_sized(
        base::TransmissionBuffer::for_overwrite(model.capacity(), model.head(), model.tail()));
  }
};

// The parity packets of a group whose longest shard is `len` bytes (not 0),
// coded by `code`. Written where the caller receives them: every move of a
// packet or of the result is an out-of-line call that reloads what was just
// stored, and those moves cost more than zero-filling the packets.
base::Result<ParityPackets> code_parity_packets(FecBatch& batch, const ReedSolomon& code,
                                                size_t len, size_t tag_reserve) {
  const size_t n = code.data_shards();
  const size_t m = code.parity_shards();
  std::array<const uint8_t*, FecGrouper::kGroupSize> data;
  for (size_t i = 0; i < n; ++i) {
    pad(batch.packets[i], len);
    data[i] = batch.packets[i].as_slice().data();
  }
  base::Result<ParityPackets> result(std::in_place);
  ParityPackets& out = *result;
  // Parity is coded straight into the payload field of its packet. The
  // packets differ only in their index (one byte: at most 12), so the later
  // ones copy the bytes around the payload from the first.
  auto first =
      make_fec_packet_for_overwrite(FecPacketHeader{.source = batch.source,
                                                    .destination = batch.destination,
                                                    .ttl = 15,
                                                    .group_id = batch.group_id,
                                                    .packet_index = uint32_t(n),
                                                    .parity = ParityInfo{uint32_t(n), uint32_t(m)}},
                                    len, tag_reserve);
  std::array<uint8_t*, kMaxParityPackets> parity;
  parity[0] = first.payload.data();  // moving a packet leaves its store in place
  out.push_back(std::move(first.packet));
  const uint8_t* model = out[0].data().data();
  const size_t before = size_t(parity[0] - model);
  const size_t total = out[0].len();
  const size_t after = total - before - len + tag_reserve;  // the tag room too
  const size_t index_at =
      protocol::kHeaderLen + (batch.group_id ? 1 + varint_len(batch.group_id) : 0) + 1;
  for (size_t j = 1; j < m; ++j) {
    out.emplace_back(UnwrittenLike{out[0].buffer()});
    uint8_t* b = out[j].buffer().as_mut_slice().data();
    std::memcpy(b, model, before);
    b[index_at] = uint8_t(n + j);
    std::memcpy(b + before + len, model + before + len, after);
    parity[j] = b + before;
  }
  if (auto r = code.encode(std::span(data.data(), n), std::span(parity.data(), m), len); !r) {
    result = base::fail(std::move(r.error()));
  }
  return result;
}

}  // namespace

base::Result<ParityPackets> build_parity_packets(FecBatch& batch, size_t tag_reserve) {
  const size_t n = batch.packets.size();
  if (n == 0) return ParityPackets{};
  if (n > FecGrouper::kGroupSize) {
    return base::failf(base::ErrorKind::InvalidInput, "too many packets in one group: {}", n);
  }
  static_assert(kMaxParityPackets <= ReedSolomon::kKeptParityShards &&
                FecGrouper::kGroupSize <= ReedSolomon::kKeptDataShards);
  size_t len = 0;
  for (const auto& s : batch.packets) len = std::max(len, s.len());
  if (len == 0) {
    SPDLOG_LOGGER_WARN(logger(), "max_len is 0, dest={}, group_id={}", batch.destination,
                       batch.group_id);
    return ParityPackets{};
  }
  // One of the kept codes: no lock, no reference count, no table set-up.
  const ReedSolomon* code = group_code(n);
  if (code == nullptr) return base::fail(base::ErrorKind::Other, "no Reed-Solomon code");
  return code_parity_packets(batch, *code, len, tag_reserve);
}

}  // namespace qel_core::fec
