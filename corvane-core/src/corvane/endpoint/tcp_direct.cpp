/*
 * Implements the direct TCP send path. write frames and sends under mu_ while the write task is
 * idle. On a full socket it leaves the unsent bytes in pending_ and wakes the task. frame and
 * write_pending are the task's side and flush through the same flush_locked. queued_ counts the
 * queued payloads, so direct writes never overtake them.
 */
#include "corvane/endpoint/tcp_direct.h"

#include <sys/socket.h>

#include <cerrno>

namespace corvane::endpoint {

TcpDirect::TcpDirect(int fd, std::unique_ptr<codec::FrameEncoder> encoder,
                     base::async::Sender<TcpOut> writer, std::shared_ptr<TcpCounters> counters)
    : fd_(fd),
      encoder_(std::move(encoder)),
      writer_(std::move(writer)),
      counters_(std::move(counters)) {}

std::size_t TcpDirect::write(std::span<codec::Payload> payloads) {
  std::lock_guard lock(mu_);
  // A direct frame sent now would land ahead of bytes or payloads already waiting for the write
  // task.
  if (fd_ < 0 || failure_ || !pending_.done() || queued_.load(std::memory_order_acquire) > 0) {
    return 0;
  }
  std::size_t taken = 0;
  // Fills pending_, sends it and repeats; if a batch holds three frames, seven payloads go out as
  // 3, 3 and 1.
  while (taken < payloads.size() && !failure_) {
    pending_.clear();
    while (taken < payloads.size() && pending_.has_room()) {
      auto added = pending_.add(std::move(payloads[taken++]), *encoder_);
      if (!added) {
        failure_ = std::move(added.error());
        break;
      }
    }
    if (pending_.frames() == 0) break;
    counters_->frames_sent.fetch_add(pending_.frames(), std::memory_order_relaxed);
    counters_->batches_sent.fetch_add(1, std::memory_order_relaxed);
    auto step = flush_locked();
    if (!step) {
      failure_ = std::move(step.error());
    } else if (*step == Step::WouldBlock) {
      // The write task waits for room and sends the rest; with its queue
      // full or gone it is awake already, or has ended with the connection.
      wake_writer();
      // pending_ keeps the unsent tail for the write task.
      return taken;
    }
  }
  if (failure_) {
    // The write task reports it and ends.
    wake_writer();
    return taken;
  }
  pending_.clear();
  return taken;
}

base::Result<void> TcpDirect::frame(codec::Payload first, base::async::Receiver<TcpOut>& queue) {
  std::lock_guard lock(mu_);
  // A batch written in full is reset. A partial batch keeps its unwritten bytes ahead of the new
  // frames.
  if (pending_.done()) pending_.clear();
  std::optional<codec::Payload> next(std::move(first));
  uint64_t frames = 0;
  base::Result<void> result;
  for (;;) {
    // queuing() counted each payload, first included, so each is uncounted as it is framed.
    unqueued();
    if (auto r = pending_.add(std::move(*next), *encoder_); !r) {
      result = std::move(r);
      break;
    }
    ++frames;
    if (!pending_.has_room()) break;
    std::optional<TcpOut> more;
    // Words of a pending rest carry nothing: the write that follows sends it.
    do {
      more = queue.try_receive();
    } while (more && more->rest);
    if (!more) break;
    next.emplace(std::move(more->payload));
  }
  counters_->frames_sent.fetch_add(frames, std::memory_order_relaxed);
  counters_->batches_sent.fetch_add(1, std::memory_order_relaxed);
  return result;
}

bool TcpDirect::needs_writer() {
  std::lock_guard lock(mu_);
  return failure_.has_value() || !pending_.done();
}

base::Result<TcpDirect::Step> TcpDirect::write_pending() {
  std::lock_guard lock(mu_);
  if (failure_) return base::fail(*failure_);
  return flush_locked();
}

base::Result<TcpDirect::Step> TcpDirect::flush_locked() {
  if (fd_ < 0) return base::fail(base::ErrorKind::Closed, "TCP connection closed");
  while (!pending_.done()) {
    const auto iov = pending_.unwritten();
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov.data());
    msg.msg_iovlen = iov.size();
    // MSG_DONTWAIT keeps the packet-path caller from blocking. MSG_NOSIGNAL makes a closed peer
    // give an error rather than SIGPIPE. A partial write just advances pending_.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      counters_->send_calls.fetch_add(1, std::memory_order_relaxed);
      counters_->bytes_sent.fetch_add(std::size_t(n), std::memory_order_relaxed);
      pending_.consume(std::size_t(n));
      continue;
    }
    if (n == 0) return base::fail(base::ErrorKind::Closed, "failed to write whole frame");
    const int e = errno;
    if (e == EINTR) continue;
    // A full socket is not an error; pending_ keeps the rest for a later write_pending.
    if (e == EAGAIN || e == EWOULDBLOCK) return Step::WouldBlock;
    return base::fail(base::Error::os(e));
  }
  return Step::Done;
}

}  // namespace corvane::endpoint
