/*
 * Builds the internal NAT from a user-space stack and a raw ICMPv4 socket, and filters what peers
 * send before it reaches the stack. Both create overloads reach the private constructor only after
 * the raw socket was opened, bound, limited to echo replies, made non-blocking and assigned to a
 * strand-bound asio socket; on any failure the descriptor and the stack are closed. send and
 * try_send share accepts as their gate and answer success for packets it refuses. close goes in
 * order: flow sockets, then the stack, then the raw socket if no task took it.
 */
#include "qel_core/nat/internal_nat.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/stack.h"
#include "platform/raw_icmp.h"
#include "platform/socket_options.h"
#include "qel_core/context/subnet_lookup.h"
#include "qel_core/nat/udp_nat.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::nat {

namespace asio = boost::asio;

namespace {

// The raw socket's set-up after it was opened; on failure the caller closes it.
base::Result<void> bind_raw(int fd, std::optional<uint32_t> outbound_index) {
  // The interface binding comes before the address binding; an unset index skips it.
  if (outbound_index) {
    if (auto r = platform::bind_to_interface(fd, outbound_index); !r) {
      return base::with_context(std::move(r), "bind ICMP socket to outbound interface failed");
    }
  }
  if (auto r = platform::bind_ipv4_any(fd); !r) {
    return base::with_context(std::move(r), "bind Socket ICMPV4 failed");
  }
  // This error is returned as the platform call gives it, with no added context.
  if (auto r = platform::accept_echo_replies_only(fd); !r) return r;
  return platform::set_non_blocking(fd);
}

}  // namespace

InternalNat::InternalNat(std::shared_ptr<netstack::Stack> stack, asio::ip::icmp::socket icmp,
                         Options options)
    : stack_(std::move(stack)),
      options_(std::move(options)),
      icmp_(std::move(icmp)),
      udp_flows_(std::make_shared<UdpFlowTable>(options_.limits.udp_flows)) {}

InternalNat::~InternalNat() {
  // Runs even when close() was never awaited; after close() this is a second close of the same
  // stack.
  if (stack_) stack_->close();
}

base::Result<std::shared_ptr<InternalNat>> InternalNat::create(const asio::any_io_executor& ex,
                                                               Options options) {
  auto stack = netstack::Stack::create(ex, netstack::StackConfig::with_mtu(options.mtu));
  if (!stack) return base::fail(std::move(stack.error()));
  return create(ex, std::move(*stack), std::move(options));
}

base::Result<std::shared_ptr<InternalNat>> InternalNat::create(
    const asio::any_io_executor& ex, std::shared_ptr<netstack::Stack> stack, Options options) {
  auto fd = platform::open_raw_icmpv4();
  if (!fd) {
    // The stack was made before the socket, so it is closed here as well.
    stack->close();
    return base::with_context(std::move(fd), "new Socket RAW ICMPV4 failed");
  }
  auto ready = bind_raw(*fd, options.outbound_index);
  asio::ip::icmp::socket sock(asio::make_strand(ex));
  boost::system::error_code ec;
  // assign runs only after a successful binding; if it fails the asio socket did not take the
  // descriptor, so it is still closed by hand below.
  if (ready) sock.assign(asio::ip::icmp::v4(), *fd, ec);
  if (!ready || ec) {
    ::close(*fd);
    stack->close();
    // When binding failed, assign never ran and ec is empty, so the binding error is the one
    // reported.
    if (!ready) return base::fail(std::move(ready.error()));
    return base::fail(base::Error::from_code(ec));
  }
  return std::shared_ptr<InternalNat>(
      new InternalNat(std::move(stack), std::move(sock), std::move(options)));
}

bool InternalNat::accepts(std::span<const uint8_t> packet, const protocol::VirtualNetInfo& net,
                          std::span<const base::Ipv4Net> local) {
  // At least 20 bytes guarantees the destination field at bytes 16 to 19 exists before
  // ipv4_destination reads it.
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  const base::Ipv4 dst = protocol::ipv4_destination(packet);
  return base::Ipv4Net(net.ip, net.prefix_len).contains(dst) || dst.is_broadcast() ||
         dst == net.broadcast || dst.is_multicast() || context::in_local_subnets(local, dst);
}

std::shared_ptr<const std::vector<base::Ipv4Net>> InternalNat::local_subnets() const {
  // Without a snapshot an empty list is returned, so callers can always dereference the result.
  if (!options_.local_subnets) return std::make_shared<const std::vector<base::Ipv4Net>>();
  return options_.local_subnets->load();
}

bool InternalNat::allows(base::Ipv4 addr) const {
  const auto local = local_subnets();
  const bool in_local = context::in_local_subnets(*local, addr);
  const auto net = net_info();
  const bool in_network = net && base::Ipv4Net(net->ip, net->prefix_len).contains(addr);
  if (options_.no_device) return in_local || in_network;
  // With a device the virtual network wins: an address that is both in the network and in a local
  // subnet is refused.
  return !in_network && in_local;
}

asio::awaitable<base::Result<void>> InternalNat::send(base::TransmissionBuffer packet,
                                                      protocol::VirtualNetInfo net) const {
  const auto local = local_subnets();
  // A refused packet is dropped with success, so the peer sees no error for off-network traffic.
  if (!accepts(packet.as_slice(), net, *local)) co_return base::Result<void>{};
  co_return co_await stack_->input().send(std::move(packet));
}

std::optional<base::Result<void>> InternalNat::try_send(base::TransmissionBuffer& packet,
                                                        const protocol::VirtualNetInfo& net) const {
  const auto local = local_subnets();
  if (!accepts(packet.as_slice(), net, *local)) return base::Result<void>{};
  return stack_->input().try_send(packet);
}

std::optional<asio::ip::icmp::socket> InternalNat::take_icmp_socket() {
  std::lock_guard lock(icmp_mu_);
  // The exchange leaves icmp_ empty, so a later caller, including close(), gets nothing; the mutex
  // orders the ICMP task against close().
  return std::exchange(icmp_, std::nullopt);
}

asio::awaitable<void> InternalNat::close_flows() {
  // take_all empties the table, so a repeated close finds no flows to close.
  for (auto& [key, flow] : udp_flows_->take_all()) co_await flow->close();
  co_await sockets_.close_all();
}

asio::awaitable<void> InternalNat::close() {
  co_await close_flows();
  stack_->close();
  // Nobody took the raw socket: nothing uses it, close it here.
  if (auto raw = take_icmp_socket()) {
    boost::system::error_code ignored;
    raw->close(ignored);
  }
}

}  // namespace qel_core::nat
