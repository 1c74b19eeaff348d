#pragma once
// The outbound flow of tun mode, device to network: one read batch run to
// completion on the device worker that read it. Stages, in order:
//   1. read      the device worker (tun/loops.cpp) reads up to 64 packets;
//   2. classify  classify_ip (classify.h): drop, gateway, relay client,
//                broadcast or unicast; the reverse subnet mapping and the
//                diversion to the enhanced tunnel's stack are looked at here;
//   3. route     the node behind the destination (input routes) and its
//                plan (plan_route), decided once per node per batch;
//   4. encode    overlay header, compress, seal, FEC (encode_turn);
//   5. send      p2p datagrams collected and sent per socket at the end of
//                the batch (UdpSendBatch); a TCP tunnel's packets written
//                on its connection, a node's run in one write, while its
//                write task has nothing queued (TcpDirect); server relays
//                pushed onto the server send queue; traffic counted once
//                per node.
// Packets diverted to the enhanced tunnel's stack go into its queue from
// this thread while it has room. The rare roads (gateway, relay clients,
// broadcasts, mapped packets, a full stack queue) leave the flow through one
// bounded queue per worker, which the flow's own task (`task`, run by the
// device's read task in the instance's group) drains in read order through
// the handler's coroutine path; what does not fit is dropped and counted. A
// TCP tunnel whose write task is busy takes the packets into its queue; a
// full queue has one backlog task per tunnel.
//
// State is read once per batch: the handler's record, the virtual network,
// the settings and the input routes.

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "corvane/endpoint/udp_send_batch.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/tun/loops.h"
#include "qel_core/tunnel_core/outbound/send.h"

namespace qel_core::enhanced_tunnel::outbound {

class OutboundFlow final : public tun::OutboundBatch {
 public:
  // `handler` takes the packets the flow passes on; they run on `ex`.
  OutboundFlow(std::shared_ptr<EnhancedOutbound> handler,
               std::shared_ptr<EnhancedOutboundSlot> slot, const boost::asio::any_io_executor& ex);

  void process(std::span<base::TransmissionBuffer> packets) override;
  // Drains the rare roads' queue until cancelled.
  std::optional<boost::asio::awaitable<void>> task() override;

  // Packets of the rare roads dropped because their queue was full.
  uint64_t rare_dropped() const { return rare_dropped_.load(std::memory_order_relaxed); }
  // Packets the rare roads' queue holds at most.
  static constexpr std::size_t kRareQueue = 512;

  // Datagrams sent, queued and dropped by this worker so far.
  const corvane::endpoint::UdpSendBatch::Counts& udp_counts() const { return udp_.counts(); }

  // The packets for a TCP tunnel whose queue was full, sent in order by one
  // task; while it runs, later packets for that tunnel join it rather than
  // overtaking it.
  struct TcpBacklog {
    struct Item {
      base::TransmissionBuffer bytes;
      base::Ipv4 node;
      std::size_t length;
    };
    std::mutex mu;
    std::deque<Item> items;  // under mu
    bool draining = true;    // under mu; false once the task has ended
  };

 private:
  struct Batch;
  // One node this batch sends to: decided once, used by all its packets.
  struct Node {
    base::Ipv4 ip;
    bool relay_client = false;
    tunnel_core::outbound::RoutePlan plan;
    std::optional<corvane::endpoint::TunnelSender> tunnel;  // the plan's p2p tunnel
    uint64_t bytes = 0;                                     // sent this batch
  };
  // Relay-client answers for destinations, kept for one batch.
  struct RelayAnswer {
    base::Ipv4 ip;
    bool relay = false;
  };
  static constexpr std::size_t kNodes = 16;
  static constexpr std::size_t kRelayAnswers = 16;

  void one(const Batch& b, base::TransmissionBuffer packet);
  Node& node(const Batch& b, base::Ipv4 ip);
  bool is_relay_client(const Batch& b, base::Ipv4 ip);
  void send(const Batch& b, Node& n, base::TransmissionBuffer packet);
  // A TCP tunnel's packet through its queue, or its backlog behind it.
  void queue_tcp(const Batch& b, Node& n, base::TransmissionBuffer bytes, std::size_t length);
  // Writes the batch's TCP packets on their connections from this thread.
  void write_tcp(const Batch& b);
  void pass_on(base::TransmissionBuffer packet);
  // Sends what is collected and counts the traffic; the nodes are forgotten.
  void finish(const Batch& b);

  std::shared_ptr<EnhancedOutbound> handler_;
  std::shared_ptr<EnhancedOutboundSlot> slot_;
  boost::asio::any_io_executor strand_;
  std::optional<base::async::Sender<base::TransmissionBuffer>> rare_tx_;
  std::optional<base::async::Receiver<base::TransmissionBuffer>> rare_rx_;  // until `task`
  std::atomic<uint64_t> rare_dropped_{0};
  std::array<Node, kNodes> nodes_;
  std::size_t node_count_ = 0;
  std::array<RelayAnswer, kRelayAnswers> relay_answers_;
  std::size_t relay_answer_count_ = 0;
  // Server relays of the batch in order, with their node and length: pushed
  // a node's run at a time by `finish`, one queue hand-over per run.
  std::vector<base::TransmissionBuffer> server_packets_;
  std::vector<std::pair<std::size_t, std::size_t>> server_meta_;  // (node, length)
  corvane::endpoint::UdpSendBatch udp_;
  // Packets for TCP tunnels that take direct writes, in order, with their
  // node and length: written a node's run at a time by `finish`.
  std::vector<base::TransmissionBuffer> tcp_packets_;
  std::vector<std::pair<std::size_t, std::size_t>> tcp_meta_;  // (node, length)

  // Packets a backlog holds at most; beyond, the tunnel is stalled and
  // packets are dropped as a full queue drops them.
  static constexpr std::size_t kBacklogLimit = 1024;
  // Queues `bytes` behind the tunnel's backlog while it drains; false when
  // there is none.
  bool join_backlog(Node& n, base::TransmissionBuffer& bytes, std::size_t length);
  void start_backlog(const Batch& b, Node& n, base::TransmissionBuffer bytes, std::size_t length);
  // The worker's only: backlogs by tunnel.
  std::unordered_map<corvane::endpoint::RouteKey, std::shared_ptr<TcpBacklog>,
                     corvane::endpoint::RouteKeyHash>
      backlogs_;
};

}  // namespace qel_core::enhanced_tunnel::outbound
