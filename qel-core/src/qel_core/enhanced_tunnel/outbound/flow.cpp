#include "qel_core/enhanced_tunnel/outbound/flow.h"

#include <boost/asio/strand.hpp>

#include "base/async/spawn.h"
#include "base/log.h"
#include "qel_core/context/subnet_lookup.h"
#include "qel_core/context/subnet_mapping.h"
#include "qel_core/enhanced_tunnel/outbound/classify.h"
#include "qel_core/tunnel_core/outbound/device_send.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::enhanced_tunnel::outbound {

namespace asio = boost::asio;
namespace send = tunnel_core::outbound;

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::enhanced_tunnel::outbound");
  return l;
}

// The rare roads of one worker, in read order, until cancelled.
asio::awaitable<void> drain_rare(std::shared_ptr<EnhancedOutbound> handler,
                                 base::async::Receiver<base::TransmissionBuffer> rx) {
  for (;;) {
    auto packet = co_await rx.receive();
    if (!packet) co_return;
    auto op = handler->process(std::move(*packet));
    auto r = co_await std::move(op);
    if (!r) SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: {}", r.error());
  }
}

// Calls `f(node, from, to)` for each run [from, to) of consecutive entries
// of one node in `meta` ((node, length) pairs).
template <class F>
void for_node_runs(const std::vector<std::pair<std::size_t, std::size_t>>& meta, F f) {
  for (std::size_t i = 0; i < meta.size();) {
    std::size_t end = i + 1;
    while (end < meta.size() && meta[end].first == meta[i].first) ++end;
    f(meta[i].first, i, end);
    i = end;
  }
}

}  // namespace

// Sends a backlog's packets in order, waiting for room in the tunnel's
// queue, until the backlog is empty.
asio::awaitable<void> drain_backlog(std::shared_ptr<OutboundFlow::TcpBacklog> backlog,
                                    std::shared_ptr<send::OutboundSender> sender,
                                    corvane::endpoint::RouteKey key,
                                    std::shared_ptr<core::TrafficStats> traffic) {
  for (;;) {
    std::optional<OutboundFlow::TcpBacklog::Item> item;
    {
      std::lock_guard lock(backlog->mu);
      if (backlog->items.empty()) {
        backlog->draining = false;
        co_return;
      }
      item.emplace(std::move(backlog->items.front()));
      backlog->items.pop_front();
    }
    auto op = sender->p2p->p2p_send(key, std::move(item->bytes));
    auto r = co_await std::move(op);
    if (!r) {
      SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: {}", r.error());
    } else if (traffic) {
      traffic->add(item->node, item->length);
    }
  }
}

// What one batch reads once.
struct OutboundFlow::Batch {
  std::shared_ptr<const EnhancedOutboundState> st;
  std::optional<protocol::VirtualNetInfo> net;
  std::shared_ptr<const core::RuntimeSettings> settings;
  std::shared_ptr<const core::Routes> routes;
  base::Ipv4Net own;
  RelayClientTest relay;  // empty: no client kind is allowed
  // A packet for the stack had to wait (handler path): the rest follow it.
  mutable bool divert_waits = false;
};

OutboundFlow::OutboundFlow(std::shared_ptr<EnhancedOutbound> handler,
                           std::shared_ptr<EnhancedOutboundSlot> slot,
                           const asio::any_io_executor& ex)
    : handler_(std::move(handler)), slot_(std::move(slot)), strand_(asio::make_strand(ex)) {
  auto [tx, rx] = base::async::channel<base::TransmissionBuffer>(kRareQueue);
  rare_tx_.emplace(std::move(tx));
  rare_rx_.emplace(std::move(rx));
}

std::optional<asio::awaitable<void>> OutboundFlow::task() {
  if (!rare_rx_) return std::nullopt;
  auto rx = std::move(*rare_rx_);
  rare_rx_.reset();
  return drain_rare(handler_, std::move(rx));
}

void OutboundFlow::process(std::span<base::TransmissionBuffer> packets) {
  Batch b;
  b.st = slot_->load();
  if (!b.st || !b.st->virtual_net || !b.st->send.settings || !b.st->send.sender) return;
  b.net = b.st->virtual_net->get();
  b.settings = b.st->send.settings->load();
  if (!b.net || !b.settings) return;
  if (b.st->send.routes) b.routes = b.st->send.routes->load();
  b.own = base::Ipv4Net(b.net->ip, b.net->prefix_len);
  if (b.settings->allow_ikev2 || b.settings->allow_wireguard) {
    b.relay = [this, &b](base::Ipv4 a) { return is_relay_client(b, a); };
  }
  for (auto& packet : packets) one(b, std::move(packet));
  finish(b);
}

void OutboundFlow::one(const Batch& b, base::TransmissionBuffer packet) {
  const auto ip = packet.as_slice();
  if (ip.empty() || (ip[0] >> 4) != 4) return;
  const core::RuntimeSettings& settings = *b.settings;
  const IpDecision d = classify_ip(ip, b.net, settings.no_broadcast, b.relay);
  switch (d.route) {
    case IpRoute::Drop:
      return;
    case IpRoute::Gateway:
    case IpRoute::RelayClient:
    case IpRoute::Broadcast:
      pass_on(std::move(packet));
      return;
    case IpRoute::Unicast:
      break;
  }
  const bool inside = b.own.contains(d.destination);
  if (inside && settings.subnet_mapping && b.st->send.fragments &&
      context::SubnetMapping::reverse(*settings.subnet_mapping, d.source)) {
    pass_on(std::move(packet));
    return;
  }
  if (b.st->stack) {
    switch (quic_over::divert_decision(ip, settings.rtx, b.st->stack.get())) {
      case quic_over::Divert::Keep:
        break;
      case quic_over::Divert::Drop:
        return;
      case quic_over::Divert::Divert:
        // Into the stack's queue from this thread while it has room; once
        // a packet of the batch had to wait, the later ones queue behind it.
        if (!b.divert_waits && b.st->stack->try_input(packet)) return;
        b.divert_waits = true;
        pass_on(std::move(packet));
        return;
    }
  }
  base::Ipv4 target = d.destination;
  if (!inside) {
    if (!b.routes) return;
    auto behind = context::node_for_subnet(*b.routes, d.destination);
    if (!behind) return;
    // A network routed to the virtual gateway is the servers' to serve.
    if (b.net->gateway && *behind == *b.net->gateway) {
      pass_on(std::move(packet));
      return;
    }
    target = *behind;
  }
  Node& n = node(b, target);
  if (n.relay_client) {
    pass_on(std::move(packet));
    return;
  }
  send(b, n, std::move(packet));
}

bool OutboundFlow::is_relay_client(const Batch& b, base::Ipv4 ip) {
  for (std::size_t i = 0; i < relay_answer_count_; ++i) {
    if (relay_answers_[i].ip == ip) return relay_answers_[i].relay;
  }
  const bool relay =
      send::relay_type(b.st->send.sender->servers.get(), *b.settings, ip).has_value();
  if (relay_answer_count_ < kRelayAnswers) relay_answers_[relay_answer_count_++] = {ip, relay};
  return relay;
}

OutboundFlow::Node& OutboundFlow::node(const Batch& b, base::Ipv4 ip) {
  for (std::size_t i = 0; i < node_count_; ++i) {
    if (nodes_[i].ip == ip) return nodes_[i];
  }
  // The datagrams collected hold on to the nodes' tunnels: a full table
  // sends them before it forgets the nodes.
  if (node_count_ == kNodes) finish(b);
  Node& n = nodes_[node_count_++];
  n = Node{};
  n.ip = ip;
  const send::OutboundSender& sender = *b.st->send.sender;
  n.relay_client = b.relay && b.relay(ip);
  if (n.relay_client) return n;
  n.plan = send::plan_route(sender, *b.settings, ip, *b.net, nullptr);
  if ((n.plan.path == send::PathKind::P2pRoute || n.plan.path == send::PathKind::Fallback) &&
      sender.p2p) {
    n.tunnel = sender.p2p->tunnel_sender(n.plan.route.key);
  }
  return n;
}

void OutboundFlow::send(const Batch& b, Node& n, base::TransmissionBuffer packet) {
  const send::OutboundSender& sender = *b.st->send.sender;
  const size_t length = packet.len();
  auto turn = send::encode_turn(sender, *b.settings, std::move(packet), n.ip, *b.net);
  if (!turn) {
    SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: {}", turn.error());
    return;
  }
  switch (n.plan.path) {
    case send::PathKind::None:
      SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: no route to {}", n.ip);
      return;
    case send::PathKind::Server:
      server_packets_.push_back(std::move(*turn).into_buffer());
      server_meta_.emplace_back(std::size_t(&n - nodes_.data()), length);
      return;
    case send::PathKind::P2pRoute:
    case send::PathKind::Fallback:
      break;
  }
  auto& bytes = turn->buffer();
  if (n.tunnel && udp_.add(*n.tunnel, bytes)) {
    n.bytes += length;
    return;
  }
  if (!n.tunnel) {
    SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: tunnel not found for {}", n.plan.route.key);
    return;
  }
  if (n.tunnel->tcp_direct() == nullptr) {
    queue_tcp(b, n, std::move(*turn).into_buffer(), length);
    return;
  }
  // A packet never overtakes one waiting in the tunnel's backlog.
  if (join_backlog(n, bytes, length)) return;
  // Written by this thread at the end of the batch, a node's run at a time.
  tcp_packets_.push_back(std::move(*turn).into_buffer());
  tcp_meta_.emplace_back(std::size_t(&n - nodes_.data()), length);
}

void OutboundFlow::queue_tcp(const Batch& b, Node& n, base::TransmissionBuffer bytes,
                             std::size_t length) {
  // A TCP tunnel keeps its queue; a packet never overtakes one waiting for it.
  if (join_backlog(n, bytes, length)) return;
  if (auto now = n.tunnel->try_send(bytes)) {
    if (!*now) {
      SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: {}", now->error());
      return;
    }
    n.bytes += length;
    return;
  }
  start_backlog(b, n, std::move(bytes), length);
}

void OutboundFlow::write_tcp(const Batch& b) {
  std::span<base::TransmissionBuffer> packets(tcp_packets_);
  for_node_runs(tcp_meta_, [&](std::size_t node, std::size_t i, std::size_t end) {
    Node& n = nodes_[node];
    // What the connection does not take now (its write task holds frames,
    // or the socket filled) goes behind it, through the queue.
    const std::size_t taken = n.tunnel->tcp_direct()->write(packets.subspan(i, end - i));
    for (std::size_t k = i; k < end; ++k) {
      if (k < i + taken) {
        n.bytes += tcp_meta_[k].second;
      } else {
        queue_tcp(b, n, std::move(packets[k]), tcp_meta_[k].second);
      }
    }
  });
  tcp_packets_.clear();
  tcp_meta_.clear();
}

bool OutboundFlow::join_backlog(Node& n, base::TransmissionBuffer& bytes, std::size_t length) {
  if (backlogs_.empty()) return false;
  auto it = backlogs_.find(n.plan.route.key);
  if (it == backlogs_.end()) return false;
  auto& backlog = *it->second;
  {
    std::lock_guard lock(backlog.mu);
    if (backlog.draining) {
      if (backlog.items.size() >= kBacklogLimit) {
        SPDLOG_LOGGER_DEBUG(log(), "tunnel {} stalled: packet dropped", n.plan.route.key);
      } else {
        backlog.items.push_back({std::move(bytes), n.ip, length});
      }
      return true;
    }
  }
  backlogs_.erase(it);  // drained: the queue is offered packets directly again
  return false;
}

void OutboundFlow::start_backlog(const Batch& b, Node& n, base::TransmissionBuffer bytes,
                                 std::size_t length) {
  auto backlog = std::make_shared<TcpBacklog>();
  backlog->items.push_back({std::move(bytes), n.ip, length});
  backlogs_[n.plan.route.key] = backlog;
  base::async::spawn_logged(
      strand_,
      drain_backlog(std::move(backlog), b.st->send.sender, n.plan.route.key, b.st->send.traffic),
      log(), "outbound send");
}

void OutboundFlow::pass_on(base::TransmissionBuffer packet) {
  // Full, or no task drains it (gone, or never run): dropped, as a full
  // device queue drops.
  if (rare_tx_->try_send(std::move(packet)) != base::async::TrySend::Ok) {
    rare_dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void OutboundFlow::finish(const Batch& b) {
  udp_.flush();
  write_tcp(b);
  // A node's run of server relays as one hand-over.
  std::span<base::TransmissionBuffer> relays(server_packets_);
  for_node_runs(server_meta_, [&](std::size_t node, std::size_t i, std::size_t end) {
    Node& n = nodes_[node];
    auto sent =
        b.st->send.sender->servers->send_batch_via_server_route(n.ip, relays.subspan(i, end - i));
    const std::size_t queued = sent ? *sent : 0;
    if (!sent) SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: {}", sent.error());
    if (queued < end - i && sent) {
      SPDLOG_LOGGER_WARN(log(), "EnhancedOutbound error: connect server task failed");
    }
    for (std::size_t k = i; k < i + queued; ++k) n.bytes += server_meta_[k].second;
  });
  server_packets_.clear();
  server_meta_.clear();
  const auto& traffic = b.st->send.traffic;
  for (std::size_t i = 0; i < node_count_; ++i) {
    if (traffic && nodes_[i].bytes > 0) traffic->add(nodes_[i].ip, nodes_[i].bytes);
    nodes_[i].tunnel.reset();
  }
  node_count_ = 0;
  relay_answer_count_ = 0;
}

}  // namespace qel_core::enhanced_tunnel::outbound
