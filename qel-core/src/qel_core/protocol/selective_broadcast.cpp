/*
 * Encodes a selective broadcast into a caller's buffer and reads a received one in place.
 * SelectiveBroadcast writes field 1 as one packed run of little-endian fixed32 addresses and field
 * 2 as the packet bytes; encoded_len must count exactly what encode writes. Decoding first runs
 * check_wire_format against the generated descriptor. One Cursor pass then counts the addresses
 * and records the last data field. The view keeps the whole payload, and SelectiveBroadcastTargets
 * later walks it again lazily, filtering each listed address against the receiver's network.
 */
#include "qel_core/protocol/selective_broadcast.h"

#include "client.pb.h"
#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/varint.h"

namespace qel_core::protocol {

namespace {

constexpr uint8_t kIpsKey = 0x0A;   // field 1, length-delimited (packed)
constexpr uint8_t kDataKey = 0x12;  // field 2, length-delimited

// Fixed32 values are little-endian on the wire, whatever the host order.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reading of bytes that `check_wire_format` has accepted; every step still
// stops at the end instead of trusting that.
struct Cursor {
  std::span<const uint8_t> rest;

  // Unlike Reader::varint, a failure carries no text and empties rest, so every calling loop stops
  // at its next emptiness check.
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (size_t i = 0; i < 10 && i < rest.size(); ++i) {
      v |= uint64_t(rest[i] & 0x7F) << (7 * i);
      if (!(rest[i] & 0x80)) {
        rest = rest.subspan(i + 1);
        return v;
      }
    }
    rest = {};
    return std::nullopt;
  }
  // Compared as uint64_t before narrowing, so a large length cannot wrap on a 32-bit size_t.
  std::optional<std::span<const uint8_t>> take(uint64_t n) {
    if (n > rest.size()) {
      rest = {};
      return std::nullopt;
    }
    auto out = rest.first(size_t(n));
    rest = rest.subspan(size_t(n));
    return out;
  }
  // Skips one value of wire type `wt` (groups up to their end tag).
  bool skip(uint32_t wt, int depth = 0) {
    switch (wt) {
      case 0:
        return varint().has_value();
      case 1:
        return take(8).has_value();
      case 5:
        return take(4).has_value();
      case 2: {
        auto len = varint();
        return len && take(*len);
      }
      case 3:
        // Each nested group adds one level; reaching kMaxMessageDepth fails the skip.
        while (depth < kMaxMessageDepth) {
          auto key = varint();
          if (!key) return false;
          // Wire type 4 ends the group whatever its field number.
          if ((*key & 7) == 4) return true;
          if (!skip(uint32_t(*key & 7), depth + 1)) return false;
        }
        return false;
      default:
        return false;
    }
  }
};

}  // namespace

size_t SelectiveBroadcast::encoded_len() const {
  size_t n = 0;
  // One key byte, the length varint and 4 bytes per address; for example, 3 addresses take 1 +
  // varint_len(12) + 12 bytes.
  if (!ips_.empty()) n += 1 + varint_len(ips_.size() * 4) + ips_.size() * 4;
  // Empty fields are left out, so a message with no addresses and no data encodes to zero bytes.
  if (!data_.empty()) n += 1 + varint_len(data_.size()) + data_.size();
  return n;
}

base::Result<size_t> SelectiveBroadcast::encode(std::span<uint8_t> out) const {
  size_t need = encoded_len();
  if (out.size() < need)
    return base::failf(base::ErrorKind::InvalidInput, "buffer too small: need={}, free={}", need,
                       out.size());
  uint8_t* p = out.data();
  if (!ips_.empty()) {
    *p++ = kIpsKey;
    p = put_varint(p, ips_.size() * 4);
    for (auto ip : ips_) {
      put_le32(p, ip.value());
      p += 4;
    }
  }
  if (!data_.empty()) {
    *p++ = kDataKey;
    p = put_varint(p, data_.size());
    std::copy(data_.begin(), data_.end(), p);
    p += data_.size();
  }
  return size_t(p - out.data());
}

base::Result<SelectiveBroadcastView> SelectiveBroadcastView::decode(
    std::span<const uint8_t> bytes) {
  if (auto r = check_wire_format(qel::client::SelectiveBroadcast::descriptor(), bytes); !r)
    return base::fail(std::move(r.error()));
  SelectiveBroadcastView view;
  view.bytes_ = bytes;
  Cursor c{bytes};
  while (!c.rest.empty()) {
    auto key = c.varint();
    if (!key) break;
    uint32_t field = uint32_t(*key >> 3), wt = uint32_t(*key & 7);
    // An unpacked address: one fixed32 value counts as one.
    if (field == 1 && wt == 5) {
      c.take(4);
      ++view.ip_count_;
    } else if (field == 1 && wt == 2) {
      auto len = c.varint();
      if (!len || !c.take(*len)) break;
      // A packed run counts len / 4 addresses; for example, 12 bytes count 3.
      view.ip_count_ += size_t(*len / 4);
    } else if (field == 2 && wt == 2) {
      auto len = c.varint();
      if (!len) break;
      auto d = c.take(*len);
      if (!d) break;
      // A later data field replaces an earlier one.
      view.data_ = *d;
    } else if (!c.skip(wt)) {
      break;
    }
  }
  // The view's spans point into bytes, so the caller must keep them alive while the view and its
  // targets are used.
  return view;
}

SelectiveBroadcastTargets SelectiveBroadcastView::targets(base::Ipv4Net own) const {
  return SelectiveBroadcastTargets(bytes_, own);
}

SelectiveBroadcastTargets SelectiveBroadcastView::targets(const VirtualNetInfo& own) const {
  return targets(base::Ipv4Net(own.ip, own.prefix_len));
}

// Yields listed addresses in wire order. It first drains the current packed run 4 bytes at a time,
// then reads fields from rest_ until it finds a single fixed32 or a new packed run, skipping any
// other field. rest_ is saved before returning, so the next call resumes after the field just
// consumed.
std::optional<base::Ipv4> SelectiveBroadcastTargets::next_listed() {
  for (;;) {
    if (packed_.size() >= 4) {
      base::Ipv4 ip(get_le32(packed_.data()));
      packed_ = packed_.subspan(4);
      return ip;
    }
    Cursor c{rest_};
    if (c.rest.empty()) return std::nullopt;
    auto key = c.varint();
    if (!key) {
      rest_ = {};
      return std::nullopt;
    }
    uint32_t field = uint32_t(*key >> 3), wt = uint32_t(*key & 7);
    std::optional<base::Ipv4> single;
    if (field == 1 && wt == 5) {
      auto v = c.take(4);
      if (v) single = base::Ipv4(get_le32(v->data()));
    } else if (field == 1 && wt == 2) {
      auto len = c.varint();
      if (len) {
        if (auto run = c.take(*len)) packed_ = *run;
      }
    } else {
      c.skip(wt);
    }
    rest_ = c.rest;
    if (single) return single;
  }
}

std::optional<base::Ipv4> SelectiveBroadcastTargets::next() {
  // A rejected address is skipped, not treated as the end; only running out of listed addresses
  // ends the walk.
  while (auto ip = next_listed()) {
    if (ip->is_multicast() || *ip == own_.addr() || ip->is_unspecified() || ip->is_broadcast() ||
        *ip == own_.network() || *ip == own_.broadcast() || !own_.contains(*ip))
      continue;
    return ip;
  }
  return std::nullopt;
}

}  // namespace qel_core::protocol
