#pragma once
// The per-sender packet counter stamped into header bytes 4-7. Under a seal
// key its value is part of every nonce, so a sealing counter hands out each
// of its 2^32 values at most once: when it would come back to its start value
// the instance can no longer seal and must be restarted with a new start.

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace qel_core::crypto {

class SequenceCounter {
 public:
  explicit SequenceCounter(uint32_t start) : start_(start) {}
  // A counter that has already handed out `used` values (tests of the limit).
  SequenceCounter(uint32_t start, uint64_t used) : start_(start), used_(used) {}
  // A counter whose start comes from the system's random source.
  static std::shared_ptr<SequenceCounter> random();

  uint32_t start() const { return start_; }

  // The next value for a packet that is only stamped (no seal key): wraps.
  uint32_t next_stamp();
  // The next value for a sealed packet; fails once every value has been used.
  base::Result<uint32_t> next_seal();

 private:
  const uint32_t start_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> exhaustion_logged_{false};
};

}  // namespace qel_core::crypto
