#pragma once
// Values the endpoint tests share: the loopback address their sockets bind
// to, and a payload's bytes as text for comparisons.

#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "corvane/endpoint/service.h"

namespace corvane_test {

inline const boost::asio::ip::address_v4 kLo4 = boost::asio::ip::make_address_v4("127.0.0.1");

inline std::string text(const corvane::endpoint::Payload& p) {
  const auto b = p.as_slice();
  return std::string(b.begin(), b.end());
}

}  // namespace corvane_test
