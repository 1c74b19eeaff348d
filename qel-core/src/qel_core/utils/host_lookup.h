#pragma once
// The IP addresses of a host name, as the operating system's resolver gives
// them: for server targets, list URLs and configured peer addresses alike.

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace qel_core::utils {

// An address literal (IPv4 dotted, IPv6 without brackets or zone) is itself.
// Otherwise getaddrinfo runs on the blocking pool, never on an executor
// thread: both families, in the system's order, nothing filtered. Failure:
// "DNS query failed: {},{}" (the quoted host, then the detailed cause).
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> resolve_host_addresses(
    std::string_view host);

}  // namespace qel_core::utils
