#pragma once
// The direct send side of one UDP socket: threads of the packet path send
// on the descriptor themselves (a UDP socket takes concurrent sendmmsg
// calls) instead of handing each datagram to the socket's write task. A
// sender holds the descriptor for the length of one batch; closing the
// socket waits for the holders, and a later hold finds it closed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace corvane::endpoint {

class UdpDirect {
 public:
  explicit UdpDirect(int fd) : fd_(fd) {}
  UdpDirect(const UdpDirect&) = delete;
  UdpDirect& operator=(const UdpDirect&) = delete;

  // The descriptor, held open while this lives; fd() < 0 when closed.
  class Hold {
   public:
    explicit Hold(const UdpDirect& d) : lock_(d.mu_), fd_(d.fd_) {}
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    int fd_;
  };
  Hold hold() const { return Hold(*this); }

  // Runs `close_fd` once no sender holds the descriptor; no hold sees it
  // open afterwards.
  template <class F>
  void close(F&& close_fd) {
    std::unique_lock lock(mu_);
    fd_ = -1;
    close_fd();
  }

  // UDP_SEGMENT until the kernel refuses it once for this socket.
  bool segmentation() const { return segmentation_.load(std::memory_order_relaxed); }
  void refuse_segmentation() { segmentation_.store(false, std::memory_order_relaxed); }

  // Datagrams dropped because both the socket and its write queue were full.
  void count_dropped(uint64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mu_;
  int fd_;  // under mu_
  std::atomic<bool> segmentation_{true};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace corvane::endpoint
