#pragma once
// The settings a stack is built from. The defaults are the values both the
// internal NAT's stack and the enhanced tunnel's stack use; only the MTU
// follows the instance.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace netstack {

struct Timings {
  std::chrono::milliseconds reassembly_timeout{10000};
  std::chrono::milliseconds tcp_rto{1000};             // initial retransmission time-out
  std::chrono::milliseconds tcp_closing_limit{60000};  // FIN_WAIT*, CLOSING, LAST_ACK, TIME_WAIT
};

struct StackConfig {
  uint16_t mtu = 1380;  // IPv4 (and IPv6) MTU: no packet leaves longer than this
  Timings timings;
  uint8_t tcp_window_shift = 4;
  size_t tcp_max_half_open = 1024;
  size_t main_queue = 1024;         // packets waiting for input processing; input waits when full
  size_t accept_queue = 128;        // per TCP listener
  size_t tcp_segment_queue = 2048;  // per TCP connection
  size_t udp_queue = 1024;
  size_t icmp_queue = 128;
  size_t raw_queue = 128;
  size_t output_queue = 1024;  // generated packets waiting for the output side
  bool verify_checksums = true;
  // Bytes held by incomplete datagrams; beyond it the oldest are dropped.
  size_t reassembly_memory = 4 * 1024 * 1024;

  // The settings table with the instance MTU.
  static StackConfig with_mtu(uint16_t mtu) {
    StackConfig c;
    c.mtu = mtu;
    return c;
  }

  // Refuses values the stack cannot work with.
  base::Result<void> validate() const;
};

}  // namespace netstack
