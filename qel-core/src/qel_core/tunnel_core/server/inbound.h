#pragma once
// Frames a server sends: its own packets (server flag 0x40) handled here by
// type, and packets it relays from other nodes, which go through the one
// decode stage (TTL rule, FEC groups, opening, expansion) and then to
// delivery, the p2p side or nowhere.
//
// The seams other sides fill (absent ones make their packets drop):
//  - InboundDelivery: packets for the device (inbound::Delivery).
//  - PeerControl: node announcements (flood to direct neighbours) and punch
//    starts relayed by the server.
//  - ConfigPushHandler: configuration pushes (type 31).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/inbound/delivery.h"

namespace qel_core::tunnel_core::server {

struct ServerConnection;
class BroadcastDedup;

using InboundDelivery = inbound::Delivery;

class PeerControl {
 public:
  virtual ~PeerControl() = default;
  // A node announcement, opened, with the flood copy (as received, hops
  // decremented). The source is checked to lie in the network before.
  virtual boost::asio::awaitable<base::Result<void>> on_announcement(
      protocol::NetPacket packet, base::TransmissionBuffer flood_copy,
      protocol::VirtualNetInfo net) = 0;
  // PunchStart1 / PunchStart2 relayed by the server. A returned packet (the
  // sealed PunchStart2 answer) is written at once on the same connection.
  virtual boost::asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>>
  on_punch_start(protocol::NetPacket packet, protocol::MsgType type,
                 protocol::VirtualNetInfo net) = 0;
};

// What a config push handler learns about the connection it came in on.
struct PushOrigin {
  uint32_t server_id = 0;
  bool subscription_verified = false;
  std::optional<std::pair<std::string, std::string>> identity;  // network code, device id
  // When the connection last warned about an unverified push (wall-clock ms).
  std::shared_ptr<std::atomic<uint64_t>> last_unverified_warn_ms;
};
using ConfigPushHandler = std::function<base::Result<void>(protocol::NetPacket, PushOrigin)>;

struct ServerTaskContext;
class RpcChannel;
namespace transport {
class ServerTransport;
}

// What the dispatch of one frame works with: the task's handles and its
// connection (for the answers it writes at once: Pong, PunchStart2).
struct FrameContext {
  const ServerTaskContext* ctx = nullptr;
  uint32_t server_id = 0;
  RpcChannel* rpc = nullptr;
  transport::ServerTransport* transport = nullptr;
  PushOrigin origin;
};

// The frames of one wake-up, in order. An error is the frame's own: it is
// logged as "Error handling data: {}" and the next frame goes on. Relayed data for this node
// goes to delivery without suspending while delivery takes it at once, so a
// batch of data frames costs no coroutine per frame. The frames are left
// moved-from.
boost::asio::awaitable<void> dispatch_server_frames(const FrameContext& fc,
                                                    std::span<base::TransmissionBuffer> frames);

}  // namespace qel_core::tunnel_core::server
