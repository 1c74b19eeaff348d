/*
 * Binds every configured port mapping and starts its serving task in the instance's group. TCP
 * mappings come first, then UDP, in two passes over the list. Every task shares one
 * MappingContext, which carries the stream opener, a spawn into the group, the client limit and
 * the registry of accepted connections. Each listener and UDP socket is recorded in a
 * MappingSockets before its task is spawned, and that owner goes to the start state even when
 * binding fails. The start state can therefore close the sockets of a start that failed partway.
 */
#include "qel_core/port_mapping/start_port_mappings.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/ip/v6_only.hpp>

#include "base/log.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/task_group.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/port_mapping/tcp_port_mapping.h"
#include "qel_core/port_mapping/udp_port_mapping.h"
#include "qel_core/utils/socket_helpers.h"

namespace qel_core::port_mapping {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Same logger name as the TCP mapping's own logger, so start messages are grouped with that
// mapping's messages.
const base::log::Logger& tcp_log() {
  static const auto log = base::log::get("qel_core::port_mapping::tcp_port_mapping");
  return log;
}

const base::log::Logger& udp_log() {
  static const auto log = base::log::get("qel_core::port_mapping::udp_port_mapping");
  return log;
}

// The IP protocol numbers that a mapping's `protocol` field is compared against.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// The mappings' sockets, closed with the instance: listeners and UDP sockets
// first (no new client comes), then the accepted connections.
class MappingSockets final : public core::OwnedResource {
 public:
  // `connections` is the same HostSockets the context hands to connection tasks, which register
  // their accepted sockets in it.
  explicit MappingSockets(std::shared_ptr<nat::HostSockets> connections)
      : connections_(std::move(connections)) {}
  void add(std::shared_ptr<MappingListener> l) { listeners_.push_back(std::move(l)); }
  void add(std::shared_ptr<nat::UdpFlow> s) { udp_.push_back(std::move(s)); }

  asio::awaitable<void> close() override {
    for (auto& l : listeners_) co_await l->close();
    for (auto& s : udp_) co_await s->close();
    co_await connections_->close_all();
  }

 private:
  std::shared_ptr<nat::HostSockets> connections_;
  std::vector<std::shared_ptr<MappingListener>> listeners_;
  std::vector<std::shared_ptr<nat::UdpFlow>> udp_;
};

base::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex,
                                          const base::SocketAddr& addr) {
  const auto endpoint = base::to_tcp(addr);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // An IPv6 listener accepts IPv6 only, so the same port on IPv4 is left free.
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  // A port left in TIME_WAIT by the last run binds again; a port another
  // socket listens on does not.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Each step runs only while the earlier ones succeeded, and the first failing step's error is
  // returned.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  return acceptor;
}

// Without an internal NAT, the default NatLimits value applies.
size_t client_limit(const core::StartState& s) {
  return s.internal_nat ? s.internal_nat->limits().mapping_clients
                        : nat::NatLimits{}.mapping_clients;
}

base::Result<std::vector<base::SocketAddr>> bind_all(
    const std::vector<context::PortMapping>& mappings,
    const std::shared_ptr<const MappingContext>& ctx, const std::shared_ptr<core::TaskGroup>& group,
    MappingSockets& sockets) {
  const auto& ex = group->executor();
  std::vector<base::SocketAddr> bound;
  for (const auto& m : mappings) {
    if (m.protocol != kTcp) continue;
    SPDLOG_LOGGER_INFO(tcp_log(), "Starting TCP port mapping on {}", m.to_string());
    auto acceptor = bind_listener(ex, m.src_addr);
    if (!acceptor) {
      return base::fail(
          std::move(acceptor.error())
              .context(fmt::format("Tcp port mapping Failed to bind to {}", m.src_addr)));
    }
    boost::system::error_code ec;
    // With port 0 in the configured address, this records the port the system picked. The error
    // code is not checked.
    bound.push_back(base::to_socket_addr(acceptor->local_endpoint(ec)));
    auto listener = std::make_shared<MappingListener>(std::move(*acceptor));
    // Recorded before the spawn: if the group is closed and drops the task, the listener never
    // attaches and close() closes it directly.
    sockets.add(listener);
    group->spawn(tcp_port_mapping_task(listener, m, ctx));
  }
  for (const auto& m : mappings) {
    if (m.protocol != kUdp) continue;
    SPDLOG_LOGGER_INFO(udp_log(), "Starting UDP port mapping on {}", m.to_string());
    auto udp_socket = utils::bind_udp(ex, m.src_addr, std::nullopt);
    if (!udp_socket) {
      return base::fail(
          std::move(udp_socket.error())
              .context(fmt::format("Udp port mapping Failed to bind to {}", m.src_addr)));
    }
    boost::system::error_code ec;
    // As with TCP, an error from local_endpoint is ignored.
    bound.push_back(udp_socket->local_endpoint(ec));
    auto socket = std::make_shared<nat::UdpFlow>(std::move(*udp_socket));
    sockets.add(socket);
    group->spawn(udp_port_mapping_task(socket, m, ctx));
  }
  return bound;
}

}  // namespace

base::Result<std::vector<base::SocketAddr>> start_port_mappings(
    core::StartState& s, const std::vector<context::PortMapping>& mappings,
    std::shared_ptr<enhanced_tunnel::quic_over::StreamOpener> opener,
    std::shared_ptr<core::TaskGroup> group, MappingTimings timings) {
  auto ctx = std::make_shared<MappingContext>();
  ctx->opener = std::move(opener);
  // The weak pointer keeps the context from holding the group alive. Spawning reports false once
  // the group is gone or refused the task.
  ctx->spawn = [weak = std::weak_ptr<core::TaskGroup>(group)](asio::awaitable<void> task) {
    auto g = weak.lock();
    return g && g->spawn(std::move(task)).id.has_value();
  };
  ctx->clients = std::make_shared<MappingClients>(client_limit(s));
  ctx->sockets = std::make_shared<nat::HostSockets>();
  ctx->timings = timings;
  auto sockets = std::make_unique<MappingSockets>(ctx->sockets);
  auto bound = bind_all(mappings, ctx, group, *sockets);
  // Also after a failure: what was bound before it is closed with the start.
  s.own(std::move(sockets));
  // Either the failure from bind_all or the bound addresses, TCP first, then UDP.
  return bound;
}

}  // namespace qel_core::port_mapping
