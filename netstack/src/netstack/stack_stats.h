#pragma once
// Counters of one stack. Every packet the stack drops is counted under one
// reason.

#include <atomic>
#include <cstdint>

namespace netstack {

struct StatsSnapshot {
  uint64_t rx_packets = 0;          // handed to the input
  uint64_t rx_bad_header = 0;       // version, header length, total length
  uint64_t rx_bad_checksum = 0;     // IPv4 header checksum
  uint64_t rx_bad_transport = 0;    // L4 checksum, truncated or bad L4 length
  uint64_t rx_fragments = 0;        // fragments taken into reassembly
  uint64_t rx_reassembled = 0;      // datagrams completed from fragments
  uint64_t frag_duplicates = 0;     // identical fragments ignored
  uint64_t frag_overlaps = 0;       // datagrams dropped for overlapping fragments
  uint64_t frag_too_big = 0;        // datagrams dropped for exceeding 65535 bytes
  uint64_t frag_bad = 0;            // malformed fragments (odd length, past the end)
  uint64_t frag_timeouts = 0;       // datagrams dropped after the reassembly time-out
  uint64_t frag_evicted = 0;        // datagrams dropped to stay under the memory bound
  uint64_t rx_no_endpoint = 0;      // nothing serves the packet
  uint64_t rx_queue_full = 0;       // endpoint queue full
  uint64_t rx_delivered = 0;        // datagrams queued to an endpoint
  uint64_t tx_packets = 0;          // packets queued on the output (fragments counted)
  uint64_t tx_fragmented = 0;       // datagrams that had to be fragmented
  uint64_t tx_dropped = 0;          // output closed
  uint64_t tx_buf_too_short = 0;    // the output receiver's buffer could not hold the packet
  uint64_t tcp_resets_sent = 0;     // RST for segments no connection takes
  uint64_t tcp_syn_dropped = 0;     // SYNs beyond the half-open limit
  uint64_t tcp_accept_dropped = 0;  // handshakes completed with the accept queue full
  uint64_t tcp_out_dropped = 0;     // segments lost to a full output queue
};

struct StackStats {
  std::atomic<uint64_t> rx_packets{0};
  std::atomic<uint64_t> rx_bad_header{0};
  std::atomic<uint64_t> rx_bad_checksum{0};
  std::atomic<uint64_t> rx_bad_transport{0};
  std::atomic<uint64_t> rx_fragments{0};
  std::atomic<uint64_t> rx_reassembled{0};
  std::atomic<uint64_t> frag_duplicates{0};
  std::atomic<uint64_t> frag_overlaps{0};
  std::atomic<uint64_t> frag_too_big{0};
  std::atomic<uint64_t> frag_bad{0};
  std::atomic<uint64_t> frag_timeouts{0};
  std::atomic<uint64_t> frag_evicted{0};
  std::atomic<uint64_t> rx_no_endpoint{0};
  std::atomic<uint64_t> rx_queue_full{0};
  std::atomic<uint64_t> rx_delivered{0};
  std::atomic<uint64_t> tx_packets{0};
  std::atomic<uint64_t> tx_fragmented{0};
  std::atomic<uint64_t> tx_dropped{0};
  std::atomic<uint64_t> tx_buf_too_short{0};
  std::atomic<uint64_t> tcp_resets_sent{0};
  std::atomic<uint64_t> tcp_syn_dropped{0};
  std::atomic<uint64_t> tcp_accept_dropped{0};
  std::atomic<uint64_t> tcp_out_dropped{0};

  static void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  }
  StatsSnapshot snapshot() const;
};

}  // namespace netstack
