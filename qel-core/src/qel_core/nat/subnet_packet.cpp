/*
 * Rewrites one IPv4 address of packets crossing a subnet mapping and keeps every checksum
 * consistent. parse_ipv4_header validates the lengths; rewrite_mapped_addresses swaps the
 * destination (inbound) or source (outbound) field and recomputes the TCP, UDP or ICMP checksum
 * and then the header checksum. translate_mapped_packet does this directly for an unfragmented
 * packet; fragments wait in a mutex-guarded cache keyed by peer, addresses, identification,
 * protocol and direction until they cover the final length without gaps, then a whole datagram is
 * assembled, translated and copied back into the original fragments.
 */
#include "qel_core/nat/subnet_packet.h"

#include <algorithm>
#include <cstring>

namespace qel_core::nat {

namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

std::unexpected<base::Error> invalid(std::string_view text) {
  return base::fail(base::ErrorKind::InvalidData, std::string(text));
}

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void write16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// One's complement sum of big-endian 16-bit words, not yet folded.
uint64_t sum_words(std::span<const uint8_t> bytes, uint64_t acc = 0) {
  size_t i = 0;
  // Example: bytes 45 00 01 add 0x4500, then the odd last byte as 0x0100.
  for (; i + 1 < bytes.size(); i += 2) acc += read16(bytes.data() + i);
  if (i < bytes.size()) acc += uint32_t(bytes[i]) << 8;
  return acc;
}

uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(~acc);
}

uint16_t transport_checksum(base::Ipv4 src, base::Ipv4 dst, uint8_t proto,
                            std::span<const uint8_t> segment) {
  uint64_t acc = (src.value() >> 16) + (src.value() & 0xFFFF) + (dst.value() >> 16) +
                 (dst.value() & 0xFFFF) + proto + segment.size();
  return fold(sum_words(segment, acc));
}

// Byte offset of the destination (inbound) or source (outbound) address within the IPv4 header.
size_t field_offset(MapDirection d) { return d == MapDirection::Inbound ? 16 : 12; }

// Quoted datagram of an ICMP error (outbound only): its destination is the
// address being translated.
void rewrite_icmp_quote(std::span<uint8_t> message, base::Ipv4 expected, base::Ipv4 translated) {
  uint8_t type = message[0];
  // Only error types that carry a quoted datagram are touched; 28 bytes is the 8-byte ICMP header
  // plus a minimal 20-byte quoted header.
  bool quotes = type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
  if (!quotes || message.size() < 28) return;
  auto quoted = message.subspan(8);
  if ((quoted[0] >> 4) != 4) return;
  size_t ihl = size_t(quoted[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > quoted.size()) return;
  // A quote whose destination is not the expected address is left alone; otherwise only the quoted
  // header checksum is redone, not its transport checksum.
  if (base::Ipv4::from_bytes(quoted.data() + 16) != expected) return;
  translated.write_bytes(quoted.data() + 16);
  write16(quoted.data() + 10, 0);
  write16(quoted.data() + 10, fold(sum_words(quoted.first(ihl))));
}

}  // namespace

base::Result<Ipv4HeaderView> parse_ipv4_header(std::span<const uint8_t> bytes, size_t offset) {
  // An offset equal to the size yields an empty span, rejected by the next test.
  if (offset > bytes.size()) return invalid("IPv4 packet offset exceeds buffer");
  auto p = bytes.subspan(offset);
  if (p.size() < 20 || (p[0] >> 4) != 4) return invalid("invalid IPv4 packet");
  Ipv4HeaderView h;
  h.header_len = size_t(p[0] & 0x0F) * 4;
  h.total_len = read16(p.data() + 2);
  // total_len may be shorter than the span; bytes past it are ignored by every caller.
  if (h.total_len > p.size() || h.header_len < 20 || h.total_len < h.header_len) {
    return invalid("invalid IPv4 header or total length");
  }
  h.identification = read16(p.data() + 4);
  uint16_t frag = read16(p.data() + 6);
  h.more_fragments = (frag & 0x2000) != 0;
  // The offset is in 8-byte units; the don't-fragment bit is not read here.
  h.fragment_offset = frag & 0x1FFF;
  h.protocol = p[9];
  h.source = base::Ipv4::from_bytes(p.data() + 12);
  h.destination = base::Ipv4::from_bytes(p.data() + 16);
  return h;
}

base::Result<void> fix_ipv4_checksum(std::span<uint8_t> bytes, size_t offset) {
  auto h = parse_ipv4_header(bytes, offset);
  if (!h) return std::unexpected(h.error());
  uint8_t* p = bytes.data() + offset;
  // Zeroed first so the old checksum does not enter the sum.
  write16(p + 10, 0);
  write16(p + 10, fold(sum_words({p, h->header_len})));
  return {};
}

base::Result<void> rewrite_mapped_addresses(std::span<uint8_t> datagram, MapDirection direction,
                                            base::Ipv4 expected, base::Ipv4 translated) {
  auto h = parse_ipv4_header(datagram, 0);
  if (!h) return std::unexpected(h.error());
  uint8_t* field = datagram.data() + field_offset(direction);
  // Checked before any write, so a mismatch leaves the datagram unchanged.
  if (base::Ipv4::from_bytes(field) != expected) {
    return invalid("IPv4 address does not match subnet mapping");
  }
  translated.write_bytes(field);
  base::Ipv4 src = base::Ipv4::from_bytes(datagram.data() + 12);
  base::Ipv4 dst = base::Ipv4::from_bytes(datagram.data() + 16);
  // Bounded by total_len, so padding after the datagram stays outside every checksum.
  auto transport = datagram.subspan(h->header_len, h->total_len - h->header_len);
  switch (h->protocol) {
    case kProtoTcp:
      // 18 bytes reach the TCP checksum field at offset 16; shorter segments are left as they are.
      if (transport.size() >= 18) {
        write16(transport.data() + 16, 0);
        write16(transport.data() + 16, transport_checksum(src, dst, kProtoTcp, transport));
      }
      break;
    case kProtoUdp:
      // A zero UDP checksum means none was sent and it stays zero; a computed zero is written as
      // 0xFFFF instead.
      if (transport.size() >= 8 && read16(transport.data() + 6) != 0) {
        size_t udp_len = read16(transport.data() + 4);
        if (udp_len < 8 || udp_len > transport.size()) {
          return invalid("invalid UDP length in mapped IPv4 packet");
        }
        write16(transport.data() + 6, 0);
        uint16_t sum = transport_checksum(src, dst, kProtoUdp, transport.first(udp_len));
        write16(transport.data() + 6, sum == 0 ? 0xFFFF : sum);
      }
      break;
    case kProtoIcmp:
      if (transport.size() >= 4) {
        // ICMP has no pseudo-header, so its checksum covers only the message, summed after the
        // quote is rewritten.
        if (direction == MapDirection::Outbound)
          rewrite_icmp_quote(transport, expected, translated);
        write16(transport.data() + 2, 0);
        write16(transport.data() + 2, fold(sum_words(transport)));
      }
      break;
    default:
      break;
  }
  // Redone last because the address field changed the header.
  return fix_ipv4_checksum(datagram, 0);
}

size_t MappedFragmentCache::KeyHash::operator()(const Key& k) const {
  uint64_t a = uint64_t(k.peer) << 32 | k.source;
  uint64_t b = uint64_t(k.destination) << 32 | uint64_t(k.identification) << 16 |
               uint64_t(k.protocol) << 8 | uint64_t(k.direction);
  return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

size_t MappedFragmentCache::group_count() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

base::Result<std::vector<base::TransmissionBuffer>> translate_mapped_packet(
    MappedFragmentCache& cache, MapDirection direction, base::Ipv4 peer,
    base::TransmissionBuffer packet, size_t ip_offset, base::Ipv4 expected, base::Ipv4 translated,
    MappedFragmentCache::Clock::time_point now) {
  using Cache = MappedFragmentCache;
  auto h = parse_ipv4_header(packet.as_slice(), ip_offset);
  if (!h) return std::unexpected(h.error());
  // The field to check matches the one rewrite_mapped_addresses will replace.
  base::Ipv4 found = direction == MapDirection::Inbound ? h->destination : h->source;
  if (found != expected) {
    return base::failf(
        base::ErrorKind::InvalidData,
        "subnet mapping address changed while processing packet: expected {}, got {}", expected,
        found);
  }
  std::vector<base::TransmissionBuffer> out;
  if (!h->is_fragment()) {
    auto r = rewrite_mapped_addresses(packet.as_mut_slice().subspan(ip_offset, h->total_len),
                                      direction, expected, translated);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(packet));
    return out;
  }

  Cache::Group complete;
  {
    std::unique_lock lock(cache.mu_);
    // Expired groups are swept under the lock on every fragment, so a group never finished lasts
    // about kGroupLifetime.
    std::erase_if(cache.groups_,
                  [&](const auto& kv) { return now - kv.second.created >= Cache::kGroupLifetime; });
    Cache::Key key{peer.value(),      h->source.value(), h->destination.value(),
                   h->identification, h->protocol,       direction};
    auto it = cache.groups_.find(key);
    if (it == cache.groups_.end()) {
      size_t same = std::count_if(cache.groups_.begin(), cache.groups_.end(),
                                  [&](const auto& kv) { return kv.first.direction == direction; });
      // The limit applies only to starting a new group; fragments of an existing group still get
      // in.
      if (same >= Cache::kMaxGroupsPerDirection) {
        return invalid("subnet mapping fragment cache is full");
      }
    }
    size_t len = h->total_len - h->header_len;
    if (len == 0) return invalid("empty IPv4 fragment payload");
    // Every fragment but the last must end on an 8-byte boundary, since offsets count 8-byte
    // units.
    if (h->more_fragments && len % 8 != 0) {
      return invalid("non-final IPv4 fragment payload is not a multiple of 8 bytes");
    }
    size_t start = size_t(h->fragment_offset) * 8;
    size_t end = start + len;
    // Example: a 20-byte header, offset 8184 (65472 bytes) and 48 bytes of payload give 65540,
    // which is refused.
    if (h->header_len + end > 65535) {
      return invalid("reassembled IPv4 datagram exceeds the IPv4 size limit");
    }
    if (it == cache.groups_.end()) {
      it = cache.groups_.emplace(key, Cache::Group{std::nullopt, {}, now}).first;
    }
    auto& group = it->second;
    auto fail = [&](std::string_view text) {
      cache.groups_.erase(it);
      return invalid(text);
    };
    auto bytes = packet.as_slice().subspan(ip_offset, h->total_len);
    for (const auto& f : group.fragments) {
      // Half-open ranges overlap; an exact repeat is ignored with nothing returned, any other
      // overlap drops the whole group.
      if (f.start < end && start < f.start + f.len) {
        auto stored = f.packet.as_slice().subspan(f.ip_offset, f.header_len + f.len);
        bool same = f.start == start && f.len == len && stored.size() == bytes.size() &&
                    std::equal(stored.begin(), stored.end(), bytes.begin());
        if (same) return out;
        return fail("conflicting overlapping IPv4 fragments in mapped datagram");
      }
    }
    if (group.fragments.size() >= Cache::kMaxFragments) {
      return fail("too many IPv4 fragments for one mapped datagram");
    }
    // Once the end is known, a fragment past it drops the group.
    if (group.final_len && end > *group.final_len) {
      return fail("IPv4 fragment extends beyond the final mapped datagram length");
    }
    if (!h->more_fragments) {
      if (group.final_len && *group.final_len != end) {
        return fail("mapped IPv4 datagram has inconsistent final fragments");
      }
      for (const auto& f : group.fragments) {
        if (f.start + f.len > end) {
          return fail("final IPv4 fragment is shorter than previously received fragments");
        }
      }
      group.final_len = end;
    }
    // Keeps fragments sorted by start so the coverage scan below can walk them in order.
    auto pos = std::upper_bound(group.fragments.begin(), group.fragments.end(), start,
                                [](size_t s, const Cache::Fragment& f) { return s < f.start; });
    group.fragments.insert(
        pos, Cache::Fragment{std::move(packet), ip_offset, h->header_len, start, len});
    // Until the last fragment has come there is nothing to send; an empty result means the
    // fragment is held.
    if (!group.final_len) return out;
    size_t covered = 0;
    // Example: fragments 0 to 1480 and 1480 to 2960 with a final length of 3000 cover 2960 and
    // keep waiting.
    for (const auto& f : group.fragments) {
      if (f.start != covered) return out;
      covered += f.len;
    }
    if (covered != *group.final_len) return out;
    // The group leaves the cache before the lock is released, so assembly below runs without the
    // lock.
    complete = std::move(group);
    cache.groups_.erase(it);
  }

  // Complete: translate the whole datagram, then write it back.
  auto& frags = complete.fragments;
  if (frags.empty() || frags.front().start != 0) {
    return invalid("mapped fragmented datagram has no first fragment");
  }
  const auto& first = frags.front();
  size_t hl = first.header_len;
  size_t total = hl + *complete.final_len;
  base::TransmissionBuffer whole(total);
  auto w = whole.as_mut_slice();
  // The first fragment's header, options included, becomes the header of the whole datagram.
  std::memcpy(w.data(), first.packet.as_slice().data() + first.ip_offset, hl);
  write16(w.data() + 2, uint16_t(total));
  // Keeps only the don't-fragment bit, clearing more-fragments and the offset; the header checksum
  // is redone by the rewrite.
  w[6] &= 0x40;
  w[7] = 0;
  for (const auto& f : frags) {
    std::memcpy(w.data() + hl + f.start, f.packet.as_slice().data() + f.ip_offset + f.header_len,
                f.len);
  }
  // The transport checksum needs the whole payload, which is why the datagram is assembled before
  // translating.
  auto r = rewrite_mapped_addresses(w, direction, expected, translated);
  if (!r) return std::unexpected(r.error());
  size_t field = field_offset(direction);
  for (auto& f : frags) {
    auto s = f.packet.as_mut_slice();
    // Each fragment gets back its translated slice, the new address in its own header and a fresh
    // header checksum, using its own header length.
    std::memcpy(s.data() + f.ip_offset + f.header_len, w.data() + hl + f.start, f.len);
    translated.write_bytes(s.data() + f.ip_offset + field);
    auto fixed = fix_ipv4_checksum(s, f.ip_offset);
    if (!fixed) return std::unexpected(fixed.error());
    // Returned in offset order, the fragment that completed the group included.
    out.push_back(std::move(f.packet));
  }
  return out;
}

}  // namespace qel_core::nat
