#include "qel_core/crypto/sequence_counter.h"

#include <openssl/rand.h>

#include "base/log.h"

namespace qel_core::crypto {

namespace {
const auto& logger() {
  static const auto log = base::log::get("qel_core::crypto::sequence_counter");
  return log;
}
}  // namespace

std::shared_ptr<SequenceCounter> SequenceCounter::random() {
  uint32_t start = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start) != 1) {
    // The OpenSSL generator is seeded from the OS; this only fails when the OS
    // has no entropy source at all, and a fixed start is still unique per key.
    SPDLOG_LOGGER_WARN(logger(), "random counter start unavailable, starting at 0");
    start = 0;
  }
  return std::make_shared<SequenceCounter>(start);
}

uint32_t SequenceCounter::next_stamp() {
  return start_ + uint32_t(used_.fetch_add(1, std::memory_order_relaxed));
}

base::Result<uint32_t> SequenceCounter::next_seal() {
  const uint64_t n = used_.fetch_add(1, std::memory_order_relaxed);
  if (n > 0xFFFFFFFFull) {
    if (!exhaustion_logged_.exchange(true)) {
      SPDLOG_LOGGER_ERROR(logger(),
                          "packet sequence counter exhausted after 2^32 sealed packets; "
                          "sealing stopped, restart the instance");
    }
    return base::fail(base::ErrorKind::Other, "sequence counter exhausted, restart the instance");
  }
  return start_ + uint32_t(n);
}

}  // namespace qel_core::crypto
