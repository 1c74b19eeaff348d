#pragma once
// Waiting in tests for something the code under test brings about. The limit
// only ends a test that would otherwise hang; it is never what a test checks.

#include <chrono>
#include <functional>
#include <thread>

namespace support {

// Polls `done` every `poll` until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace support
