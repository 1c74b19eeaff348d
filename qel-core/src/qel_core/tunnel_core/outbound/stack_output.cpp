/*
 * Carries the packets that the user-space stack writes out as overlay packets. ip_stack_recv_task
 * pulls each packet from the stack output and hands it to send_stack_packet. That function reads
 * the IPv4 source and destination and picks the node to send to: the destination itself inside the
 * virtual network, or the node that the route list says serves the destination's subnet. It may
 * rewrite the packet into several packets through the subnet mapping. It then sends each packet
 * either as a relay-client packet through the servers or as a Turn packet over the planned route.
 */
#include "qel_core/tunnel_core/outbound/stack_output.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.h"
#include "netstack/stack.h"
#include "qel_core/context/subnet_lookup.h"
#include "qel_core/nat/subnet_packet.h"
#include "qel_core/tunnel_core/outbound/device_send.h"
#include "qel_core/tunnel_core/outbound/send.h"

namespace qel_core::tunnel_core::outbound {

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::tunnel_core::outbound::stack_output");
  return log;
}

base::Result<void> ok() { return {}; }

// One Turn packet to `destination`: sent at once when its path has room.
boost::asio::awaitable<base::Result<void>> send_turn(const OutboundContext& ctx,
                                                     const core::RuntimeSettings& settings,
                                                     base::TransmissionBuffer packet,
                                                     base::Ipv4 destination,
                                                     const protocol::VirtualNetInfo& net) {
  // Encoding comes first, and its failure is returned before any route is planned. A null arrival
  // plans the route as for a packet this node originates.
  auto turn = encode_turn(*ctx.sender, settings, std::move(packet), destination, net);
  if (!turn) co_return std::unexpected(turn.error());
  auto plan = plan_route(*ctx.sender, settings, destination, net, nullptr);
  // A nullopt from send_without_wait leaves `*turn` untouched, which is why it can still be moved
  // into the waiting send below.
  if (auto now = send_without_wait(*ctx.sender, plan, *turn, destination)) co_return *now;
  co_return co_await send_planned(*ctx.sender, plan, std::move(*turn), destination);
}

}  // namespace

boost::asio::awaitable<base::Result<void>> send_stack_packet(
    const OutboundContext& ctx, base::TransmissionBuffer packet,
    std::optional<protocol::VirtualNetInfo> maybe_net) {
  if (!maybe_net) co_return base::fail(base::ErrorKind::Other, kNoSourceIp);
  const auto& net = *maybe_net;
  const auto ip = packet.as_slice();
  // A packet shorter than the minimal 20-byte IPv4 header is dropped with success, and nothing is
  // counted.
  if (ip.size() < 20) co_return ok();
  // The source and destination sit at byte offsets 12 and 16 of the IPv4 header.
  const base::Ipv4 source = base::Ipv4::from_bytes(ip.data() + 12);
  const base::Ipv4 destination = base::Ipv4::from_bytes(ip.data() + 16);
  // The length is taken before the packet is moved, for the traffic count at the end.
  const size_t length = ip.size();
  auto settings = ctx.settings->load();

  // The packets to send: one, or what the subnet mapping makes of it.
  std::vector<base::TransmissionBuffer> mapped;
  bool single = true;
  base::Ipv4 node = destination;
  if (base::Ipv4Net(net.ip, net.prefix_len).contains(destination)) {
    std::optional<base::Ipv4> shown;
    // The mapping applies only with a non-empty mapping and a fragments store. Otherwise `shown`
    // stays empty and the packet goes out unchanged.
    if (settings->subnet_mapping && !settings->subnet_mapping->empty() && ctx.fragments) {
      shown = context::SubnetMapping::reverse(*settings->subnet_mapping, source);
    }
    if (shown) {
      // The rewrite may produce several packets, so the single-packet path is turned off and
      // `packet` is not used again.
      auto rewritten = nat::subnet_mapping_rewrite(*ctx.fragments, destination, std::move(packet),
                                                   0, source, *shown);
      if (!rewritten) co_return std::unexpected(rewritten.error());
      mapped = std::move(*rewritten);
      single = false;
    }
  } else {
    // With no route list, or with no node serving the destination, the packet is dropped with
    // success.
    std::shared_ptr<const core::Routes> routes = ctx.routes ? ctx.routes->load() : nullptr;
    auto served = routes ? context::node_for_subnet(*routes, destination) : std::nullopt;
    if (!served) co_return ok();
    node = *served;
  }

  // Relay clients are served through the servers, and this branch never adds to the traffic count.
  if (relay_type(ctx.sender ? ctx.sender->servers.get() : nullptr, *settings, node)) {
    if (single) co_return co_await send_relay_client_packet(ctx, std::move(packet), node, net);
    for (auto& p : mapped) {
      // The first failure stops the loop, and the remaining mapped packets are not sent.
      if (auto r = co_await send_relay_client_packet(ctx, std::move(p), node, net); !r) co_return r;
    }
    co_return ok();
  }
  // Only one of the single send and the mapped loop does any work, because `mapped` is empty
  // whenever `single` is true.
  if (single) {
    if (auto r = co_await send_turn(ctx, *settings, std::move(packet), node, net); !r) co_return r;
  }
  for (auto& p : mapped) {
    if (auto r = co_await send_turn(ctx, *settings, std::move(p), node, net); !r) co_return r;
  }
  // Counted once per stack packet at its original length, and only when every send succeeded.
  if (ctx.traffic) ctx.traffic->add(node, length);
  co_return ok();
}

boost::asio::awaitable<void> ip_stack_recv_task(
    netstack::StackOutput output, std::shared_ptr<const OutboundContext> ctx,
    std::function<std::optional<protocol::VirtualNetInfo>()> net) {
  for (;;) {
    // A receive error ends the task for good, while a send error below is only logged.
    auto packet = co_await output.recv();
    if (!packet) {
      SPDLOG_LOGGER_ERROR(logger(), "ip stack recv task error: {}", packet.error());
      co_return;
    }
    // The network info is fetched for each packet, so an address that appears or changes later is
    // picked up.
    auto sent = co_await send_stack_packet(*ctx, std::move(*packet), net());
    if (!sent) SPDLOG_LOGGER_WARN(logger(), "ip_stack_recv_task,{}", sent.error());
  }
}

}  // namespace qel_core::tunnel_core::outbound
