#pragma once
// The sink of inbound data packets, fixed at instance start by the device
// mode: Tun and Tap write into the device channel that the device write loop
// reads; Nat hands IPv4 packets to the internal NAT. In Tun mode a socket's
// receive thread writes its batch into the device itself (DeviceDirect)
// while nothing is queued in the channel ahead of it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "base/async/channel.h"
#include "base/async/snapshot.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/core/core_services.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tun/device_direct.h"

namespace qel_core::tun {

// Each item is one IPv4 packet (tun) or one ethernet frame (tap): the
// buffer's window is exactly the bytes to write to the device.
using DevicePacket = core::DevicePacket;
using DeviceChannelSender = base::async::Sender<DevicePacket>;
using DeviceChannelReceiver = base::async::Receiver<DevicePacket>;

using core::make_device_channel;

// The local subnets this node serves (configuration key `output`); swapped
// as a whole when it changes at run time.
using OutputSubnets = core::LocalSubnets;

// What the internal NAT takes; absent until the NAT exists.
class InternalNatSink {
 public:
  virtual ~InternalNatSink() = default;
  virtual boost::asio::awaitable<base::Result<void>> send(base::TransmissionBuffer ip_packet,
                                                          protocol::VirtualNetInfo net) = 0;
  // `send` when it needs no wait: its result, or nothing with `ip_packet`
  // kept (then `send` it). The default always defers.
  virtual std::optional<base::Result<void>> try_send(base::TransmissionBuffer& /*ip_packet*/,
                                                     const protocol::VirtualNetInfo& /*net*/) {
    return std::nullopt;
  }
};

// What `TunSender::prepare` decided for one payload.
struct Prepared {
  enum class To { Drop, Device, Nat };
  Prepared() = default;
  Prepared(To t, base::TransmissionBuffer p) : to(t), packet(std::move(p)) {}

  To to = To::Drop;
  base::TransmissionBuffer packet{0};  // Device: the bytes to write; Nat: the IPv4 packet
  DeviceDirect::Ticket queued;         // Device: counted as queued for the write loop
};

// Decisions that wait for room, in order.
using Later = boost::container::small_vector<Prepared, 1>;

class TunSender {
 public:
  enum class Kind { Tun, Tap, Nat };

  // `direct`: the device the receive threads write into (none: every
  // packet goes through the channel).
  static TunSender tun(std::shared_ptr<OutputSubnets> output, DeviceChannelSender device,
                       std::shared_ptr<DeviceDirect> direct = nullptr);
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

  // `send` without its waits: the decision and the packet as it is to go.
  Prepared prepare(base::TransmissionBuffer payload, const protocol::VirtualNetInfo& net,
                   base::Ipv4 source, bool ethernet) const;
  // The same against the output subnets a batch loaded once (`output()`).
  Prepared prepare(base::TransmissionBuffer payload, const protocol::VirtualNetInfo& net,
                   base::Ipv4 source, bool ethernet, std::span<const base::Ipv4Net> output) const;
  std::shared_ptr<const std::vector<base::Ipv4Net>> output() const;
  // Hands a device packet to the channel when there is room at once; the
  // result then, or nothing (the packet kept) when `finish` must wait.
  std::optional<base::Result<void>> finish_without_wait(Prepared& p) const;
  // Carries out a prepared decision, waiting for room in the device channel.
  boost::asio::awaitable<base::Result<void>> finish(Prepared p, protocol::VirtualNetInfo net) const;
  // A receive thread's device packets, in order, without waiting: written
  // into the device from this thread when nothing is queued for it ahead of
  // them; otherwise, and whatever the device cannot take now, into the
  // channel behind what is queued. What finds the channel full too is
  // appended to `later` (for `finish`), and so is everything after it.
  // The buffers in `packets` are spent; an error when the channel is closed
  // (what was not handed on then is dropped).
  base::Result<void> write_batch(std::span<base::TransmissionBuffer> packets, Later& later) const;

  // The acceptance rule of write_ip_packet, over the packet's bytes.
  static bool accepts(std::span<const uint8_t> packet, const protocol::VirtualNetInfo& net,
                      std::span<const base::Ipv4Net> output);

 private:
  TunSender(Kind kind) : kind_(kind) {}
  boost::asio::awaitable<base::Result<void>> to_device(base::TransmissionBuffer packet,
                                                       DeviceDirect::Ticket queued = {}) const;

  Kind kind_;
  std::shared_ptr<OutputSubnets> output_;
  mutable std::optional<DeviceChannelSender> device_;
  std::shared_ptr<InternalNatSink> nat_;
  std::shared_ptr<DeviceDirect> direct_;
};

}  // namespace qel_core::tun
