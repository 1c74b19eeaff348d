/*
 * Keeps relay counts in a fixed table of 4096 slots of atomics, probed linearly from a hash of the
 * packed address pair and the type. A slot is claimed by a compare-and-swap on its tag, through a
 * transient claiming value, and is never released. Counting and reading therefore never allocate
 * or lock.
 */
#include "support/test_server/relay_counters.h"

#include <thread>

namespace qel_test {

// Mixes the type into the top byte, multiplies by a 64-bit odd constant and folds high bits down.
// The mask needs `kSlots` to be a power of two.
size_t RelayCounters::hash(uint64_t key, uint8_t type) noexcept {
  uint64_t h = (key ^ (uint64_t(type) << 56)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return size_t(h) & (kSlots - 1);
}

// Probes at most `kSlots` slots, wrapping around, and returns null once every slot holds another
// triple. It is const because `slots_` is mutable, and `get` calls it with `claim` false.
RelayCounters::Slot* RelayCounters::find(uint64_t key, uint8_t type, bool claim) const noexcept {
  const uint32_t want = uint32_t(type) + 1;
  size_t i = hash(key, type);
  for (size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) & (kSlots - 1)) {
    Slot& s = slots_[i];
    for (;;) {
      uint32_t t = s.tag.load(std::memory_order_acquire);
      if (t == kClaiming) {
        // Another thread is writing this slot's key: a few instructions.
        std::this_thread::yield();
        continue;
      }
      if (t == 0) {
        // Slots are never freed, so the first free slot ends the search.
        if (!claim) return nullptr;
        // A lost or spurious CAS failure reloads the tag and re-examines the same slot, so a
        // racing claimer of the same triple is found there rather than taking a second slot.
        if (!s.tag.compare_exchange_weak(t, kClaiming, std::memory_order_acq_rel)) continue;
        s.key.store(key, std::memory_order_relaxed);
        // The release store publishes the key before the tag, so a reader that sees `want` with
        // acquire also sees the key.
        s.tag.store(want, std::memory_order_release);
        return &s;
      }
      if (t == want && s.key.load(std::memory_order_relaxed) == key) return &s;
      break;  // another triple: next slot
    }
  }
  return nullptr;
}

void RelayCounters::add(base::Ipv4 src, base::Ipv4 dst, uint8_t type, uint64_t bytes) noexcept {
  const uint64_t key = uint64_t(src.value()) << 32 | dst.value();
  Slot* s = find(key, type, true);
  if (!s) {
    overflow_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s->packets.fetch_add(1, std::memory_order_relaxed);
  s->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

RelayCount RelayCounters::get(base::Ipv4 src, base::Ipv4 dst, uint8_t type) const noexcept {
  const uint64_t key = uint64_t(src.value()) << 32 | dst.value();
  RelayCount c{src, dst, type, 0, 0};
  if (const Slot* s = find(key, type, false)) {
    c.packets = s->packets.load(std::memory_order_relaxed);
    c.bytes = s->bytes.load(std::memory_order_relaxed);
  }
  return c;
}

std::vector<RelayCount> RelayCounters::all() const {
  std::vector<RelayCount> out;
  for (const Slot& s : slots_) {
    const uint32_t t = s.tag.load(std::memory_order_acquire);
    // Slots still being claimed are skipped. Packets and bytes are read separately, so they may
    // not come from the same instant.
    if (t == 0 || t == kClaiming) continue;
    const uint64_t key = s.key.load(std::memory_order_relaxed);
    out.push_back(RelayCount{base::Ipv4(uint32_t(key >> 32)), base::Ipv4(uint32_t(key)),
                             uint8_t(t - 1), s.packets.load(std::memory_order_relaxed),
                             s.bytes.load(std::memory_order_relaxed)});
  }
  return out;
}

}  // namespace qel_test
