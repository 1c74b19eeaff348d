#pragma once
// The STUN passes of the classic NAT type test. Each pass asks every server
// of a list, one after another, from one fresh socket per address family:
// first the server's primary address with both change flags set, then the
// alternate address it names in CHANGED-ADDRESS with both clear. A NAT that
// maps per destination shows two different public addresses for one local
// socket, and the pass finds Symmetric; otherwise Cone.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "corvane/endpoint/pool.h"
#include "corvane/socket/config.h"
#include "corvane/stun/stun.h"

namespace corvane::stun {

using endpoint::NatType;

struct StunNatResult {
  NatType nat_type = NatType::Cone;
  std::vector<base::Ipv4> public_ipv4s;  // distinct, ascending
  std::vector<uint16_t> public_ports;    // distinct, ascending; both families
  std::optional<boost::asio::ip::address_v6> public_ipv6;
  uint16_t port_range = 0;

  bool operator==(const StunNatResult&) const = default;
};

// The mapped addresses of one pass, per family.
struct StunPassResult {
  std::set<base::SocketAddr> v4;
  std::set<base::SocketAddr> v6;
};

// The server text ("host:port", "[v6]:port") resolved with the system's
// resolver; an address literal is taken as it is.
boost::asio::awaitable<base::Result<std::vector<base::SocketAddr>>> resolve_server(
    std::string server);

// One server address: the mapped addresses seen from `socket` (one or two).
boost::asio::awaitable<base::Result<std::set<base::SocketAddr>>> stun_probe_address(
    std::string server, base::SocketAddr addr, boost::asio::ip::udp::socket& socket,
    Timings timings = {});

// One pass over every server; fails only when a socket the pass needs cannot
// be opened.
boost::asio::awaitable<base::Result<StunPassResult>> stun_nat_pass(std::vector<std::string> servers,
                                                                   socket::Config config,
                                                                   Timings timings = {});

// The classification and figures of one pass.
StunNatResult classify_pass(const StunPassResult& pass);

// At most two passes; a Symmetric pass ends the test. Nothing found: Cone,
// empty lists.
boost::asio::awaitable<StunNatResult> stun_nat_test(std::vector<std::string> servers,
                                                    socket::Config config, Timings timings = {});

}  // namespace corvane::stun
