/*
 * Finds the node's public mappings and NAT kind with STUN. `stun_nat_test` runs up to two passes
 * of `stun_nat_pass`. Each pass resolves every server, opens at most one UDP socket per family,
 * and probes each resolved address with `stun_probe_address`, which queries the address and then
 * the changed address the server reports. `classify_pass` turns a pass's distinct mappings into a
 * result, and the test merges the passes, stopping once one looks symmetric.
 */
#include "corvane/stun/nat_test.h"

#include <algorithm>

#include <fmt/ranges.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_episodes.h"
#include "corvane/socket/socket.h"

namespace corvane::stun {

namespace asio = boost::asio;
using base::SocketAddr;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("corvane_core::stun");
  return log;
}

uint16_t spread(const std::set<SocketAddr>& set) {
  // Fewer than two addresses have no spread; e.g. ports 40000 and 40012 give 12.
  if (set.size() < 2) return 0;
  uint16_t lo = 0xFFFF, hi = 0;
  for (const auto& a : set) {
    lo = std::min(lo, a.port());
    hi = std::max(hi, a.port());
  }
  return uint16_t(hi - lo);
}

template <class T>
void add_sorted_unique(std::vector<T>& list, const T& v) {
  // Keeps `list` sorted and without duplicates by inserting at the lower bound only when the value
  // is not already there.
  auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it == list.end() || *it != v) list.insert(it, v);
}

// The pass's socket of one family, opened on first use.
struct PassSockets {
  std::optional<asio::ip::udp::socket> v4;
  std::optional<asio::ip::udp::socket> v6;
  // Set once opening the IPv6 socket failed, so later IPv6 addresses of the pass are skipped
  // without another try.
  bool v6_given_up = false;
};

}  // namespace

asio::awaitable<base::Result<std::vector<SocketAddr>>> resolve_server(std::string server) {
  std::string host, port;
  if (!util::split_host_port(server, host, port)) {
    co_return base::fail(base::ErrorKind::InvalidInput, "invalid socket address");
  }
  // A literal address is used without a lookup; other hosts go through the resolver, and every
  // result is kept.
  if (auto literal = base::parse_socket_addr(server)) co_return std::vector<SocketAddr>{*literal};
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(base::Error::from_code(ec));
  std::vector<SocketAddr> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

asio::awaitable<base::Result<std::set<SocketAddr>>> stun_probe_address(
    std::string server, SocketAddr addr, asio::ip::udp::socket& socket, Timings timings) {
  boost::system::error_code ec;
  // Connecting fixes the socket's peer to the target; the same socket is reconnected for each
  // probe.
  socket.connect(addr, ec);
  if (ec) co_return base::fail(base::Error::from_code(ec));
  const QueryId id{0, thread_random_u64()};
  auto first_op = stun_query(socket, server, id, true, true, timings);
  auto first = co_await std::move(first_op);
  if (!first) co_return base::fail(std::move(first.error()));
  // Two entries in the set mean the server saw different mappings for its two addresses.
  std::set<SocketAddr> mapped{base::canonical(first->mapped)};
  if (first->changed) {
    socket.connect(*first->changed, ec);
    if (!ec) {
      // The second query reuses the first id with the low word plus one.
      const QueryId next{id.high, id.low + 1};
      auto second_op = stun_query(socket, server, next, false, false, timings);
      auto second = co_await std::move(second_op);
      if (second) {
        mapped.insert(base::canonical(second->mapped));
      } else {
        SPDLOG_LOGGER_WARN(logger(), "stun {} error {} ", server, second.error().debug());
      }
    }
  }
  SPDLOG_LOGGER_DEBUG(
      logger(), "stun {} mapped_addr {{{}}}  changed_addr {}", server, fmt::join(mapped, ", "),
      first->changed ? fmt::format("Some({})", *first->changed) : std::string("None"));
  co_return mapped;
}

asio::awaitable<base::Result<StunPassResult>> stun_nat_pass(std::vector<std::string> servers,
                                                            socket::Config config,
                                                            Timings timings) {
  auto ex = co_await asio::this_coro::executor;
  PassSockets sockets;
  StunPassResult result;
  for (const auto& server : servers) {
    auto resolving = resolve_server(server);
    auto addrs = co_await std::move(resolving);
    // Offline, every pass fails the same way: logged once per episode.
    static base::log::FailureEpisodes lookups;
    // `lookups` is a function-level static, so episodes carry over across passes and calls: a
    // server that keeps failing warns once, and its next success logs the recovery.
    if (!addrs) {
      if (lookups.failed(server))
        SPDLOG_LOGGER_WARN(logger(), "stun {} resolve error {}", server, addrs.error().debug());
      continue;
    }
    if (lookups.recovered(server)) SPDLOG_LOGGER_INFO(logger(), "stun {} resolves again", server);
    if (addrs->empty()) {
      SPDLOG_LOGGER_WARN(logger(), "stun {} resolves to no address", server);
      continue;
    }
    for (const auto& addr : *addrs) {
      const bool v6 = addr.address().is_v6();
      auto& slot = v6 ? sockets.v6 : sockets.v4;
      // IPv6 addresses are skipped while IPv6 is disabled or its socket failed earlier in this
      // pass.
      if (v6 && (!config.enable_ipv6 || sockets.v6_given_up)) continue;
      if (!slot) {
        const SocketAddr bind =
            v6 ? SocketAddr(config.bind_ipv6.value_or(asio::ip::address_v6::any()), 0)
               : SocketAddr(config.bind_ipv4.value_or(asio::ip::address_v4::any()), 0);
        auto opened = socket::create_main_udp_socket(ex, bind, config.interface_index);
        if (!opened) {
          // An IPv4 failure, or an IPv6 one with an IPv6 bind address configured, ends the whole
          // pass; otherwise IPv6 is dropped for the rest of the pass.
          if (!v6 || config.bind_ipv6) co_return base::fail(std::move(opened.error()));
          SPDLOG_LOGGER_WARN(logger(), "IPv6 STUN socket unavailable, skipping IPv6 queries: {}",
                             opened.error().full());
          sockets.v6_given_up = true;
          continue;
        }
        slot.emplace(std::move(*opened));
      }
      auto probing = stun_probe_address(server, addr, *slot, timings);
      auto mapped = co_await std::move(probing);
      if (!mapped) {
        SPDLOG_LOGGER_WARN(logger(), "stun {} error {} ", server, mapped.error().debug());
        continue;
      }
      // Each mapping is filed by its own family, not by the server address's family.
      for (const auto& m : *mapped) (m.address().is_v6() ? result.v6 : result.v4).insert(m);
    }
  }
  co_return result;
}

StunNatResult classify_pass(const StunPassResult& pass) {
  StunNatResult r;
  // Two or more distinct mappings in either family, across all servers of the pass, mark the NAT
  // symmetric.
  if (pass.v4.size() >= 2 || pass.v6.size() >= 2) r.nat_type = NatType::Symmetric;
  for (const auto& a : pass.v4) {
    add_sorted_unique(r.public_ipv4s, base::Ipv4(a.address().to_v4().to_uint()));
    add_sorted_unique(r.public_ports, a.port());
  }
  for (const auto& a : pass.v6) {
    // The first IPv6 mapping in set order is kept.
    if (!r.public_ipv6) r.public_ipv6 = a.address().to_v6();
    add_sorted_unique(r.public_ports, a.port());
  }
  r.port_range = std::max(spread(pass.v4), spread(pass.v6));
  return r;
}

asio::awaitable<StunNatResult> stun_nat_test(std::vector<std::string> servers,
                                             socket::Config config, Timings timings) {
  StunNatResult run;
  for (int pass_no = 0; pass_no < 2; ++pass_no) {
    auto passing = stun_nat_pass(servers, config, timings);
    auto pass = co_await std::move(passing);
    // A failed pass is logged and the next one is tried; if both fail, the default result comes
    // back.
    if (!pass) {
      SPDLOG_LOGGER_WARN(logger(), "{}", pass.error().debug());
      continue;
    }
    const StunNatResult found = classify_pass(*pass);
    for (auto ip : found.public_ipv4s) add_sorted_unique(run.public_ipv4s, ip);
    for (auto port : found.public_ports) add_sorted_unique(run.public_ports, port);
    if (!run.public_ipv6) run.public_ipv6 = found.public_ipv6;
    run.port_range = std::max(run.port_range, found.port_range);
    // A symmetric pass ends the test; otherwise the addresses and ports of both passes are merged.
    if (found.nat_type == NatType::Symmetric) {
      run.nat_type = NatType::Symmetric;
      break;
    }
  }
  co_return run;
}

}  // namespace corvane::stun
