#pragma once
// The target list of a selective broadcast: a list of virtual addresses and the
// broadcast packet, in protobuf wire form (field 1 packed fixed32 addresses,
// field 2 bytes). It sits on the packet path, so both directions work on
// caller-owned memory: encoding writes into a given buffer, decoding returns
// views into the received payload.

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::protocol {

class SelectiveBroadcast {
 public:
  // Keeps views of `ips` and `data`; both must outlive the message.
  static SelectiveBroadcast make(std::span<const base::Ipv4> ips, std::span<const uint8_t> data) {
    return SelectiveBroadcast(ips, data);
  }

  size_t encoded_len() const;
  // Writes the message at the start of `out`; returns the bytes written.
  // Fails (InvalidInput) when `out` is shorter than `encoded_len()`.
  base::Result<size_t> encode(std::span<uint8_t> out) const;

 private:
  SelectiveBroadcast(std::span<const base::Ipv4> ips, std::span<const uint8_t> data)
      : ips_(ips), data_(data) {}
  std::span<const base::Ipv4> ips_;
  std::span<const uint8_t> data_;
};

class SelectiveBroadcastTargets;

// A received selective broadcast, checked once and then read in place.
class SelectiveBroadcastView {
 public:
  // Errors: protobuf decoding texts, as for every received message.
  static base::Result<SelectiveBroadcastView> decode(std::span<const uint8_t> bytes);

  // The broadcast packet (the last `data` field wins, as in any protobuf).
  std::span<const uint8_t> data() const { return data_; }
  // Every listed address in order, packed or not.
  size_t ip_count() const { return ip_count_; }
  // The usable targets for a receiver at `own` (its address and prefix).
  SelectiveBroadcastTargets targets(base::Ipv4Net own) const;
  SelectiveBroadcastTargets targets(const VirtualNetInfo& own) const;

 private:
  friend class SelectiveBroadcastTargets;
  std::span<const uint8_t> bytes_;
  std::span<const uint8_t> data_;
  size_t ip_count_ = 0;
};

// Walks the listed addresses and yields those a receiver may forward to: not
// multicast, not its own address, not 0.0.0.0 or 255.255.255.255, not the
// network or directed-broadcast address, and inside its virtual network.
class SelectiveBroadcastTargets {
 public:
  std::optional<base::Ipv4> next();

 private:
  friend class SelectiveBroadcastView;
  SelectiveBroadcastTargets(std::span<const uint8_t> bytes, base::Ipv4Net own)
      : rest_(bytes), own_(own) {}
  std::optional<base::Ipv4> next_listed();

  std::span<const uint8_t> rest_;    // fields not yet read
  std::span<const uint8_t> packed_;  // addresses left in the current packed run
  base::Ipv4Net own_;
};

}  // namespace qel_core::protocol
