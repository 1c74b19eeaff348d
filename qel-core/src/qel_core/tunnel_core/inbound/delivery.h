#pragma once
// Where the server and peer sides hand every decoded data packet meant for
// this node (Turn, Broadcast, ExcludeBroadcast, Quic). The device side
// implements it once (enhanced_tunnel/data_path); the sides below it know
// only this interface, never the device-side handlers.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::tunnel_core::inbound {

// A decoded Turn or Quic packet (header and payload) a receive thread took,
// and its sender.
struct Arrived {
  protocol::NetPacket packet;
  base::Ipv4 source;
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  // One decoded data packet (header and payload) of `type` from `source`.
  virtual boost::asio::awaitable<base::Result<void>> handle(protocol::NetPacket packet,
                                                            protocol::MsgType type,
                                                            base::Ipv4 source,
                                                            protocol::VirtualNetInfo net) = 0;
  // A batch of Turn and Quic packets (no ethernet frames) from a socket's receive
  // thread, in order, without suspending: true when the batch was taken
  // (delivered, queued, or dropped by rule; the packets are spent); false
  // when only `handle` can deliver them, the batch then untouched. The
  // delivery's state is read once per batch.
  virtual bool try_deliver(std::span<Arrived> batch, const protocol::VirtualNetInfo& net) {
    (void)batch, (void)net;
    return false;
  }
};

}  // namespace qel_core::tunnel_core::inbound
