/*
 * Drains the tunnel stack's output and writes each IPv4 packet to the virtual device, together
 * with the node's current network record and the packet's source address. Packets are dropped
 * while no record exists.
 */
#include "qel_core/enhanced_tunnel/quic_over/stack_output.h"

#include <chrono>

#include "netstack/errors.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_logs.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace asio = boost::asio;

asio::awaitable<void> ip_stack_recv_task(netstack::StackOutput output, NetInfoFn net,
                                         tun::TunSender device, FlowTimings timings) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_no_network;
  for (;;) {
    // The packet stays in the buffer the stack built it in, up to the device.
    auto packet = co_await output.recv();
    if (!packet) {
      // A closed stack is the normal end of the task and is not logged.
      if (packet.error().text() != netstack::errors::kStackClosed) {
        SPDLOG_LOGGER_ERROR(boot_log(), "IP stack recv error: {}", packet.error());
      }
      co_return;
    }
    // An empty NetInfoFn counts as having no network.
    const auto record = net ? net() : std::nullopt;
    if (!record) {
      const auto now = Clock::now();
      if (!last_no_network || now - *last_no_network >= timings.no_network_log) {
        SPDLOG_LOGGER_WARN(boot_log(), "not network");
        last_no_network = now;
      }
      continue;
    }
    const auto bytes = packet->as_slice();
    // A packet shorter than a minimal IPv4 header is skipped; the source address is read from
    // bytes 12 to 15.
    if (bytes.size() < 20) continue;
    const base::Ipv4 source = base::Ipv4::from_bytes(bytes.data() + 12);
    auto sent = co_await device.write_ip_packet(std::move(*packet), *record, source);
    if (!sent) {
      SPDLOG_LOGGER_ERROR(boot_log(), "IP stack send error: {}", sent.error());
      co_return;
    }
  }
}

}  // namespace qel_core::enhanced_tunnel::quic_over
