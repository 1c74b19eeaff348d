#pragma once
// Socket addresses and address classification of the peer library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/socket_addr.h"

namespace corvane::util {

// Whether an address is globally reachable: not private, loopback, link-local,
// documentation, reserved, ... Multicast counts as global.
bool is_global_ipv4(const boost::asio::ip::address_v4& addr);
bool is_global_ipv4(base::Ipv4 addr);
bool is_global_ipv6(const boost::asio::ip::address_v6& addr);

// An IPv4 address a datagram can be aimed at: not 0.0.0.0, not the broadcast
// address 255.255.255.255, not multicast (224.0.0.0/4).
bool is_usable_ipv4(base::Ipv4 addr);

// An address a node may have on its own LAN: private (10/8, 172.16/12,
// 192.168/16), link-local (169.254/16) or shared address space (100.64/10).
bool is_lan_ipv4(base::Ipv4 addr);

// Splits "host:port" or "[v6]:port" into its host and port texts; false
// when either is missing.
bool split_host_port(const std::string& text, std::string& host, std::string& port);

// The local address (without port) that the system's routing picks for the
// first reachable target. `bind` is the wildcard to bind ("0.0.0.0:0" or
// "[::]:0"); each target is "host:port", tried in order. A target that cannot
// be resolved at all ends the search with the resolver's error.
boost::asio::awaitable<base::Result<boost::asio::ip::address>> local_source_addr(
    std::string bind, std::vector<std::string> targets, std::optional<uint32_t> interface_index);

}  // namespace corvane::util
