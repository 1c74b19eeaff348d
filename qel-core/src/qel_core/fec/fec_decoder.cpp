/*
 * Reassembles forward-error-correction groups. Each packet is checked by open_fec, then its
 * payload is parsed as a FecPacket carrying group_id, packet_index, and either a whole inner
 * packet (a data shard) or a parity shard with the group's data and parity counts. Data packets
 * are passed on at once; when enough shards have arrived, Reed-Solomon rebuilds the missing data
 * packets. Groups are keyed by (source address value, group_id) and threaded onto a global list
 * and a per-source list ordered by last update. Byte charges on both lists drive the eviction in
 * enforce_limits. The message is parsed before mutex_ is taken; all table state is changed under
 * it.
 */
#include "qel_core/fec/fec_decoder.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/log.h"
#include "client.pb.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/reed_solomon.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::fec {

using protocol::kHeaderLen;
using protocol::NetPacket;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::fec::fec_decoder");
  return log;
}

// The bound that the 2-byte length prefix in a data shard can express.
constexpr size_t kMaxInnerLen = 65535;

NetPacket inner_packet(const uint8_t* bytes, size_t len) {
  // Callers make sure len is at least kHeaderLen. The copy covers the header too, and the FEC flag
  // is cleared on the copy.
  auto p = NetPacket::with_payload_len(len - kHeaderLen, 0);
  std::memcpy(p.data_mut().data(), bytes, len);
  p.set_fec(false);
  return p;
}

size_t shard_bytes(const std::vector<std::vector<uint8_t>>& shards) {
  size_t n = 0;
  // Capacity, not size, so memory that is allocated but unused is also charged.
  for (const auto& s : shards) n += s.capacity();
  return n;
}

// Parsed into per thread, outside the table lock; its storage is reused.
qel::client::FecPacket& message() {
  thread_local qel::client::FecPacket msg;
  return msg;
}

}  // namespace

void FecDecoder::Group::resize(size_t n) {
  shards.resize(n);
  filled.resize(n, false);
}

size_t FecDecoder::Group::filled_count() const {
  return size_t(std::count(filled.begin(), filled.end(), true));
}

void FecDecoder::Group::release() {
  // Swapping with empty vectors frees their storage, which clear would keep.
  std::vector<std::vector<uint8_t>>().swap(shards);
  std::vector<bool>().swap(filled);
}

FecDecoder::FecDecoder(FecDecoderTimings timings) : FecDecoder(timings, base::SteadyClock::now()) {}

FecDecoder::FecDecoder(FecDecoderTimings timings, base::SteadyClock::time_point created,
                       FecDecoderLimits limits)
    : timings_(timings), limits_(limits), last_sweep_(created) {}

FecDecoder::~FecDecoder() = default;

size_t FecDecoder::group_count() const {
  std::lock_guard lock(mutex_);
  return groups_.size();
}

size_t FecDecoder::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

uint64_t FecDecoder::dropped_groups() const {
  std::lock_guard lock(mutex_);
  return dropped_groups_;
}

FecDecoder::Groups::iterator FecDecoder::find_or_create(Key key,
                                                        base::SteadyClock::time_point now) {
  // A new group goes to the tail of both orderings and starts charged kGroupCharge plus its
  // shards' capacity. Its source entry is created on demand.
  auto [it, created] = groups_.try_emplace(key);
  if (created) {
    Group& g = it->second;
    g.last_update = now;
    g.shards.reserve(16);
    auto& src = sources_[key.first];
    g.in_all = all_.insert(all_.end(), key);
    g.in_source = src.order.insert(src.order.end(), key);
    g.bytes = kGroupCharge + shard_bytes(g.shards);
    src.bytes += g.bytes;
    held_bytes_ += g.bytes;
  }
  return it;
}

void FecDecoder::touch(Group& g, Key key, size_t bytes) {
  auto& src = sources_[key.first];
  // splice moves the node to the most-recent end without invalidating the stored iterators.
  all_.splice(all_.end(), all_, g.in_all);
  src.order.splice(src.order.end(), src.order, g.in_source);
  // The group's old charge is replaced by `bytes` in all three totals.
  src.bytes = src.bytes - g.bytes + bytes;
  held_bytes_ = held_bytes_ - g.bytes + bytes;
  g.bytes = bytes;
}

void FecDecoder::erase(Groups::iterator it) {
  const Key key = it->first;
  Group& g = it->second;
  auto s = sources_.find(key.first);
  // The list nodes and the charge are removed through `g` before groups_.erase destroys it. A
  // source entry disappears with its last group.
  s->second.order.erase(g.in_source);
  s->second.bytes -= g.bytes;
  if (s->second.order.empty()) sources_.erase(s);
  all_.erase(g.in_all);
  held_bytes_ -= g.bytes;
  groups_.erase(it);
}

void FecDecoder::enforce_limits(uint32_t source) {
  auto s = sources_.find(source);
  // The source over its budget loses its own least recently updated groups first. Only after that
  // are groups evicted across all sources, oldest first, until the total fits.
  while (s != sources_.end() && s->second.bytes > limits_.source_bytes) {
    const bool last = s->second.order.size() == 1;
    erase(groups_.find(s->second.order.front()));
    ++dropped_groups_;
    // Once the last group is erased, erase has removed `s`, so the loop must not test it again.
    if (last) break;  // the source's entry is gone with its last group
  }
  while (held_bytes_ > limits_.total_bytes && !all_.empty()) {
    erase(groups_.find(all_.front()));
    ++dropped_groups_;
  }
}

base::Result<std::vector<NetPacket>> FecDecoder::handle_packet(const crypto::PacketCipher* cipher,
                                                               NetPacket packet) {
  return handle_packet(cipher, std::move(packet), base::SteadyClock::now());
}

base::Result<std::vector<NetPacket>> FecDecoder::handle_packet(const crypto::PacketCipher* cipher,
                                                               NetPacket packet,
                                                               base::SteadyClock::time_point now) {
  std::vector<NetPacket> out;
  // A packet that fails authentication is dropped silently with an empty success, not an error.
  if (auto r = crypto::PacketCipher::open_fec(cipher, packet); !r) {
    SPDLOG_LOGGER_DEBUG(logger(), "drop unauthenticated FEC packet: {}", r.error());
    return out;
  }

  // Checked like every message from a peer: a known field with the wrong
  // wire type is refused, not kept as an unknown one.
  auto& msg = message();
  if (auto r = protocol::parse_message(msg, packet.payload()); !r) {
    SPDLOG_LOGGER_DEBUG(logger(), "invalid FecPacket from {}: {}", packet.source(), r.error());
    return base::fail(base::ErrorKind::InvalidData, "invalid FecPacket encoding");
  }
  const base::Ipv4 src = packet.source();
  const base::Ipv4 dst = packet.destination();
  const uint64_t group_id = msg.group_id();
  const uint32_t index = msg.packet_index();
  // Checked before locking, so a bad index never creates a group.
  if (index > kMaxPacketIndex) {
    SPDLOG_LOGGER_WARN(logger(), "packet_index overflow, src={},group_id={}, packet_index={}", src,
                       group_id, index);
    return base::failf(base::ErrorKind::InvalidData, "packet_index overflow {}", src);
  }

  std::lock_guard lock(mutex_);
  // The sweep runs before the lookup, so it cannot erase the group this packet is about to use.
  if (now - last_sweep_ > timings_.sweep_interval) sweep(now);

  const Key key{src.value(), group_id};
  auto it = find_or_create(key, now);
  Group& g = it->second;
  // Completed groups stay in the table until swept, so late shards and duplicates produce nothing.
  if (g.complete || (index < g.filled.size() && g.filled[index])) return out;

  std::optional<NetPacket> carried;
  if (msg.has_parity_data()) {
    const uint32_t d = msg.parity_data().data_shards();
    const uint32_t p = msg.parity_data().parity_shards();
    if (d > kMaxShardCount) {
      return base::failf(base::ErrorKind::InvalidData, "data_shards overflow {}", src);
    }
    if (p > kMaxShardCount) {
      return base::failf(base::ErrorKind::InvalidData, "parity_shards overflow {}", src);
    }
    const size_t total = size_t(d) + p;
    if (index >= total) {
      SPDLOG_LOGGER_WARN(logger(),
                         "packet_index overflow in parity, src={},group_id={}, packet_index={}, "
                         "total_shards={}",
                         src, group_id, index, total);
      return base::failf(base::ErrorKind::InvalidData, "packet_index overflow {}", src);
    }
    // A parity packet with a data index is dropped without an error.
    if (index < d) {
      SPDLOG_LOGGER_WARN(logger(),
                         "parity packet_index in data region, src={},group_id={}, packet_index={}, "
                         "data_shards={}",
                         src, group_id, index, d);
      return out;
    }
    // Every parity packet of a group must announce the same counts as the first one.
    if (g.data_shards != 0 && g.data_shards != d) {
      return base::failf(base::ErrorKind::InvalidData, "group data_shards!=data_shards {}", src);
    }
    if (g.parity_shards != 0 && g.parity_shards != p) {
      return base::failf(base::ErrorKind::InvalidData, "group parity_shards!=parity_shards {}",
                         src);
    }
    // Data packets that came before any parity may have grown the shard list. With d=4 and p=2, a
    // data index 7 leaves 8 slots, which is more than 6.
    if (g.shards.size() > total) {
      SPDLOG_LOGGER_WARN(logger(),
                         "fec group polluted by out-of-range packet_index, src={},group_id={}, "
                         "received_shards={}, total={}",
                         src, group_id, g.shards.size(), total);
      return base::failf(base::ErrorKind::InvalidData, "fec group polluted {}", src);
    }
    const std::string& shard = msg.payload();
    g.data_shards = d;
    g.parity_shards = p;
    // The first parity shard fixes the common length for the whole group.
    if (g.shard_len == 0) g.shard_len = shard.size();
    g.resize(total);
    // Data shards stay as long as they came: padded only when rebuilt, so one
    // long parity shard does not inflate every short data packet held.
    g.shards[index].assign(shard.begin(), shard.end());
    g.filled[index] = true;
  } else {
    // Data indices can be range-checked only once a parity packet has set data_shards. Before
    // that, any index up to kMaxPacketIndex is stored.
    if (g.data_shards != 0 && index >= g.data_shards) {
      SPDLOG_LOGGER_WARN(logger(),
                         "data packet_index overflow, src={},group_id={}, packet_index={}, "
                         "data_shards={}",
                         src, group_id, index, g.data_shards);
      return out;
    }
    const std::string& inner = msg.payload();
    if (inner.size() < kHeaderLen) return base::fail(base::ErrorKind::InvalidInput);
    const auto* bytes = reinterpret_cast<const uint8_t*>(inner.data());
    // Bytes 8-11 and 12-15 of the inner header hold its source and destination, and both must
    // equal the outer packet's.
    const base::Ipv4 inner_src = base::Ipv4::from_bytes(bytes + 8);
    const base::Ipv4 inner_dst = base::Ipv4::from_bytes(bytes + 12);
    if (inner_src != src || inner_dst != dst) {
      return base::failf(base::ErrorKind::InvalidData,
                         "fec inner packet endpoint mismatch, outer={}->{} inner={}->{}", src, dst,
                         inner_src, inner_dst);
    }
    if (inner.size() > kMaxInnerLen) {
      return base::failf(base::ErrorKind::InvalidData, "fec packet too large: {}", inner.size());
    }
    if (g.shards.size() <= index) g.resize(size_t(index) + 1);
    auto& shard = g.shards[index];
    // A 2-byte big-endian length prefix goes in front of the packet. A 100-byte packet becomes a
    // 102-byte shard starting 0x00 0x64.
    shard.resize(inner.size() + 2);
    shard[0] = uint8_t(inner.size() >> 8);
    shard[1] = uint8_t(inner.size());
    std::memcpy(shard.data() + 2, bytes, inner.size());
    g.filled[index] = true;
    g.data_received += 1;
    // The data packet is delivered whether or not the group is ever recovered.
    carried = inner_packet(bytes, inner.size());
  }
  g.last_update = now;

  bool erased = false;
  if (g.data_shards != 0) {
    // With every data shard received there is nothing left to rebuild. The storage is freed, and
    // `complete` makes later packets of the group be ignored.
    if (g.data_received >= g.data_shards) {
      g.complete = true;
      g.release();
    } else if (g.filled_count() >= g.data_shards) {
      auto rebuilt = rebuild(g, src, group_id);
      if (!rebuilt) {
        SPDLOG_LOGGER_WARN(logger(), "fec decode failed, drop group, src={},group_id={}: {}", src,
                           group_id, rebuilt.error());
        erase(it);
        // `g` is gone, so the accounting below must be skipped.
        erased = true;
      } else {
        out = std::move(*rebuilt);
        g.complete = true;
        g.release();
      }
    }
  }
  if (!erased) {
    // After release the group is charged only kGroupCharge. enforce_limits may evict this very
    // group.
    touch(g, key, kGroupCharge + shard_bytes(g.shards));
    enforce_limits(key.first);
  }
  // The packet carried by this message comes after any rebuilt ones.
  if (carried) out.push_back(std::move(*carried));
  return out;
}

base::Result<std::vector<NetPacket>> FecDecoder::rebuild(Group& g, base::Ipv4 source,
                                                         uint64_t group_id) {
  const size_t d = g.data_shards;
  const size_t total = d + g.parity_shards;
  if (g.shards.size() != total) {
    return base::failf(base::ErrorKind::InvalidData,
                       "received_shards.len()({}) != data_shards({})+parity_shards({}) "
                       "src_ip={},group_id={}",
                       g.shards.size(), d, g.parity_shards, source, group_id);
  }
  // The coder works on equal lengths: the common length is the one announced
  // by the first parity packet; data shards are zero-padded to it, and a
  // longer data shard or a parity shard of another length fails.
  for (size_t i = 0; i < total; ++i) {
    if (!g.filled[i]) continue;
    const size_t have = g.shards[i].size();
    // With shard_len 1202, a 600-byte data shard is padded to 1202, while a parity shard of 1200
    // bytes fails.
    if (have > g.shard_len || (i >= d && have != g.shard_len)) {
      return base::failf(base::ErrorKind::InvalidData,
                         "shard {} has {} bytes, the group's shards have {}", i, have, g.shard_len);
    }
  }
  for (size_t i = 0; i < d; ++i) {
    // Zero padding is harmless because the length prefix keeps each packet's real size.
    if (g.filled[i]) g.shards[i].resize(g.shard_len, 0);
  }
  auto code = ReedSolomon::get(d, g.parity_shards);
  if (!code) return base::fail(std::move(code.error()));

  std::vector<uint8_t*> ptrs(total);
  // A plain bool array, because std::vector<bool> has no contiguous bool storage that a span could
  // view.
  std::unique_ptr<bool[]> present(new bool[total]);
  for (size_t i = 0; i < total; ++i) {
    // Missing slots become zeroed buffers of the common length for the coder to fill.
    if (!g.filled[i]) g.shards[i].assign(g.shard_len, 0);
    ptrs[i] = g.shards[i].data();
    present[i] = g.filled[i];
  }
  auto r =
      (*code)->reconstruct_data(ptrs, std::span<const bool>(present.get(), total), g.shard_len);
  if (!r) return base::fail(std::move(r.error()));

  std::vector<NetPacket> out;
  for (size_t i = 0; i < d; ++i) {
    // Received data shards were already delivered when they arrived; only the recovered ones are
    // decoded here.
    if (present[i]) continue;
    const auto& shard = g.shards[i];
    if (shard.size() < 2) {
      return base::fail(base::ErrorKind::InvalidData, "recovered_data too short");
    }
    const size_t len = size_t(shard[0]) << 8 | shard[1];
    // The recovered prefix must name at least a header and must fit inside the padded shard.
    if (len < kHeaderLen || len + 2 > shard.size()) {
      return base::fail(base::ErrorKind::InvalidData, "invalid packet_len in recovered_data");
    }
    out.push_back(inner_packet(shard.data() + 2, len));
  }
  return out;
}

void FecDecoder::sweep(base::SteadyClock::time_point now) {
  for (auto it = groups_.begin(); it != groups_.end();) {
    // The next iterator is taken first because erase invalidates `it`.
    auto next = std::next(it);
    if (now - it->second.last_update >= timings_.group_expiry) erase(it);
    it = next;
  }
  if (groups_.size() > kMaxGroups) {
    std::vector<std::pair<base::SteadyClock::time_point, Key>> by_age;
    by_age.reserve(groups_.size());
    for (const auto& [key, g] : groups_) by_age.emplace_back(g.last_update, key);
    const size_t excess = groups_.size() - kMaxGroups;
    // Puts the `excess` oldest groups in front. With 3 too many, the element at index 2 is fixed
    // and indices 0 to 2 are erased.
    std::nth_element(by_age.begin(), by_age.begin() + ptrdiff_t(excess - 1), by_age.end());
    for (size_t i = 0; i < excess; ++i) erase(groups_.find(by_age[i].second));
  }
  last_sweep_ = now;
}

}  // namespace qel_core::fec
