/*
 * Gathers and refreshes this node's NAT record. nat_test_loop calls run_nat_test, which gets the
 * STUN type test and local addresses from nat_info_with_servers. run_nat_test then carries learned
 * ports over from the stored record through keep_learned_ports, stores the result in the
 * NatContext and resizes the pool for the NAT type. query_public_addr separately sends Binding
 * Requests from the main socket and chooses its next wait from what own() reports. Both loops park
 * while no_punch is set and share wait_or_change, which returns early on a change to the STUN or
 * punch settings and reports Closed, ending the loop.
 */
#include "qel_core/tunnel_core/p2p/transport/nat_test.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "base/log_episodes.h"
#include "corvane/endpoint/pool.h"
#include "corvane/endpoint/service.h"
#include "corvane/util/addr.h"
#include "corvane/util/local_addrs.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace asio = boost::asio;
using protocol::NatInfo;
using protocol::NatType;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::tunnel_core::p2p::transport::nat_test");
  return log;
}

// The detailed STUN result is written under this channel, apart from the summary in logger().
const base::log::Logger& punch_logger() {
  static const auto log = base::log::get("corvane_core::punch");
  return log;
}

std::vector<std::string> stun_list(const core::SharedList<std::string>& configured,
                                   std::vector<std::string> (*fallback)()) {
  // A null or empty configured list falls back to the defaults.
  if (configured && !configured->empty()) return *configured;
  return fallback();
}

std::vector<uint16_t> local_udp_ports(const corvane::endpoint::EndpointPool& pool) {
  std::vector<uint16_t> ports;
  // Main socket addresses are taken for both flag values and skipped when absent, then the
  // assistant ports follow in pool order.
  if (auto a = pool.main_local_addr(false)) ports.push_back(a->port());
  if (auto a = pool.main_local_addr(true)) ports.push_back(a->port());
  for (uint16_t p : pool.assistant_local_ports()) ports.push_back(p);
  return ports;
}

// Both receivers wait with the same deadline inside the watch itself: no
// timer and no spawned race, so aborting the task mid-wait leaves nothing
// behind that could fire later.
asio::awaitable<WaitOutcome> either_changed(base::async::WatchReceiver<uint64_t>& a,
                                            base::async::WatchReceiver<uint64_t>& b,
                                            std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator completes with whichever wait finishes first and cancels the other. The
  // variant says which one won.
  auto r = co_await (a.changed_until(deadline) || b.changed_until(deadline));
  // Both alternatives hold a Result<void>, so visiting takes the winner's result whichever side it
  // came from.
  const base::Result<void> first = std::visit([](auto& v) { return v; }, r);
  if (first) co_return WaitOutcome::Changed;
  // A timeout means the deadline passed; any other error is treated as a closed channel.
  if (first.error().kind() == base::ErrorKind::TimedOut) co_return WaitOutcome::Elapsed;
  co_return WaitOutcome::Closed;
}

// A change seen earlier than the wait began counts at once.
std::optional<WaitOutcome> pending_change(base::async::WatchReceiver<uint64_t>& a,
                                          base::async::WatchReceiver<uint64_t>& b) {
  bool changed = false;
  // Both receivers are checked and marked seen, so a change consumed here does not wake the next
  // wait again.
  for (auto* rx : {&a, &b}) {
    if (rx->has_changed()) {
      rx->borrow_and_update();
      changed = true;
    }
  }
  // A pending change wins over a closed channel.
  if (changed) return WaitOutcome::Changed;
  if (a.is_closed() || b.is_closed()) return WaitOutcome::Closed;
  return std::nullopt;
}

}  // namespace

NatTestEndpoint NatTestEndpoint::of(const corvane::endpoint::EndpointService& service) {
  NatTestEndpoint ep;
  ep.pool = service.pool;
  ep.config = service.config;
  ep.tcp_listener_port = service.tcp_v4_local_addr ? service.tcp_v4_local_addr->port() : 0;
  return ep;
}

std::vector<std::string> default_udp_stun_servers() {
  return {"stun.miwifi.com:3478", "stun.chat.bilibili.com:3478", "stun.l.google.com:19302"};
}

std::vector<std::string> default_tcp_stun_servers() {
  return {"stun.nextcloud.com:3478", "stun.bethesda.net:3478", "stun.nextcloud.com:443"};
}

asio::awaitable<NatInfo> nat_info_with_servers(std::vector<std::string> servers,
                                               NatTestEndpoint endpoint,
                                               corvane::stun::Timings timings) {
  const auto& config = endpoint.config;
  auto testing = corvane::stun::stun_nat_test(servers, config, timings);
  const auto found = co_await std::move(testing);
  SPDLOG_LOGGER_DEBUG(
      punch_logger(),
      "nat_type:{},public_ipv4:[{}],public_ipv6:{},public_udp_ports:[{}],port_range:{}",
      found.nat_type == corvane::endpoint::NatType::Symmetric ? "Symmetric" : "Cone",
      fmt::join(found.public_ipv4s, ", "),
      found.public_ipv6 ? fmt::format("Some({})", found.public_ipv6->to_string()) : "None",
      fmt::join(found.public_ports, ", "), found.port_range);

  NatInfo info;
  // Any NAT type other than Symmetric is stored as Cone.
  info.nat_type =
      found.nat_type == corvane::endpoint::NatType::Symmetric ? NatType::Symmetric : NatType::Cone;
  // Addresses a peer could never reach are not advertised.
  for (auto ip : found.public_ipv4s)
    if (corvane::util::is_global_ipv4(ip)) info.public_ips.push_back(ip);
  info.mapping_tcp_addr = config.mapping_tcp_addrs;
  info.mapping_udp_addr = config.mapping_udp_addrs;
  info.public_port_range = found.port_range;

  std::vector<asio::ip::address_v4> v4;
  std::optional<corvane::util::InterfaceAddrs> interfaces;
  // A configured bind address replaces the interface scan. The scan result is kept so the IPv6
  // branch can reuse it instead of scanning again.
  if (config.bind_ipv4) {
    v4.push_back(*config.bind_ipv4);
  } else {
    interfaces = corvane::util::collect_interface_addrs(config.interface_index);
    v4 = interfaces->v4;
  }
  // With no local IPv4 known, one is resolved with the STUN server list. If that also fails,
  // local_ipv4 stays unset.
  if (v4.empty()) {
    auto resolving = corvane::util::resolve_local_ipv4(servers, config.interface_index);
    if (auto ip = co_await std::move(resolving)) v4.push_back(*ip);
  }
  for (const auto& a : v4) info.local_ipv4s.push_back(base::Ipv4(a.to_uint()));
  if (!info.local_ipv4s.empty()) info.local_ipv4 = info.local_ipv4s.front();

  // IPv6 is tried in order: the bind address, then the first interface address, then a resolved
  // one.
  if (config.enable_ipv6) {
    if (config.bind_ipv6) {
      info.ipv6 = *config.bind_ipv6;
    } else {
      if (!interfaces) interfaces = corvane::util::collect_interface_addrs(config.interface_index);
      if (!interfaces->v6.empty()) {
        info.ipv6 = interfaces->v6.front();
      } else {
        auto resolving = corvane::util::resolve_local_ipv6(servers, config.interface_index);
        info.ipv6 = co_await std::move(resolving);
      }
    }
  }
  if (endpoint.pool) info.local_udp_ports = local_udp_ports(*endpoint.pool);
  info.local_tcp_port = endpoint.tcp_listener_port;
  co_return info;
}

NatInfo keep_learned_ports(const std::optional<NatInfo>& stored, NatInfo next) {
  // Learned ports carry over only when both records agree on NAT type and public IPs. For example,
  // stored Cone [A] with ports [5000, 0] and next Cone [A] gives next the port 5000, drops the 0
  // and copies the TCP port. With any difference, next is returned unchanged.
  if (!stored || stored->nat_type != next.nat_type || stored->public_ips != next.public_ips)
    return next;
  for (uint16_t p : stored->public_udp_ports)
    if (p != 0) next.public_udp_ports.push_back(p);
  next.public_tcp_port = stored->public_tcp_port;
  return next;
}

asio::awaitable<void> run_nat_test(std::shared_ptr<core::NatContext> nat, NatTestEndpoint endpoint,
                                   std::shared_ptr<core::RuntimeSettingsHandle> settings,
                                   NatTestTimings timings) {
  // Settings are read once per run, so a list change during the test takes effect on the next run.
  auto servers = stun_list(settings->load()->udp_stun, &default_udp_stun_servers);
  auto testing = nat_info_with_servers(std::move(servers), endpoint, timings.stun);
  NatInfo info = keep_learned_ports(nat->snapshot(), co_await std::move(testing));
  SPDLOG_LOGGER_INFO(logger(), "nat_type:{},public_ips:[{}],port_range={}",
                     protocol::to_string(info.nat_type), fmt::join(info.public_ips, ", "),
                     info.public_port_range);
  const auto type = info.nat_type == NatType::Symmetric ? corvane::endpoint::NatType::Symmetric
                                                        : corvane::endpoint::NatType::Cone;
  // The record is stored before the pool is touched, so it is kept even without a pool or when
  // apply_nat_model fails.
  nat->set_nat_info(std::move(info));
  if (!endpoint.pool) co_return;
  if (auto r = endpoint.pool->apply_nat_model(type, endpoint.config); !r) {
    SPDLOG_LOGGER_ERROR(logger(), "apply_nat_model error: {}", r.error().debug());
  }
}

asio::awaitable<void> nat_test_loop(std::shared_ptr<core::NatContext> nat, NatTestEndpoint endpoint,
                                    std::shared_ptr<core::RuntimeSettingsHandle> settings,
                                    NatTestTimings timings) {
  // The receivers are created once, before the first test, so changes made while a test runs are
  // caught by the next wait.
  auto stun_rx = settings->stun_changed();
  auto punch_rx = settings->punch_changed();
  for (;;) {
    // While punching is off no test runs. The loop blocks until the punch setting changes and ends
    // if that channel closes.
    if (settings->load()->no_punch) {
      if (!co_await punch_rx.changed()) co_return;
      continue;
    }
    co_await run_nat_test(nat, endpoint, settings, timings);
    const auto waited = co_await wait_or_change(timings.rerun_interval, stun_rx, punch_rx);
    // Both Elapsed and Changed lead to a new test.
    if (waited == WaitOutcome::Closed) co_return;
  }
}

asio::awaitable<WaitOutcome> wait_or_change(std::chrono::milliseconds d,
                                            base::async::WatchReceiver<uint64_t>& stun,
                                            base::async::WatchReceiver<uint64_t>& punch) {
  // A change that arrived before the call returns at once, without waiting.
  if (auto now = pending_change(stun, punch)) co_return *now;
  co_return co_await either_changed(stun, punch, std::chrono::steady_clock::now() + d);
}

asio::awaitable<void> query_public_addr(
    OwnNatInfo own, std::shared_ptr<core::RuntimeSettingsHandle> settings,
    std::shared_ptr<corvane::endpoint::EndpointPool> pool,
    std::shared_ptr<corvane::stun::OutstandingRequests> outstanding, NatTestTimings timings) {
  auto stun_rx = settings->stun_changed();
  auto punch_rx = settings->punch_changed();
  // The counter rotates through the servers. With 3 servers, counts 0, 1, 2, 3 pick servers 0, 1,
  // 2, 0, and the list is re-read each round.
  std::size_t counter = 0;
  for (;;) {
    const auto current = settings->load();
    if (current->no_punch) {
      if (!co_await punch_rx.changed()) co_return;
      continue;
    }
    auto info = own();
    // Behind a symmetric NAT no query is sent and the loop just waits query_symmetric.
    std::chrono::milliseconds wait = timings.query_symmetric;
    if (!info || info->nat_type != NatType::Symmetric) {
      const auto servers = stun_list(current->udp_stun, &default_udp_stun_servers);
      const std::string server = servers[counter % servers.size()];
      ++counter;
      auto resolving = corvane::stun::resolve_server(server);
      auto addrs = co_await std::move(resolving);
      // Offline, these fail at every query: logged once per episode.
      static base::log::FailureEpisodes lookups, sends;
      if (!addrs) {
        if (lookups.failed(server))
          SPDLOG_LOGGER_INFO(logger(), "query_public_addr lookup_host {} {}", addrs.error().full(),
                             server);
      } else if (!addrs->empty()) {
        if (lookups.recovered(server))
          SPDLOG_LOGGER_INFO(logger(), "query_public_addr lookup_host {} resolves again", server);
        const auto dest = addrs->front();
        const auto request = corvane::stun::build_binding_request();
        // The request is noted before it is sent, so an answer arriving quickly can still be
        // matched.
        outstanding->add(request, dest);
        if (auto sent = pool->send_on_main_socket(request, dest); !sent) {
          if (sends.failed(server))
            SPDLOG_LOGGER_INFO(logger(), "send STUN request {} {}", sent.error().full(), dest);
        } else if (sends.recovered(server)) {
          SPDLOG_LOGGER_INFO(logger(), "send STUN request to {} works again", dest);
        }
      }
      // The record is read again after the send, so the wait reflects what own() reports now. With
      // the defaults that is 2 s until a port is known and 60 s after.
      info = own();
      // Until a public port is known the queries come quickly (an empty
      // list means none is known yet: a port 0 is never advertised).
      const bool unknown = !info || info->public_udp_ports.empty() ||
                           std::find(info->public_udp_ports.begin(), info->public_udp_ports.end(),
                                     0) != info->public_udp_ports.end();
      wait = unknown ? timings.query_short : timings.query_long;
    }
    // A closed channel means the settings are gone with the instance.
    if (co_await wait_or_change(wait, stun_rx, punch_rx) == WaitOutcome::Closed) co_return;
  }
}

}  // namespace qel_core::tunnel_core::p2p::transport
