#pragma once
// The ICMPv4 endpoint of a stack: every ICMP message the stack receives, for
// any destination. The stack itself answers nothing, echo requests included.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"

namespace netstack {

namespace detail {
struct EndpointOwner;
}

struct IcmpRecv {
  size_t length = 0;
  base::Ipv4 src;
  base::Ipv4 dst;
};

class IcmpEndpoint {
 public:
  // Waits for the next message (ICMP header included) and copies it into
  // `buf`. Errors: "buf too short" (the message is dropped), "ip stack close".
  boost::asio::awaitable<base::Result<IcmpRecv>> recv(std::span<uint8_t> buf) const;

  // Sends `message` unchanged (its checksum as given) inside an IPv4 packet
  // from `src` to `dst`, fragmented to the MTU. Errors: "buf too long" (more
  // than one IPv4 datagram can carry), "ip stack close".
  boost::asio::awaitable<base::Result<void>> send(std::span<const uint8_t> message, base::Ipv4 src,
                                                  base::Ipv4 dst) const;

 private:
  friend class Stack;
  explicit IcmpEndpoint(std::shared_ptr<detail::EndpointOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::EndpointOwner> owner_;
};

}  // namespace netstack
