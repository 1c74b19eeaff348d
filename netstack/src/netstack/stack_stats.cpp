/*
 * Copies each atomic counter of `StackStats` into a plain `StatsSnapshot` that can be passed
 * around and compared. Every counter is read with its own relaxed load, so a snapshot taken while
 * packets flow can mix counts from slightly different moments, and related fields need not add up
 * exactly.
 */
#include "netstack/stack_stats.h"

namespace netstack {

StatsSnapshot StackStats::snapshot() const {
  // One relaxed load per field matches the relaxed `fetch_add` in `bump`: each counter alone is
  // exact, and no ordering between counters is promised.
  auto r = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  StatsSnapshot s;
  s.rx_packets = r(rx_packets);
  s.rx_bad_header = r(rx_bad_header);
  s.rx_bad_checksum = r(rx_bad_checksum);
  s.rx_bad_transport = r(rx_bad_transport);
  s.rx_fragments = r(rx_fragments);
  s.rx_reassembled = r(rx_reassembled);
  s.frag_duplicates = r(frag_duplicates);
  s.frag_overlaps = r(frag_overlaps);
  s.frag_too_big = r(frag_too_big);
  s.frag_bad = r(frag_bad);
  s.frag_timeouts = r(frag_timeouts);
  s.frag_evicted = r(frag_evicted);
  s.rx_no_endpoint = r(rx_no_endpoint);
  s.rx_queue_full = r(rx_queue_full);
  s.rx_delivered = r(rx_delivered);
  s.tx_packets = r(tx_packets);
  s.tx_fragmented = r(tx_fragmented);
  s.tx_dropped = r(tx_dropped);
  s.tx_buf_too_short = r(tx_buf_too_short);
  s.tcp_resets_sent = r(tcp_resets_sent);
  s.tcp_syn_dropped = r(tcp_syn_dropped);
  s.tcp_accept_dropped = r(tcp_accept_dropped);
  s.tcp_out_dropped = r(tcp_out_dropped);
  return s;
}

}  // namespace netstack
