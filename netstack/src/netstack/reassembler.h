#pragma once
// IPv4 fragment reassembly. Fragments are grouped by (source, destination,
// protocol, identification); a datagram that is not complete within the
// time-out is dropped, as is one whose fragments overlap (identical repeats
// are ignored) or which would grow past 65535 bytes. The bytes held by
// incomplete datagrams stay under a bound: the oldest are dropped first.
// Single-threaded; the stack calls it from its strand.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "netstack/clock.h"
#include "netstack/ipv4_header.h"
#include "netstack/stack_stats.h"

namespace netstack {

// A whole transport payload with its addressing, after reassembly or taken
// from an unfragmented packet.
struct Datagram {
  base::Ipv4 src;
  base::Ipv4 dst;
  uint8_t proto = 0;
  base::TransmissionBuffer buf{0};  // data = the transport payload

  std::span<const uint8_t> payload() const { return buf.as_slice(); }
};

class Reassembler {
 public:
  using time_point = Clock::time_point;

  struct Limits {
    Clock::duration timeout = std::chrono::seconds(10);
    size_t memory = 4 * 1024 * 1024;
  };

  // Drops are counted in `stats`.
  Reassembler(Limits limits, StackStats& stats);

  // Takes one fragment: the data of `buf` is the packet, its payload starts
  // `payload_offset` bytes in and is `header.payload_len()` bytes long.
  // Returns the datagram when this fragment completed it.
  std::optional<Datagram> add(const Ipv4Header& header, base::TransmissionBuffer buf,
                              size_t payload_offset, time_point now);

  // Drops datagrams whose time-out has passed; returns how many.
  size_t expire(time_point now);
  // When the oldest pending datagram times out.
  std::optional<time_point> next_deadline() const;

  size_t pending() const { return entries_.size(); }
  size_t memory() const { return memory_; }

 private:
  struct Key {
    uint32_t src;
    uint32_t dst;
    uint16_t id;
    uint8_t proto;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t a = (uint64_t(k.src) << 32) | k.dst;
      uint64_t b = (uint64_t(k.id) << 8) | k.proto;
      a ^= b * 0x9E3779B97F4A7C15ull;
      a ^= a >> 29;
      a *= 0xBF58476D1CE4E5B9ull;
      return size_t(a ^ (a >> 32));
    }
  };
  struct Fragment {
    size_t offset;  // in the datagram's payload
    size_t length;
    base::TransmissionBuffer buf;
    size_t data_offset;  // in the data of `buf`
  };
  struct Entry {
    std::vector<Fragment> fragments;  // sorted by offset, never overlapping
    std::optional<size_t> total;      // payload length, once the last fragment came
    size_t received = 0;
    size_t charged = 0;
    time_point deadline;
    uint64_t seq = 0;
  };
  using Map = std::unordered_map<Key, Entry, KeyHash>;

  void remove(Map::iterator it);
  Datagram assemble(const Key& key, Entry& e);

  Limits limits_;
  StackStats& stats_;
  Map entries_;
  std::map<uint64_t, Key> by_age_;  // creation order = deadline order
  uint64_t next_seq_ = 0;
  size_t memory_ = 0;
};

}  // namespace netstack
