#pragma once
// Packets and bytes the test server relayed, per (source, destination,
// message type). A fixed open-addressing table of atomics: counting a packet
// never allocates and never locks, and readers (the control socket, tests)
// read without stopping the relay. A slot is claimed once and never freed;
// when every slot is taken, further new triples count in `overflow`.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/ipv4.h"

namespace qel_test {

struct RelayCount {
  base::Ipv4 src;
  base::Ipv4 dst;
  uint8_t type = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  bool operator==(const RelayCount&) const = default;
};

class RelayCounters {
 public:
  static constexpr size_t kSlots = 4096;  // a power of two

  void add(base::Ipv4 src, base::Ipv4 dst, uint8_t type, uint64_t bytes) noexcept;
  // The counts of one triple (zero when it was never relayed).
  RelayCount get(base::Ipv4 src, base::Ipv4 dst, uint8_t type) const noexcept;
  // Every triple counted so far, in slot order.
  std::vector<RelayCount> all() const;
  // Packets of triples that found no free slot.
  uint64_t overflow() const noexcept { return overflow_.load(std::memory_order_relaxed); }

 private:
  // key: src << 32 | dst; the type sits in `tag` as type + 1, so 0 means free.
  struct Slot {
    std::atomic<uint64_t> key{0};
    std::atomic<uint32_t> tag{0};  // 0 free, kClaiming while being filled, else type + 1
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
  };
  static constexpr uint32_t kClaiming = 0xFFFFFFFF;

  static size_t hash(uint64_t key, uint8_t type) noexcept;
  // The slot of the triple; `claim` takes a free one when it is missing.
  Slot* find(uint64_t key, uint8_t type, bool claim) const noexcept;

  mutable std::array<Slot, kSlots> slots_{};
  std::atomic<uint64_t> overflow_{0};
};

}  // namespace qel_test
