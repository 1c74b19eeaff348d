#pragma once
// Translation of subnet-mapped IPv4 packets: one address field rewritten and
// every checksum that covers it repaired. Fragments are collected per
// datagram until it is complete; the whole datagram is translated and the
// translated bytes are written back into the received fragments, which then
// go on in offset order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"

namespace qel_core::nat {

// Inbound rewrites the destination (a packet from a peer to a mapped
// address), outbound the source (a reply from the actual network).
enum class MapDirection : uint8_t { Inbound, Outbound };

struct Ipv4HeaderView {
  size_t header_len = 0;
  size_t total_len = 0;
  base::Ipv4 source;
  base::Ipv4 destination;
  uint16_t identification = 0;
  uint16_t fragment_offset = 0;  // units of 8 bytes
  uint8_t protocol = 0;
  bool more_fragments = false;

  bool is_fragment() const { return more_fragments || fragment_offset != 0; }
};

base::Result<Ipv4HeaderView> parse_ipv4_header(std::span<const uint8_t> bytes, size_t offset);
// Recomputes the header checksum of the IPv4 header at `offset`.
base::Result<void> fix_ipv4_checksum(std::span<uint8_t> bytes, size_t offset);
// Translates one complete datagram in place.
base::Result<void> rewrite_mapped_addresses(std::span<uint8_t> datagram, MapDirection direction,
                                            base::Ipv4 expected, base::Ipv4 translated);

// One per instance, shared by both directions.
class MappedFragmentCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxGroupsPerDirection = 128;
  static constexpr size_t kMaxFragments = 128;
  static constexpr std::chrono::seconds kGroupLifetime{10};

  // Groups held now (both directions).
  size_t group_count() const;

 private:
  struct Key {
    uint32_t peer, source, destination;
    uint16_t identification;
    uint8_t protocol;
    MapDirection direction;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Fragment {
    base::TransmissionBuffer packet;
    size_t ip_offset;   // of its IPv4 header in the window
    size_t header_len;  // of its IPv4 header
    size_t start;       // payload offset in the datagram, bytes
    size_t len;         // payload bytes
  };
  struct Group {
    std::optional<size_t> final_len;
    std::vector<Fragment> fragments;  // by start; equal starts in arrival order
    Clock::time_point created;
  };

  mutable std::mutex mu_;
  std::unordered_map<Key, Group, KeyHash> groups_;
  friend base::Result<std::vector<base::TransmissionBuffer>> translate_mapped_packet(
      MappedFragmentCache&, MapDirection, base::Ipv4, base::TransmissionBuffer, size_t, base::Ipv4,
      base::Ipv4, Clock::time_point);
};

// The packets to pass on (none while fragments are missing, or for a
// duplicate fragment) or an error; the caller drops the packet on error.
base::Result<std::vector<base::TransmissionBuffer>> translate_mapped_packet(
    MappedFragmentCache& cache, MapDirection direction, base::Ipv4 peer,
    base::TransmissionBuffer packet, size_t ip_offset, base::Ipv4 expected, base::Ipv4 translated,
    MappedFragmentCache::Clock::time_point now = MappedFragmentCache::Clock::now());

// The outbound form: the packet's source becomes the mapped address; `peer`
// is the packet's destination node.
inline base::Result<std::vector<base::TransmissionBuffer>> subnet_mapping_rewrite(
    MappedFragmentCache& cache, base::Ipv4 peer, base::TransmissionBuffer packet, size_t ip_offset,
    base::Ipv4 source, base::Ipv4 mapped_source) {
  return translate_mapped_packet(cache, MapDirection::Outbound, peer, std::move(packet), ip_offset,
                                 source, mapped_source);
}

}  // namespace qel_core::nat
