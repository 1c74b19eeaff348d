#pragma once
// The sink of inbound data packets, fixed at instance start by the device
// mode: Tun and Tap write into the device channel that the device write loop
// reads; Nat hands IPv4 packets to the internal NAT.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/snapshot.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/core/core_services.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::tun {

// Each item is one IPv4 packet (tun) or one ethernet frame (tap): the
// buffer's window is exactly the bytes to write to the device.
using DevicePacket = core::DevicePacket;
using DeviceChannelSender = base::async::Sender<DevicePacket>;
using DeviceChannelReceiver = base::async::Receiver<DevicePacket>;

inline std::pair<DeviceChannelSender, DeviceChannelReceiver> make_device_channel() {
  return base::async::channel<DevicePacket>(core::kDeviceChannelCapacity);
}

// The local subnets this node serves (configuration key `output`); swapped
// as a whole when it changes at run time.
using OutputSubnets = base::async::Snapshot<std::vector<base::Ipv4Net>>;

// What the internal NAT takes; absent until the NAT exists.
class InternalNatSink {
 public:
  virtual ~InternalNatSink() = default;
  virtual boost::asio::awaitable<base::Result<void>> send(base::TransmissionBuffer ip_packet,
                                                          protocol::VirtualNetInfo net) = 0;
};

class TunSender {
 public:
  enum class Kind { Tun, Tap, Nat };

  static TunSender tun(std::shared_ptr<OutputSubnets> output, DeviceChannelSender device);
  static TunSender tap(std::shared_ptr<OutputSubnets> output, DeviceChannelSender device);
  static TunSender nat(std::shared_ptr<InternalNatSink> nat);

  Kind kind() const { return kind_; }

  // Delivers one payload (an IPv4 packet, or a frame when `ethernet`).
  boost::asio::awaitable<base::Result<void>> send(base::TransmissionBuffer payload,
                                                  protocol::VirtualNetInfo net, base::Ipv4 source,
                                                  bool ethernet) const;
  // Writes one IPv4 packet into the device channel when the acceptance rule
  // lets it through; Ok also when it is dropped, an error when the channel
  // is closed.
  boost::asio::awaitable<base::Result<void>> write_ip_packet(base::TransmissionBuffer packet,
                                                             protocol::VirtualNetInfo net,
                                                             base::Ipv4 source) const;

  // The acceptance rule of write_ip_packet, over the packet's bytes.
  static bool accepts(std::span<const uint8_t> packet, const protocol::VirtualNetInfo& net,
                      std::span<const base::Ipv4Net> output);

 private:
  TunSender(Kind kind) : kind_(kind) {}
  boost::asio::awaitable<base::Result<void>> to_device(base::TransmissionBuffer packet) const;

  Kind kind_;
  std::shared_ptr<OutputSubnets> output_;
  mutable std::optional<DeviceChannelSender> device_;
  std::shared_ptr<InternalNatSink> nat_;
};

}  // namespace qel_core::tun
