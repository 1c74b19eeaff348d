#pragma once
// What this node knows of its own NAT, kept current by three tasks:
//
// - `nat_test_loop`: the UDP NAT type test (STUN passes from fresh sockets,
//   local addresses and ports), at start, every rerun interval and at once
//   when the STUN lists or the punch switch change; it stores the record and
//   sizes the assistant sockets for the NAT type found.
// - `query_public_addr`: one Binding Request at a time from the main P2P UDP
//   socket; the answer arrives on that socket and the tunnel task takes it
//   (only when it matches an outstanding request from the queried server).
// - `tcp_nat_test_task`: STUN over TCP from the P2P TCP listener's own port;
//   the agreed public address is recorded and the connections are held open
//   with keep-alive writes so that the NAT keeps the mapping.
//
// Every interval comes from `NatTestTimings`; tests shorten them.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/watch.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "corvane/socket/config.h"
#include "corvane/stun/nat_test.h"
#include "corvane/stun/stun.h"
#include "qel_core/protocol/nat_info.h"

namespace corvane::endpoint {
class EndpointPool;
class EndpointService;
}  // namespace corvane::endpoint
namespace qel_core::core {
class NatContext;
class RuntimeSettingsHandle;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p::transport {

struct NatTestTimings {
  std::chrono::milliseconds rerun_interval{1800000};
  corvane::stun::Timings stun{};  // one UDP STUN exchange
  // query_public_addr: while no public UDP port is known, once one is, and
  // behind a symmetric NAT (no query).
  std::chrono::milliseconds query_short{2000};
  std::chrono::milliseconds query_long{60000};
  std::chrono::milliseconds query_symmetric{60000};
  // The TCP test: each step of a query, the wait after a failed attempt,
  // after disagreeing servers, and the keep-alive period, drawn as min plus
  // 0 to 5 fifths of (max - min), with its write limit.
  std::chrono::milliseconds tcp_step_timeout{5000};
  std::chrono::milliseconds tcp_retry{30000};
  std::chrono::milliseconds tcp_mismatch{300000};
  std::chrono::milliseconds keepalive_min{10000};
  std::chrono::milliseconds keepalive_max{15000};
  std::chrono::milliseconds keepalive_write{3000};
};

// This node's record with the local addresses inside the overlay removed.
using OwnNatInfo = std::function<std::optional<protocol::NatInfo>()>;

// The parts of the peer endpoint the NAT tests read.
struct NatTestEndpoint {
  std::shared_ptr<corvane::endpoint::EndpointPool> pool;
  corvane::socket::Config config;
  uint16_t tcp_listener_port = 0;  // 0: no IPv4 TCP listener

  static NatTestEndpoint of(const corvane::endpoint::EndpointService& service);
};

std::vector<std::string> default_udp_stun_servers();
std::vector<std::string> default_tcp_stun_servers();

// The STUN passes and the local facts as a new record. Public IPv4 addresses
// that are not globally reachable are left out; `public_udp_ports` is empty
// (never a 0 port) until a public address query learns the port.
boost::asio::awaitable<protocol::NatInfo> nat_info_with_servers(
    std::vector<std::string> servers, NatTestEndpoint endpoint,
    corvane::stun::Timings timings = {});

// A new run's record keeps the learned public UDP ports and TCP port of the
// stored one while the NAT type and the public IPs stay the same.
protocol::NatInfo keep_learned_ports(const std::optional<protocol::NatInfo>& stored,
                                     protocol::NatInfo next);

// One run: test, log, store, size the assistant sockets.
boost::asio::awaitable<void> run_nat_test(std::shared_ptr<core::NatContext> nat,
                                          NatTestEndpoint endpoint,
                                          std::shared_ptr<core::RuntimeSettingsHandle> settings,
                                          NatTestTimings timings = {});

boost::asio::awaitable<void> nat_test_loop(std::shared_ptr<core::NatContext> nat,
                                           NatTestEndpoint endpoint,
                                           std::shared_ptr<core::RuntimeSettingsHandle> settings,
                                           NatTestTimings timings = {});

enum class WaitOutcome { Elapsed, Changed, Closed };

// Waits `d`, or until either receiver sees a change or reports closed.
boost::asio::awaitable<WaitOutcome> wait_or_change(std::chrono::milliseconds d,
                                                   base::async::WatchReceiver<uint64_t>& stun,
                                                   base::async::WatchReceiver<uint64_t>& punch);

// Sends one Binding Request per cycle (a fresh transaction id each) from the
// main socket of the server's family, noting it in `outstanding` with the
// server's address, where the tunnel task matches the answer.
boost::asio::awaitable<void> query_public_addr(
    OwnNatInfo own, std::shared_ptr<core::RuntimeSettingsHandle> settings,
    std::shared_ptr<corvane::endpoint::EndpointPool> pool,
    std::shared_ptr<corvane::stun::OutstandingRequests> outstanding, NatTestTimings timings = {});

struct TcpStunTarget {
  std::string server;  // as configured
  base::SocketAddr addr;
};

struct TcpStunAnswer {
  boost::asio::ip::tcp::socket stream;
  std::string server;
  base::SocketAddr addr;
  base::SocketAddr mapped;
};

// Connects from `local`:`port` (the P2P TCP listener's port, shared through
// SO_REUSEPORT), sends `request` and reads one answer, which must carry the
// request's transaction id. Each step has `step_timeout`.
boost::asio::awaitable<base::Result<TcpStunAnswer>> tcp_stun_query(
    TcpStunTarget target, base::Ipv4 local, uint16_t port, std::optional<uint32_t> interface_index,
    std::array<uint8_t, 28> request, std::chrono::milliseconds step_timeout);

// "[a:p, b:q]".
std::string mapped_list_text(std::span<const base::SocketAddr> addrs);

boost::asio::awaitable<void> tcp_nat_test_task(
    std::shared_ptr<core::NatContext> nat, OwnNatInfo own,
    std::shared_ptr<core::RuntimeSettingsHandle> settings, uint16_t tcp_listener_port,
    std::optional<uint32_t> interface_index, NatTestTimings timings = {});

}  // namespace qel_core::tunnel_core::p2p::transport
