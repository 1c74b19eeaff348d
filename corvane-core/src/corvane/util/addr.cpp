/*
 * Classifies IPv4 and IPv6 addresses by reachability, splits "host:port" texts, and asks the
 * operating system which local address it would send from. The classifiers work on numeric values
 * with prefix masks and share no state. local_source_addr takes each target through
 * split_host_port and the system resolver, then reads the route's source address from a connected
 * UDP socket.
 */
#include "corvane/util/addr.h"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/socket/socket.h"

namespace corvane::util {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::address_v6;

bool is_global_ipv4(base::Ipv4 addr) {
  const uint32_t v = addr.value();
  auto in = [v](uint32_t net, int prefix) { return (v & base::prefix_mask(prefix)) == net; };
  if (in(0x00000000, 8)) return false;  // this network
  if (addr.is_private() || addr.is_loopback() || addr.is_link_local()) return false;
  if (in(0x64400000, 10)) return false;                                              // shared space
  if (in(0xC0000000, 24) && v != 0xC0000009 && v != 0xC000000A) return false;        // protocol
  if (in(0xC0000200, 24) || in(0xC6336400, 24) || in(0xCB007100, 24)) return false;  // docs
  if (in(0xC6120000, 15)) return false;                                              // benchmarking
  if (in(0xF0000000, 4)) return false;  // reserved, broadcast included
  return true;
}

bool is_global_ipv4(const address_v4& addr) { return is_global_ipv4(base::Ipv4(addr.to_uint())); }

bool is_usable_ipv4(base::Ipv4 addr) {
  return !addr.is_unspecified() && !addr.is_broadcast() && !addr.is_multicast();
}

bool is_lan_ipv4(base::Ipv4 addr) {
  const bool shared = (addr.value() & base::prefix_mask(10)) == 0x64400000;
  return addr.is_private() || addr.is_link_local() || shared;
}

bool is_global_ipv6(const address_v6& addr) {
  const auto b = addr.to_bytes();
  uint16_t s[8];
  // Eight 16-bit groups in network order: 2001:db8::1 gives s[0] = 0x2001, s[1] = 0xDB8, s[7] = 1.
  for (int i = 0; i < 8; ++i) s[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  auto all_zero_from = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (s[i] != 0) return false;
    return true;
  };
  if (all_zero_from(0, 7) && (s[7] == 0 || s[7] == 1)) return false;  // unspecified, loopback
  if (all_zero_from(0, 5) && s[5] == 0xFFFF) return false;            // IPv4-mapped
  if (s[0] == 0x64 && s[1] == 0xFF9B && s[2] == 1) return false;      // local-use translation
  if (s[0] == 0x100 && all_zero_from(1, 4)) return false;             // discard-only
  // Covers 2001:0::/23 (s[1] below 0x200). 2001:0::1 has s[1] = 0, matches no exception and is
  // refused; 2001:db8:: has s[1] = 0xDB8 and reaches the documentation check below.
  if (s[0] == 0x2001 && s[1] < 0x200) {
    // Protocol assignments, except the few that stay global.
    const bool amt_or_as112 = all_zero_from(2, 7) && s[1] == 1 && (s[7] == 1 || s[7] == 2);
    const bool amt = s[1] == 3;
    const bool as112v6 = s[1] == 4 && s[2] == 0x112;
    const bool orchid2 = s[1] >= 0x20 && s[1] <= 0x2F;
    if (!(amt_or_as112 || amt || as112v6 || orchid2)) return false;
  }
  if (s[0] == 0x2001 && s[1] == 0xDB8) return false;  // documentation
  // The 0xFE00 mask keeps the /7 prefix, so fc00 and fd00 both match; 0xFFC0 keeps the /10, fe80
  // to febf. Multicast ff00::/8 is not refused.
  if ((s[0] & 0xFE00) == 0xFC00) return false;        // unique local
  if ((s[0] & 0xFFC0) == 0xFE80) return false;        // link-local
  return true;
}

bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  // "[::1]:53" finds "]:" at 4, giving host "::1" and port "53"; without "]:" the split fails.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return !host.empty() && !port.empty();
  }
  // The last colon splits, so "::1:80" gives host "::1" and port "80"; text without a colon fails.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return !host.empty() && !port.empty();
}

asio::awaitable<base::Result<asio::ip::address>> local_source_addr(
    std::string bind, std::vector<std::string> targets, std::optional<uint32_t> interface_index) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  for (const auto& target : targets) {
    std::string host, port;
    if (!split_host_port(target, host, port)) {
      co_return base::fail(base::ErrorKind::InvalidInput, "invalid socket address");
    }
    boost::system::error_code ec;
    // A resolver error ends the whole search; a target that resolves to nothing only moves on to
    // the next.
    auto results =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail(base::Error::from_code(ec));
    if (results.empty()) continue;
    // Only the first resolved endpoint of a target is tried.
    const base::SocketAddr remote = results.begin()->endpoint();

    // Parsed per target, so a bad bind text is reported only once some target resolves.
    auto local = base::parse_socket_addr(bind);
    if (!local) co_return base::fail(base::ErrorKind::InvalidInput, "invalid socket address");
    auto sock = socket::create_main_udp_socket(ex, *local, interface_index);
    if (!sock) co_return base::fail(sock.error());
    // Connecting a UDP socket sends nothing; the system picks the route and source address, which
    // local_endpoint then reads. A failed connect, such as no route for that family, moves on to
    // the next target.
    sock->connect(remote, ec);
    if (ec) continue;
    auto got = sock->local_endpoint(ec);
    if (ec) continue;
    const auto a = got.address();
    if (a.is_v6() && (a.is_unspecified() || a.is_loopback())) continue;
    if (a.is_v4() && (a.is_unspecified() || (a.to_v4().to_uint() >> 24) == 127)) continue;
    co_return a;
  }
  // Also the result for an empty target list.
  co_return base::fail(base::ErrorKind::Other,
                       "no reachable route to resolve the local source address");
}

}  // namespace corvane::util
