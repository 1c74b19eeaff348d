#pragma once
// The durations and fixed limits of the internal NAT. The limits are not
// configuration: they keep one peer from taking every descriptor of the
// process (and with it every instance and the management service). Past a
// limit a new flow is dropped (UDP), reset (TCP) or the oldest echo entry
// makes room; each refusal is counted and warned once per episode.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qel_core::nat {

struct NatTimings {
  std::chrono::milliseconds connect_timeout{10000};  // a host TCP connect
  std::chrono::milliseconds udp_idle{300000};        // a UDP flow without traffic
  std::chrono::milliseconds udp_scan{60000};         // the UDP expiry tick
  std::chrono::milliseconds echo_age{60000};         // an unanswered echo request
  std::chrono::milliseconds echo_scan{60000};        // the echo eviction tick
  std::chrono::milliseconds error_pause{100};        // after a receive or accept error
};

struct NatLimits {
  size_t udp_flows = 4096;
  size_t tcp_connections = 4096;
  size_t echo_entries = 4096;
  // Clients of this node's port mappings at once (accepted TCP connections
  // and UDP client addresses of every mapping together).
  size_t mapping_clients = 4096;
};

// What the NAT refused or dropped, for diagnostics and tests.
struct NatCounters {
  std::atomic<uint64_t> udp_flows_refused{0};    // past NatLimits::udp_flows
  std::atomic<uint64_t> tcp_refused{0};          // past NatLimits::tcp_connections
  std::atomic<uint64_t> echo_evicted{0};         // oldest entry made room
  std::atomic<uint64_t> udp_send_errors{0};      // a datagram the host socket refused
  std::atomic<uint64_t> udp_replies_refused{0};  // a reply the stack refused (too long)
  std::atomic<uint64_t> udp_recv_errors{0};      // a datagram the stack's endpoint refused
  std::atomic<uint64_t> tcp_connect_errors{0};   // a destination that did not answer
  std::atomic<uint64_t> icmp_dropped{0};         // malformed or non-echo messages
};

// "Warned once per episode": the first refusal of an episode warns, the
// episode ends when the table has room again.
class LimitEpisode {
 public:
  // True for the first refusal of an episode.
  bool refuse() { return !active_.exchange(true, std::memory_order_relaxed); }
  void room() { active_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> active_{false};
};

}  // namespace qel_core::nat
