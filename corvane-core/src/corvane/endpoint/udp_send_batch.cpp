/*
 * Sends a batch of UDP datagrams directly on their sockets. `add` collects payloads up to
 * kCapacity, and `flush` hands each socket to `flush_socket`. That lays the socket's datagrams
 * into iov_, lets `build` join them into messages, and sends them with non-blocking sendmmsg while
 * holding the socket. If the socket is full, the rest goes to each tunnel's write queue. If
 * UDP_SEGMENT is refused, segmentation is turned off for that socket and the rest is rebuilt as
 * one datagram per message.
 */
#include "corvane/endpoint/udp_send_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace corvane::endpoint {

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("corvane_core::endpoint::udp_send_batch");
  return l;
}

// What a kernel or route without UDP segmentation answers to UDP_SEGMENT.
bool segmentation_refused(int e) {
  return e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP;
}

}  // namespace

// iov_, msgs_ and control_ are written by index rather than pushed, so they are sized once; no
// flush needs more than kCapacity entries.
UdpSendBatch::UdpSendBatch() {
  items_.reserve(kCapacity);
  order_.reserve(kCapacity);
  iov_.resize(kCapacity);
  runs_.reserve(kCapacity);
  msgs_.resize(kCapacity);
  control_.resize(kCapacity);
}

bool UdpSendBatch::add(const TunnelSender& tunnel, Payload& payload) {
  if (tunnel.direct() == nullptr) return false;
  // Flushing first keeps items_, and with it every index into iov_ and msgs_, within kCapacity.
  if (items_.size() == kCapacity) flush();
  items_.push_back(Item{&tunnel, std::move(payload), false});
  return true;
}

void UdpSendBatch::flush() {
  // Sockets in the order their first datagram came; nearly always one.
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // flush_socket marks every item of its socket, so each socket is sent once. Items on sockets
    // A, B, A make two calls: one for A at item 0 and one for B at item 1.
    if (!items_[i].grouped) flush_socket(*items_[i].tunnel->direct());
  }
  items_.clear();
}

void UdpSendBatch::build(std::size_t from, bool segment) {
  runs_.clear();
  std::size_t j = from;
  while (j < order_.size()) {
    const std::size_t first = j;
    const Item& lead = items_[order_[j]];
    const std::size_t size = lead.payload.len();
    const auto& dest = lead.tunnel->route_key().peer_addr;
    std::size_t total = size;
    ++j;
    // A run grows only with datagrams to the same peer, none of them longer than the lead, within
    // kMaxSegments and kMaxSegmentBytes. Sizes 1200, 1200, 800, 1200 give a run of three, and the
    // last 1200 starts a new run.
    if (segment && size > 0) {
      while (j < order_.size() && j - first < kMaxSegments) {
        const Item& next = items_[order_[j]];
        const std::size_t n = next.payload.len();
        if (n == 0 || n > size || total + n > kMaxSegmentBytes) break;
        if (next.tunnel->route_key().peer_addr != dest) break;
        total += n;
        ++j;
        if (n < size) break;  // a shorter one ends the run
      }
    }
    const Run run{first, j - first};
    const std::size_t m = runs_.size();
    mmsghdr& msg = msgs_[m];
    std::memset(&msg, 0, sizeof msg);
    msg.msg_hdr.msg_iov = &iov_[run.first];
    msg.msg_hdr.msg_iovlen = run.count;
    msg.msg_hdr.msg_name = const_cast<sockaddr*>(dest.data());
    msg.msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
    // Only a run of several datagrams gets the segment-size option. Such a run means the lead plus
    // another datagram fit within 65000 bytes, so the lead size always fits the uint16_t below.
    if (run.count > 1) {
      Control& c = control_[m];
      std::memset(c.bytes, 0, sizeof c.bytes);
      msg.msg_hdr.msg_control = c.bytes;
      msg.msg_hdr.msg_controllen = sizeof c.bytes;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    runs_.push_back(run);
  }
}

void UdpSendBatch::drop_run(const Run& run) {
  counts_.dropped += run.count;
  for (std::size_t k = run.first; k < run.first + run.count; ++k) {
    items_[order_[k]].tunnel->direct()->count_dropped(1);
  }
}

void UdpSendBatch::to_queue(std::size_t from_run) {
  for (std::size_t r = from_run; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    for (std::size_t k = run.first; k < run.first + run.count; ++k) {
      Item& item = items_[order_[k]];
      // A full queue returns nothing and a closed one returns a failure; both count as dropped.
      auto queued = item.tunnel->try_send(item.payload);
      if (queued && *queued) {
        ++counts_.queued;
      } else {
        ++counts_.dropped;
        item.tunnel->direct()->count_dropped(1);
      }
    }
  }
}

void UdpSendBatch::flush_socket(UdpDirect& socket) {
  order_.clear();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Item& item = items_[i];
    if (item.grouped || item.tunnel->direct() != &socket) continue;
    item.grouped = true;
    const auto bytes = item.payload.as_slice();
    iov_[order_.size()] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    order_.push_back(i);
  }
  build(0, socket.segmentation());

  // The hold lives until return, so the socket cannot be closed while sendmmsg is using its
  // descriptor.
  const auto hold = socket.hold();
  if (!hold) {
    // The socket is closing: its write queue is closed as well.
    for (const Run& run : runs_) drop_run(run);
    return;
  }
  std::size_t off = 0;
  while (off < runs_.size()) {
    ++counts_.syscalls;
    const int r = ::sendmmsg(hold.fd(), msgs_.data() + off,
                             static_cast<unsigned>(runs_.size() - off), MSG_DONTWAIT);
    // r counts messages, so each sent run adds all of its datagrams to sent.
    if (r > 0) {
      for (std::size_t k = off; k < off + static_cast<std::size_t>(r); ++k) {
        counts_.sent += runs_[k].count;
      }
      off += static_cast<std::size_t>(r);
      continue;
    }
    // When no message is taken, it is handled as a full socket.
    const int e = r == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Runs before off were already sent, so only the rest is queued.
      to_queue(off);
      return;
    }
    if (runs_[off].count > 1 && segmentation_refused(e)) {
      socket.refuse_segmentation();
      SPDLOG_LOGGER_DEBUG(log(), "UDP_SEGMENT refused ({}), sending datagrams one by one",
                          base::Error::os(e));
      // Rebuilding from the refused run's first datagram without segmentation makes one message
      // per datagram, and runs_ restarts at 0. For example, after a 3-datagram run is sent and a
      // 2-datagram run is refused, two single messages follow. Later batches on this socket no
      // longer segment.
      build(runs_[off].first, false);
      off = 0;
      continue;
    }
    SPDLOG_LOGGER_WARN(log(), "UDP send error: {}", base::Error::os(e));
    // Any other error drops only the failing message, and sending goes on with the next.
    drop_run(runs_[off]);
    ++off;
  }
}

}  // namespace corvane::endpoint
