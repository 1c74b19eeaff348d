#pragma once
// The endpoint service as the p2p tests run it: on 127.0.0.1 only, IPv4,
// ports the kernel picks.

#include <memory>

#include <boost/asio/ip/address_v4.hpp>

#include "corvane-core/runtime.h"
#include "corvane/endpoint/service.h"
#include "corvane/socket/config.h"

namespace qel_core::tunnel_core::p2p::test {

inline corvane::socket::Config loopback_config() {
  corvane::socket::Config c;
  c.udp_port = 0;
  c.bind_ipv4 = boost::asio::ip::make_address_v4("127.0.0.1");
  c.enable_ipv6 = false;
  return c;
}

inline auto start_loopback_endpoint(corvane_test::Runtime& rt,
                                    corvane::socket::Config c = loopback_config()) {
  return rt.run([&]() { return corvane::endpoint::EndpointService::start(c); });
}

}  // namespace qel_core::tunnel_core::p2p::test
