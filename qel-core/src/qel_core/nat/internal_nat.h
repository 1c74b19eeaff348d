#pragma once
// The internal NAT of an instance: a user-space TCP/IP stack with the
// instance MTU and a raw ICMPv4 socket (bound to the outbound interface when
// one is configured). Built in every device mode; its tasks (a plug-in) take
// the stack's endpoints. close() ends the stack and closes the raw socket on
// its own strand.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/icmp.hpp>

#include "base/error.h"

namespace netstack {
class Stack;
class IcmpEndpoint;
class UdpEndpoint;
}  // namespace netstack

namespace qel_core::nat {

class InternalNat {
 public:
  // The stack, then the raw socket: "new Socket RAW ICMPV4 failed",
  // "bind ICMP socket to outbound interface failed", "bind Socket ICMPV4
  // failed" (each the context of the system's error). Nothing stays open on
  // failure.
  static base::Result<std::shared_ptr<InternalNat>> create(const boost::asio::any_io_executor& ex,
                                                           uint16_t mtu,
                                                           std::optional<uint32_t> outbound_index);
  ~InternalNat();
  InternalNat(const InternalNat&) = delete;
  InternalNat& operator=(const InternalNat&) = delete;

  const std::shared_ptr<netstack::Stack>& stack() const { return stack_; }
  // The raw socket; its executor is its strand.
  boost::asio::ip::icmp::socket& icmp_socket() { return icmp_; }
  std::optional<uint32_t> outbound_index() const { return outbound_index_; }

  // Ends the stack and closes the raw socket (on its strand); completes when
  // the descriptor is closed. Harmless when repeated.
  boost::asio::awaitable<void> close();

 private:
  InternalNat(std::shared_ptr<netstack::Stack> stack, boost::asio::ip::icmp::socket icmp,
              std::optional<uint32_t> outbound_index);
  std::shared_ptr<netstack::Stack> stack_;
  boost::asio::ip::icmp::socket icmp_;
  std::optional<uint32_t> outbound_index_;
};

}  // namespace qel_core::nat
