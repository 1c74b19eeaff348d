#pragma once
// The Timings convention: every duration a component uses (heartbeats,
// time-outs, back-offs, expiries) is a field of a small `Timings` struct
// declared next to that component, with the system's values as defaults:
//
//   struct Timings {
//     std::chrono::milliseconds heartbeat{5000};
//     std::chrono::milliseconds silence_timeout{20000};
//   };
//
// Components take a `Timings` by value at construction; tests pass shorter
// ones. Silence and expiry checks use the steady clock below; wall-clock time
// appears only where a value travels on the wire or is shown to the user.

#include <chrono>
#include <cstdint>

namespace base {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Milliseconds since the Unix epoch, for values that travel on the wire.
inline int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace base
