#pragma once
// The UDP NAT: every (source, destination) pair of datagrams the internal
// NAT's stack receives is one flow with a host UDP socket connected to the
// destination. `udp_nat_task` sends each datagram from its flow's socket,
// one relay task per flow writes the replies back into the stack (from the
// destination to the source), and `udp_nat_expiry_task` drops flows silent
// for NatTimings::udp_idle.
//
// A datagram that cannot be handled (too long for the stack, refused by the
// host, an ICMP error reported on the socket) is dropped and counted; no
// single datagram ends a task. Past NatLimits::udp_flows a new flow is
// dropped (counted, warned once per episode).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/socket_addr.h"
#include "qel_core/nat/nat_settings.h"

namespace netstack {
class UdpEndpoint;
}

namespace qel_core::nat {

class InternalNat;

// Starts a task in the instance's group; false when the group is closed
// (the task is dropped without running).
using Spawn = std::function<bool(boost::asio::awaitable<void>)>;

// The host socket of one flow. Datagrams are sent from any thread without
// waiting; replies are received by the flow's relay task, on the executor
// it attached; close() runs there, so it never races a receive.
class UdpFlow {
 public:
  explicit UdpFlow(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  // One datagram on the connected socket, without waiting. EAGAIN and the
  // system's errors come back as errors.
  base::Result<void> send(std::span<const uint8_t> payload);
  // The same to `to` on an unconnected socket (a UDP port mapping's, whose
  // answers go to many clients).
  base::Result<void> send_to(std::span<const uint8_t> payload,
                             const boost::asio::ip::udp::endpoint& to);
  // The relay: its receives run on `home`. False once the flow is closed.
  bool attach(boost::asio::any_io_executor home);
  boost::asio::ip::udp::socket& socket() { return socket_; }
  bool closed() const;
  // Closes the socket (on the relay's executor once it attached).
  boost::asio::awaitable<void> close();

 private:
  mutable std::mutex mu_;
  boost::asio::ip::udp::socket socket_;
  std::optional<boost::asio::any_io_executor> home_;
  bool closed_ = false;
};

struct UdpFlowKey {
  boost::asio::ip::udp::endpoint src;  // the sender on the peer's side
  boost::asio::ip::udp::endpoint dst;  // what the peer wanted to reach
  bool operator==(const UdpFlowKey&) const = default;
};

struct UdpFlowKeyHash {
  size_t operator()(const UdpFlowKey& k) const;
};

// The flows of one instance; every call is short and thread-safe.
class UdpFlowTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Expired = std::vector<std::pair<UdpFlowKey, std::shared_ptr<UdpFlow>>>;

  explicit UdpFlowTable(size_t limit) : limit_(limit) {}

  // The flow of `key` with its activity set to `now`; null when there is none.
  std::shared_ptr<UdpFlow> find(const UdpFlowKey& key, Clock::time_point now);
  enum class Insert { Ok, Full, Closed };
  Insert insert(const UdpFlowKey& key, std::shared_ptr<UdpFlow> flow, Clock::time_point now);
  // Refreshes the activity of `key` when it still holds `flow`.
  void touch(const UdpFlowKey& key, const UdpFlow* flow, Clock::time_point now);
  // Removes `key` only while it holds `flow` itself (a newer flow of the same
  // pair stays); whether it did.
  bool remove_if_own(const UdpFlowKey& key, const UdpFlow* flow);
  // Removes and returns every flow whose last activity lies `idle` or more
  // before `now` (a later stored time counts as no time passed).
  Expired expire(Clock::time_point now, Clock::duration idle);
  size_t size() const;
  // Empties the table and refuses later inserts; the caller closes what it returns.
  Expired take_all();

  LimitEpisode& episode() { return episode_; }

 private:
  struct Entry {
    std::shared_ptr<UdpFlow> flow;
    Clock::time_point last;
  };
  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<UdpFlowKey, Entry, UdpFlowKeyHash> flows_;
  bool closed_ = false;
  LimitEpisode episode_;
};

// A new host socket for `dst`: bound to the unspecified address of its
// family with port 0, pinned to `index` unless `dst` is a loopback address,
// and connected to `dst`.
base::Result<boost::asio::ip::udp::socket> open_udp_nat_socket(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& dst,
    std::optional<uint32_t> index);

// The first address a destination name resolved to; an error when there was
// none ("UDP NAT destination resolved to no address").
base::Result<boost::asio::ip::udp::endpoint> resolve_udp_nat_destination(
    std::optional<boost::asio::ip::udp::endpoint> first);

// Socket errors that concern one datagram (an ICMP report of an earlier
// send, a full buffer, a signal): the socket keeps serving.
bool transient_udp_error(int code);
// The same for a socket's error code (only system errors are transient).
bool transient_udp_error(const boost::system::error_code& ec);

// The destination a flow's socket connects to: without a device the node's
// own virtual address is served by this host's loopback.
boost::asio::ip::udp::endpoint udp_nat_target(const InternalNat& nat,
                                              const boost::asio::ip::udp::endpoint& dst);

boost::asio::awaitable<void> udp_nat_task(netstack::UdpEndpoint endpoint,
                                          std::shared_ptr<InternalNat> nat, Spawn spawn);
boost::asio::awaitable<void> udp_nat_flow_task(UdpFlowKey key, std::shared_ptr<UdpFlow> flow,
                                               netstack::UdpEndpoint endpoint,
                                               std::shared_ptr<InternalNat> nat);
boost::asio::awaitable<void> udp_nat_expiry_task(std::shared_ptr<InternalNat> nat);

}  // namespace qel_core::nat
