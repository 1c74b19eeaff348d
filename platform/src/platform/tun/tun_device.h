#pragma once
// A Linux TUN (layer 3) or TAP (layer 2) device on /dev/net/tun, without the
// packet-information prefix, non-blocking and driven by the Asio reactor.
//
// A wake-up moves a batch: `read_batch` reads packets into pooled packet
// buffers until the device has no more (EAGAIN) or the batch is full. Each
// packet lands at `kReadHeadRoom` so that the overlay header is later
// written in front of it without a copy; a virtio-net header, once the
// device is opened with one, lands in that same head room in front of the
// packet, so callers keep seeing packets at the same place.
//
// The descriptor is held twice (a read side and a write side, one a dup of
// the other), so that the read loop and the write loop never share an Asio
// object and may run on different threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "base/transmission_buffer.h"
#include "platform/netlink/rtnetlink.h"

namespace platform::tun {

enum class Layer { Tun, Tap };

struct DeviceOptions {
  std::optional<std::string> name;  // the kernel picks "tunN"/"tapN" when absent
  Layer layer = Layer::Tun;
  std::optional<netlink::MacAddress> mac;  // TAP only
};

// Head room in front of every packet read (the overlay header's size).
inline constexpr size_t kReadHeadRoom = base::kOutboundHeadRoom;
// The pooled block a packet is read into; the largest packet kept is
// kReadBlock - kReadHeadRoom bytes. Longer ones are still read whole (into
// a scratch area behind the block) so that they are recognised and dropped
// rather than silently cut short.
inline constexpr size_t kReadBlock = base::kOutboundBufferSize;
inline constexpr size_t kMaxPacket = kReadBlock - kReadHeadRoom;

// A name the kernel takes: 1 to 15 bytes, no '/', no white space, not "." or "..".
base::Result<void> validate_name(std::string_view name);

struct ReadBatch {
  size_t packets = 0;         // appended to the output
  size_t oversized = 0;       // read and dropped: longer than kMaxPacket
  size_t last_oversized = 0;  // length of the last one dropped
  bool would_block = false;   // the device had no more packets
};

class TunDevice {
 public:
  // Opens the device in the calling thread's network namespace. Nothing else
  // is set: the link stays down, without address or MTU change (the MAC is
  // set when given).
  static base::Result<std::shared_ptr<TunDevice>> open(const boost::asio::any_io_executor& ex,
                                                       const DeviceOptions& options);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  uint32_t index() const { return index_; }
  Layer layer() const { return layer_; }
  // The namespace's rtnetlink socket, opened next to the device.
  netlink::RouteSocket& netlink() { return netlink_; }

  base::Result<void> set_mtu(uint32_t mtu) { return netlink_.set_mtu(index_, mtu); }
  base::Result<uint32_t> mtu() { return netlink_.mtu(index_); }
  base::Result<void> set_up(bool up) { return netlink_.set_link_up(index_, up); }

  // The read descriptor of queue `q` (only queue 0 here), for a thread that
  // polls it itself; -1 once closed. The device keeps ownership.
  int queue_fd(size_t q) const {
    auto& r = const_cast<boost::asio::posix::stream_descriptor&>(reader_);
    return q == 0 && r.is_open() ? r.native_handle() : -1;
  }

  // Reads up to `max` packets without waiting and appends them to `out`.
  // Device errors (EBADFD: the device was deleted) are returned; packets
  // read before one stay in `out`.
  base::Result<ReadBatch> read_batch(std::vector<base::TransmissionBuffer>& out, size_t max);
  // Waits until a read would not block; fails when the device is closed or
  // the wait is cancelled.
  boost::asio::awaitable<base::Result<void>> wait_readable();

  // Writes one packet, waiting while the device queue is full.
  boost::asio::awaitable<base::Result<void>> write(std::span<const uint8_t> packet);
  // Writes one packet now; EAGAIN when the device queue is full.
  base::Result<void> try_write(std::span<const uint8_t> packet);

  // Cancels waits and closes both descriptors; the device goes away with the
  // last descriptor unless another process holds it.
  void close();
  bool is_open() const { return reader_.is_open(); }

 private:
  TunDevice(const boost::asio::any_io_executor& ex, int fd, int wfd, std::string name,
            uint32_t index, Layer layer, netlink::RouteSocket nl);

  boost::asio::posix::stream_descriptor reader_;
  boost::asio::posix::stream_descriptor writer_;
  std::string name_;
  uint32_t index_;
  Layer layer_;
  netlink::RouteSocket netlink_;
  size_t vnet_hdr_len_ = 0;        // bytes of virtio-net header in front of each packet
  std::vector<uint8_t> overflow_;  // catches the tail of an oversized read
};

}  // namespace platform::tun
