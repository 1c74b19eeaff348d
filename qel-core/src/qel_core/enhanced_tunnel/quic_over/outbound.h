#pragma once
// Diversion of device packets to the enhanced tunnel's user-space IP stack.
// With `rtx` on, non-TCP packets, fragments and TCP connections the stack
// carries (or that open while it is on) leave the overlay path; with it off,
// only connections the stack still carries do. Without a stack nothing is
// diverted.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/core/runtime_settings.h"

namespace qel_core::enhanced_tunnel::quic_over {

struct FlowEnd {
  base::Ipv4 ip;
  uint16_t port = 0;
  bool operator==(const FlowEnd&) const = default;
};

// The three read-only questions the decision asks the stack, and its input.
class IpStackView {
 public:
  virtual ~IpStackView() = default;
  // Does the stack hold a TCP connection (local, remote)? An error once the
  // stack is shut down.
  virtual base::Result<bool> has_tcp_connection(FlowEnd local, FlowEnd remote) const = 0;
  virtual bool is_shut_down() const = 0;
  // Does its socket table hold (source, destination, TCP)?
  virtual bool has_tcp_socket(FlowEnd source, FlowEnd destination) const = 0;
  virtual boost::asio::awaitable<base::Result<void>> input(base::TransmissionBuffer packet) = 0;
  // `input` without the wait: its result when the stack took the packet at
  // once; nothing, and `packet` left as it was, when it would have to wait.
  virtual std::optional<base::Result<void>> try_input(base::TransmissionBuffer& packet) {
    (void)packet;
    return std::nullopt;
  }
};

enum class Divert : uint8_t { Keep, Divert, Drop };

// The decision for one IPv4 packet; a null stack is an empty one.
Divert divert_decision(std::span<const uint8_t> packet, bool rtx, const IpStackView* stack);

// True when the packet was consumed (diverted or dropped); `packet` is moved
// from only then.
boost::asio::awaitable<bool> try_divert_to_ip_stack(IpStackView* stack,
                                                    const core::RuntimeSettingsHandle& settings,
                                                    base::TransmissionBuffer& packet);

// Logs once, at instance start, that `rtx` has no effect without the stack.
void warn_rtx_without_stack(const core::RuntimeSettings& settings, const IpStackView* stack);

}  // namespace qel_core::enhanced_tunnel::quic_over
