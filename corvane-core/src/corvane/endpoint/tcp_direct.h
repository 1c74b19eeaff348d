#pragma once
// The direct send side of one TCP connection: a packet-path thread frames
// its batch and writes it on the connection itself while the connection's
// write task has nothing queued or unwritten, instead of handing every batch
// to that task (a wake-up of an executor thread and a hand-over per batch,
// on the way of every packet). The byte stream stays whole and in order:
// every write, the write task's too, goes out under one lock, a direct
// write is refused while any payload sits in the write task's queue, and
// the bytes a full socket did not take stay pending for the write task,
// which sends them before anything else.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/async/channel.h"
#include "base/error.h"
#include "corvane/codec/tcp_frame.h"
#include "corvane/endpoint/tcp_write_batch.h"

namespace corvane::endpoint {

// What the TCP tunnels of a pool moved, all connections together: frames
// and bytes, the gathered batches and system calls that moved them, and how
// often a write task found its queue empty and waited to be woken.
struct TcpCounters {
  std::atomic<uint64_t> frames_sent{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> batches_sent{0};
  std::atomic<uint64_t> send_calls{0};
  std::atomic<uint64_t> writer_wakeups{0};
  std::atomic<uint64_t> frames_received{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> receive_calls{0};
};

// One item of a TCP connection's writer queue: a payload to frame, or (with
// `rest`) the word that a direct write left bytes pending.
struct TcpOut {
  codec::Payload payload;
  bool rest = false;
};

class TcpDirect {
 public:
  TcpDirect(int fd, std::unique_ptr<codec::FrameEncoder> encoder,
            base::async::Sender<TcpOut> writer, std::shared_ptr<TcpCounters> counters);
  TcpDirect(const TcpDirect&) = delete;
  TcpDirect& operator=(const TcpDirect&) = delete;

  // Frames `payloads` in order and writes them on the calling thread; returns
  // how many it took from the front. None while the write task has payloads
  // queued or bytes pending, or once the connection is closed or failed; the
  // caller queues the rest, behind them. What the socket does not take now
  // is left to the write task, which is woken for it. A payload the encoder
  // refuses, or a failed write, fails the connection's writing as it fails
  // the write task's own: the frames before it still go out, the payload is
  // taken and dropped, and the write task ends.
  std::size_t write(std::span<codec::Payload> payloads);

  // The writer queue's bookkeeping: a payload is counted from just before it
  // is queued until the write task has framed it (or the queueing failed).
  void queuing() { queued_.fetch_add(1, std::memory_order_acq_rel); }
  void unqueued() { queued_.fetch_sub(1, std::memory_order_acq_rel); }

  // Write task: frames `first`, then whatever else `queue` holds, while a
  // write has room; the frames before one the encoder refuses stay framed.
  base::Result<void> frame(codec::Payload first, base::async::Receiver<TcpOut>& queue);

  // Write task: whether it has bytes to write, or a failure to report.
  bool needs_writer();
  enum class Step { Done, WouldBlock };
  // Write task: writes what is pending until done or the socket is full;
  // fails once a write (or the encoder, for a direct write) failed.
  base::Result<Step> write_pending();

  // Runs `close_fd` once no write is under way; later writes find the
  // connection closed.
  template <class F>
  void close(F&& close_fd) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    fd_ = -1;
    pending_.clear();
    close_fd();
  }

 private:
  // Writes pending_ until done, the socket is full or an error; under mu_.
  base::Result<Step> flush_locked();
  // Under mu_: the write task is to look at pending_ or failure_.
  void wake_writer() { (void)writer_.try_send(TcpOut{codec::Payload(std::size_t{0}), true}); }

  std::mutex mu_;
  int fd_;                                        // under mu_; -1 once closed
  std::optional<base::Error> failure_;            // under mu_: a direct write failed
  std::unique_ptr<codec::FrameEncoder> encoder_;  // under mu_
  TcpWriteBatch pending_;                         // under mu_: framed, not yet written
  std::atomic<std::size_t> queued_{0};
  base::async::Sender<TcpOut> writer_;
  std::shared_ptr<TcpCounters> counters_;
};

}  // namespace corvane::endpoint
