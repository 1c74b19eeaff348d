#pragma once
// Delivery of inbound data packets: counting, subnet-mapped destinations,
// the choice between the internal NAT and the device, and QUIC datagrams
// of the enhanced tunnel. The server connections (and later the p2p
// tunnels) hand every received packet to receive_packet, which decodes it
// and delivers what comes out.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "base/async/channel.h"
#include "base/async/snapshot.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/traffic_stats.h"
#include "qel_core/ethernet/mac_table.h"
#include "qel_core/nat/subnet_packet.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tun/sender.h"
#include "qel_core/tunnel_core/inbound/decode.h"
#include "qel_core/tunnel_core/inbound/delivery.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace quic {
class Driver;
}

namespace qel_core::enhanced_tunnel {

// (source, datagram) for the enhanced tunnel's QUIC endpoint.
using QuicDatagram = std::pair<base::Ipv4, base::TransmissionBuffer>;
using QuicInboundSender = base::async::Sender<QuicDatagram>;

class EnhancedInbound {
 public:
  tun::TunSender sink;
  std::shared_ptr<tun::InternalNatSink> nat;      // null: no internal NAT
  mutable std::optional<QuicInboundSender> quic;  // absent: type 17 is dropped
  std::shared_ptr<core::TrafficStats> traffic;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<nat::MappedFragmentCache> fragments;
  // Ethernet-flagged packets: the instance's one switch table (learned into
  // here, read by the outbound handler), whether the device is TAP, and the
  // sends that answer ARP for the own address on a node without TAP. No
  // table: flagged packets are dropped. The send context is not owned here:
  // it reaches the server connections, which hold this record.
  std::shared_ptr<ethernet::MacTable> macs = nullptr;
  bool tap = false;
  std::weak_ptr<const tunnel_core::outbound::OutboundContext> replies = {};
  // The enhanced tunnel's QUIC endpoint: a receive thread hands it its
  // batch's QUIC datagrams itself (gone or absent: they take `quic`).
  std::weak_ptr<quic::Driver> quic_endpoint = {};

  // One decoded data packet (header and payload) of `type` from `source`.
  static boost::asio::awaitable<base::Result<void>> handle(
      const base::async::Snapshot<EnhancedInbound>& slot, protocol::NetPacket packet,
      protocol::MsgType type, base::Ipv4 source, protocol::VirtualNetInfo net);

  // What one delivery reads of the shared state: the settings and the
  // output subnets (once per packet on `handle`, once per batch on a receive
  // thread).
  struct View {
    std::shared_ptr<const core::RuntimeSettings> settings;
    std::shared_ptr<const std::vector<base::Ipv4Net>> output;
    std::span<const base::Ipv4Net> subnets() const {
      return output ? std::span<const base::Ipv4Net>(*output) : std::span<const base::Ipv4Net>();
    }
  };
  View view() const { return View{settings->load(), sink.output()}; }

  // `handle` of a receive thread's batch of Turn and Quic packets (no
  // ethernet frames: ARP answers and switching stay on `handle`), without
  // suspending: the traffic is counted per sender, the QUIC datagrams go to
  // the endpoint in one call (else its queue), the packets for the device
  // are written in one batch (the sink's `write_batch`), drops by rule. What
  // must wait (a full channel, the internal NAT) is appended to `later` for
  // `deliver`, in order.
  void take_turns(std::span<tunnel_core::inbound::Arrived> batch,
                  const protocol::VirtualNetInfo& net, tun::Later& later) const;
  // A receive batch's QUIC datagrams (source, datagram), in order: the
  // endpoint's `input`, else its queue; the buffers are spent.
  void take_quic(std::vector<QuicDatagram>& batch) const;

  // The NAT decision for one IPv4 packet (or frame), without waiting:
  // "EnhancedInbound not ipv4" for a NAT candidate under 20 bytes.
  base::Result<tun::Prepared> check_ipv4(const View& v, base::TransmissionBuffer packet,
                                         const protocol::VirtualNetInfo& net, base::Ipv4 source,
                                         bool ethernet) const;
  // Carries a decision out (the internal NAT, or the sink).
  boost::asio::awaitable<base::Result<void>> deliver(tun::Prepared p,
                                                     protocol::VirtualNetInfo net) const;
};

using EnhancedInboundSlot = base::async::Snapshot<EnhancedInbound>;

// What the receiving paths need: the decode state and the delivery slot.
struct InboundPath {
  tunnel_core::inbound::DecodeContext decode;
  std::shared_ptr<EnhancedInboundSlot> slot;
};

// Decodes one received packet and delivers every data packet that comes out
// of it. Packets of other types are not data and are not expected here.
boost::asio::awaitable<base::Result<void>> receive_packet(const InboundPath& path,
                                                          protocol::NetPacket packet,
                                                          tunnel_core::inbound::Origin origin,
                                                          protocol::VirtualNetInfo net);

}  // namespace qel_core::enhanced_tunnel
