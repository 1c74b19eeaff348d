#pragma once
// A Linux TUN (layer 3) or TAP (layer 2) device on /dev/net/tun, without the
// packet-information prefix, non-blocking and driven by the Asio reactor or by
// a thread of the caller's that polls a queue's descriptor itself.
//
// A device has one or more queues (IFF_MULTI_QUEUE: one descriptor each, the
// kernel spreads flows over them by hash, so one flow stays on one queue).
// A wake-up moves a batch: `read_batch` reads packets from one queue into
// pooled packet buffers until the queue has no more (EAGAIN) or the batch is
// full. Each packet lands at `kReadHeadRoom` so that the overlay header is
// later written in front of it without a copy. `write_batch` writes a batch
// without waiting; a write on any queue's descriptor enters the kernel the
// same way, and one write is atomic, so any thread may write on any queue.
//
// With offloads (IFF_VNET_HDR and TUNSETOFFLOAD) the kernel hands out TCPv4
// super-packets of up to 64 KiB and takes them back: reads split them into
// ordinary IPv4 packets (callers never see the difference) and writes
// coalesce consecutive segments of one flow (see vnet.h). Each step is
// optional: what the kernel refuses stays off, and reads and writes stay plain.
//
// Threads: `read_batch(q)` and `wait_readable(q)` belong to one thread (or
// strand) per queue at a time; `write_batch`, `write_by_flow` and
// `try_write` may be called from any thread at once. `close` must not race
// with either.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Queues wanted; a kernel that refuses IFF_MULTI_QUEUE gives one.
  size_t queues = 1;
  // Segmentation and checksum offloads (TUN only; IPv4 TCP is split and
  // coalesced, see vnet.h).
  bool offload = false;
};

// What the kernel accepted of `DeviceOptions::offload`.
struct Offloads {
  bool vnet_header = false;  // IFF_VNET_HDR: every read and write carries a header
  bool checksum = false;     // TUN_F_CSUM: reads may leave a checksum to complete
  bool tso = false;          // TUN_F_TSO4/6: reads may be super-packets, writes coalesce
  bool operator==(const Offloads&) const = default;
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
  size_t split = 0;           // super-packets split (their segments count in `packets`)
  size_t unsupported = 0;     // read and dropped: GSO other than TCPv4, or malformed
  bool would_block = false;   // the device had no more packets
};

struct WriteResult {
  size_t written = 0;    // packets the kernel took (a coalesced run counts each)
  size_t coalesced = 0;  // of `written`, packets that went out inside super-packets
  size_t dropped = 0;    // packets refused one by one (EINVAL, ENOBUFS, EMSGSIZE, EIO, ...)
  // The error that ended the batch: EAGAIN (the queue is full) or EBADF/
  // EBADFD (the device is gone); else the first per-packet error, if any.
  std::optional<base::Error> error;

  // packets[done()..] were not tried and are still the caller's.
  size_t done() const { return written + dropped; }
  bool would_block() const;
  bool fatal() const;
};

// The queue, of `queues`, that `TunDevice::write_by_flow` writes an IPv4
// packet's flow on; fragments and protocols without ports go by addresses
// and protocol alone.
size_t flow_queue(std::span<const uint8_t> packet, size_t queues);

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

  size_t queue_count() const { return queues_.size(); }
  // The queue's non-blocking descriptor, for a caller thread that polls it
  // itself (-1 once closed). The device keeps ownership.
  int queue_fd(size_t q) const;
  Offloads offload_active() const { return offloads_; }

  // Reads up to `max` packets from queue `q` without waiting and appends
  // them to `out`. A super-packet whose segments do not all fit waits in the
  // queue for the next call (nothing is lost); it does not make the
  // descriptor readable, so a caller polling `queue_fd` itself reads until
  // `would_block` before it polls again. Device errors (EBADFD: the
  // device was deleted) are returned; packets read before one stay in `out`.
  base::Result<ReadBatch> read_batch(size_t q, std::vector<base::TransmissionBuffer>& out,
                                     size_t max);
  // Waits until a read on queue `q` would not block (or a split is pending);
  // fails when the device is closed or the wait is cancelled.
  boost::asio::awaitable<base::Result<void>> wait_readable(size_t q);
  // Writes `packets` in order on queue `q` without waiting, coalescing runs
  // of TCP segments when offloads are on. See WriteResult for what happens
  // on errors.
  WriteResult write_batch(size_t q, std::span<base::TransmissionBuffer> packets);
  // Writes `packets` like `write_batch`, each IPv4 flow (addresses, protocol
  // and ports) on the queue it hashes to. The kernel sends a flow's own
  // packets out on the queue its packets came in on, so the flows spread
  // over the queues' readers instead of all landing on queue 0's. `packets`
  // is grouped by queue in place (flows may change places, the packets of
  // one flow keep their order); the result counts over the grouped span.
  // A TAP device, or one with a single queue, writes on queue 0.
  WriteResult write_by_flow(std::span<base::TransmissionBuffer> packets);

  // Queue 0.
  base::Result<ReadBatch> read_batch(std::vector<base::TransmissionBuffer>& out, size_t max) {
    return read_batch(0, out, max);
  }
  boost::asio::awaitable<base::Result<void>> wait_readable() { return wait_readable(0); }

  // Writes one packet on queue 0, waiting while the device queue is full.
  boost::asio::awaitable<base::Result<void>> write(std::span<const uint8_t> packet);
  // Writes one packet on queue 0 now; EAGAIN when the device queue is full.
  base::Result<void> try_write(std::span<const uint8_t> packet);

  // Cancels waits and closes every descriptor; the device goes away with the
  // last descriptor unless another process holds it.
  void close();
  bool is_open() const { return writer_fd_.load(std::memory_order_acquire) >= 0; }

 private:
  struct Queue;
  TunDevice(const boost::asio::any_io_executor& ex, std::vector<int> fds, int wfd, std::string name,
            uint32_t index, Layer layer, Offloads offloads, netlink::RouteSocket nl);
  base::Result<void> read_plain(Queue& queue, std::vector<base::TransmissionBuffer>& out,
                                size_t max, ReadBatch& batch);
  base::Result<void> read_offload(Queue& queue, std::vector<base::TransmissionBuffer>& out,
                                  size_t max, ReadBatch& batch);
  // Writes one packet (behind an empty header when offloads are on).
  base::Result<void> write_one(int fd, std::span<const uint8_t> packet) const;

  std::vector<std::unique_ptr<Queue>> queues_;
  boost::asio::any_io_executor ex_;
  std::atomic<int> writer_fd_;  // a copy of queue 0's, for `write`
  std::mutex write_wait_mu_;
  // The wait of a `write` on a full device queue, cancelled by `close`.
  boost::asio::posix::stream_descriptor* write_wait_ = nullptr;  // under write_wait_mu_
  std::string name_;
  uint32_t index_;
  Layer layer_;
  Offloads offloads_;
  netlink::RouteSocket netlink_;
};

}  // namespace platform::tun
