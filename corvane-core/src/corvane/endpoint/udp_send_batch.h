#pragma once
// The datagrams one packet-path thread sends in one batch, sent from that
// thread: grouped by socket, one sendmmsg per socket, and runs of
// equal-size datagrams to one peer sent as one UDP_SEGMENT message (the last
// of a run may be shorter). A socket whose buffer is full takes the rest
// through its write task's queue; when that is full too, the datagram is
// dropped and counted, as the kernel would drop it.
//
// Nothing is allocated once the batch has seen its capacity: the message
// arrays are reused from batch to batch.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane/endpoint/tunnel.h"

namespace corvane::endpoint {

class UdpSendBatch {
 public:
  // Datagrams held before `add` sends on its own.
  static constexpr std::size_t kCapacity = 256;
  // The kernel's limit of segments in one UDP_SEGMENT send.
  static constexpr std::size_t kMaxSegments = 64;
  // Bytes of one UDP_SEGMENT send, within the largest UDP payload of IPv4.
  static constexpr std::size_t kMaxSegmentBytes = 65000;

  UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // Takes `payload` for `tunnel` when the tunnel sends on a socket directly
  // (false, and `payload` untouched, otherwise: a TCP tunnel keeps its
  // queue). `tunnel` must live until the next `flush`.
  bool add(const TunnelSender& tunnel, Payload& payload);
  // Sends everything taken since the last flush.
  void flush();
  bool empty() const { return items_.empty(); }

  struct Counts {
    uint64_t sent = 0;     // taken by the kernel
    uint64_t queued = 0;   // to the write task: the socket was full
    uint64_t dropped = 0;  // socket and queue full, socket closed, send error
    uint64_t syscalls = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Item {
    const TunnelSender* tunnel;
    Payload payload;
    bool grouped;
  };
  // One message: `count` datagrams from `first` (a position in order_).
  struct Run {
    std::size_t first;
    std::size_t count;
  };
  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };

  void flush_socket(UdpDirect& socket);
  void build(std::size_t from, bool segment);
  void to_queue(std::size_t from_run);
  void drop_run(const Run& run);

  std::vector<Item> items_;
  std::vector<std::size_t> order_;  // the items of the socket being sent, in order
  std::vector<iovec> iov_;          // parallel to order_
  std::vector<Run> runs_;
  std::vector<mmsghdr> msgs_;  // parallel to runs_
  std::vector<Control> control_;
  Counts counts_;
};

}  // namespace corvane::endpoint
