#pragma once
// Where the server and peer sides hand every decoded data packet meant for
// this node (Turn, Broadcast, ExcludeBroadcast, Quic). The device side
// implements it once (enhanced_tunnel/data_path); the sides below it know
// only this interface, never the device-side handlers.

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::tunnel_core::inbound {

class Delivery {
 public:
  virtual ~Delivery() = default;
  // One decoded data packet (header and payload) of `type` from `source`.
  virtual boost::asio::awaitable<base::Result<void>> handle(protocol::NetPacket packet,
                                                            protocol::MsgType type,
                                                            base::Ipv4 source,
                                                            protocol::VirtualNetInfo net) = 0;
  // The same from a socket's receive thread, without suspending: true when
  // the packet was taken (delivered, queued, or dropped by rule); false when
  // only `handle` can deliver it, the packet then untouched.
  virtual bool try_deliver(protocol::NetPacket& packet, protocol::MsgType type, base::Ipv4 source,
                           const protocol::VirtualNetInfo& net) {
    (void)packet, (void)type, (void)source, (void)net;
    return false;
  }
};

}  // namespace qel_core::tunnel_core::inbound
