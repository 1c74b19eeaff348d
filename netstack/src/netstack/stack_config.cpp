#include "netstack/stack_config.h"

namespace netstack {

base::Result<void> StackConfig::validate() const {
  // 576 is the smallest datagram every IPv4 host must accept; fragments carry
  // multiples of 8 bytes, so smaller MTUs make no sense either.
  if (mtu < 576) return base::failf(base::ErrorKind::InvalidInput, "invalid mtu {}", mtu);
  if (main_queue == 0 || udp_queue == 0 || icmp_queue == 0 || raw_queue == 0 || output_queue == 0 ||
      accept_queue == 0 || tcp_segment_queue == 0) {
    return base::fail(base::ErrorKind::InvalidInput, "invalid queue size 0");
  }
  if (timings.reassembly_timeout.count() <= 0) {
    return base::fail(base::ErrorKind::InvalidInput, "invalid reassembly time-out");
  }
  if (reassembly_memory < 65535) {
    return base::fail(base::ErrorKind::InvalidInput, "reassembly memory below one datagram");
  }
  return {};
}

}  // namespace netstack
