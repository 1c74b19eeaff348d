#pragma once
// The internal NAT of an instance: a user-space TCP/IP stack with the
// instance MTU that terminates what peers send to the node's local subnets
// (and, without a virtual device, to the node itself), and a raw ICMPv4
// socket (bound to the outbound interface when one is configured) that takes
// echo replies only. Built in every device mode; its tasks (the TCP, UDP and
// ICMP NAT and the stack's output) take the stack's endpoints and re-open
// each flow from this host with sockets of their own.
//
// The record is shared by the inbound path (`send`), the NAT tasks and the
// instance, which closes it at stop: close() closes every host socket of the
// NAT's flows, then ends the stack and closes the raw socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/icmp.hpp>

#include "base/async/snapshot.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/nat/host_sockets.h"
#include "qel_core/nat/nat_settings.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace netstack {
class Stack;
}  // namespace netstack

namespace qel_core::nat {

// The node's local output subnets, swapped as a whole.
using LocalSubnets = base::async::Snapshot<std::vector<base::Ipv4Net>>;
// A copy of the node's current virtual-network record (none before registration).
using NetInfoSource = std::function<std::optional<protocol::VirtualNetInfo>()>;

class UdpFlowTable;

class InternalNat {
 public:
  struct Options {
    uint16_t mtu = 1380;
    std::optional<uint32_t> outbound_index;
    std::shared_ptr<const LocalSubnets> local_subnets;  // null: none
    NetInfoSource net_info;                             // empty: never registered
    bool no_device = false;
    NatTimings timings;
    NatLimits limits;
  };

  // The stack, then the raw socket: "new Socket RAW ICMPV4 failed",
  // "bind ICMP socket to outbound interface failed", "bind Socket ICMPV4
  // failed" (each the context of the system's error). Nothing stays open on
  // failure.
  static base::Result<std::shared_ptr<InternalNat>> create(const boost::asio::any_io_executor& ex,
                                                           Options options);
  // The same over a stack of the caller's (tests: a virtual clock).
  static base::Result<std::shared_ptr<InternalNat>> create(const boost::asio::any_io_executor& ex,
                                                           std::shared_ptr<netstack::Stack> stack,
                                                           Options options);
  ~InternalNat();
  InternalNat(const InternalNat&) = delete;
  InternalNat& operator=(const InternalNat&) = delete;

  // Whether the NAT takes an IPv4 packet from a peer: IPv4, at least 20
  // bytes, for the virtual network of `net`, 255.255.255.255, its broadcast
  // address, a multicast group or a local subnet.
  static bool accepts(std::span<const uint8_t> packet, const protocol::VirtualNetInfo& net,
                      std::span<const base::Ipv4Net> local);
  // Whether the NAT serves destination `addr` (streams and flows of the
  // enhanced tunnel): a local subnet, or, without a device, also an address
  // of the virtual network; with a device never one of the virtual network.
  bool allows(base::Ipv4 addr) const;

  // One IPv4 packet from a peer into the stack (dropped with success when
  // `accepts` refuses it); waits while the stack's input is full. The only
  // error is the stack's refusal (closed).
  boost::asio::awaitable<base::Result<void>> send(base::TransmissionBuffer packet,
                                                  protocol::VirtualNetInfo net) const;

  // `send` without the wait: its result when the stack took (or dropped) the
  // packet at once; nothing, and `packet` kept, when the stack's queue is full.
  std::optional<base::Result<void>> try_send(base::TransmissionBuffer& packet,
                                             const protocol::VirtualNetInfo& net) const;

  const std::shared_ptr<netstack::Stack>& stack() const { return stack_; }
  std::optional<uint32_t> outbound_index() const { return options_.outbound_index; }
  bool no_device() const { return options_.no_device; }
  std::optional<protocol::VirtualNetInfo> net_info() const {
    return options_.net_info ? options_.net_info() : std::nullopt;
  }
  std::shared_ptr<const std::vector<base::Ipv4Net>> local_subnets() const;
  const NatTimings& timings() const { return options_.timings; }
  const NatLimits& limits() const { return options_.limits; }
  NatCounters& counters() const { return counters_; }

  // The host sockets of open flows (closed by close()).
  HostSockets& host_sockets() const { return sockets_; }
  // The UDP NAT's flows.
  const std::shared_ptr<UdpFlowTable>& udp_flows() const { return udp_flows_; }
  // Open TCP NAT connections (their host sockets), and the episode of the limit.
  std::atomic<size_t>& tcp_open() const { return tcp_open_; }
  LimitEpisode& tcp_episode() const { return tcp_episode_; }

  // The raw socket, taken once by the ICMP NAT (which then registers it
  // with the host sockets); nothing after that or after close().
  std::optional<boost::asio::ip::icmp::socket> take_icmp_socket();

  // Closes the host sockets of every flow (and the raw socket once the ICMP
  // NAT took it); later flows are refused. Harmless when repeated.
  boost::asio::awaitable<void> close_flows();
  // close_flows, then ends the stack and closes the raw socket when no task
  // took it; completes when the descriptors are closed. Harmless when repeated.
  boost::asio::awaitable<void> close();

 private:
  InternalNat(std::shared_ptr<netstack::Stack> stack, boost::asio::ip::icmp::socket icmp,
              Options options);
  std::shared_ptr<netstack::Stack> stack_;
  Options options_;
  std::mutex icmp_mu_;
  std::optional<boost::asio::ip::icmp::socket> icmp_;
  mutable NatCounters counters_;
  mutable HostSockets sockets_;
  std::shared_ptr<UdpFlowTable> udp_flows_;
  mutable std::atomic<size_t> tcp_open_{0};
  mutable LimitEpisode tcp_episode_;
};

}  // namespace qel_core::nat
