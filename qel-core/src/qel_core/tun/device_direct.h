#pragma once
// The device handed to threads that write into it themselves: a socket's
// receive thread writes its decoded batch into the TUN device from that
// thread, without the device channel and the write loop's wake-up.
//
// Two things make that safe:
//   - the device: the write loop attaches its device while it runs and
//     detaches it when it ends; a writer holds it for the length of one
//     batch, and detaching waits out a running batch, so no write lands on
//     a closed (or since reused) descriptor;
//   - the order: packets handed to the channel path (queued in the channel,
//     waiting for room in it, or in the write loop's hands) are counted
//     until the write loop has written them; a writer writes directly only
//     while that count is zero, else it queues behind them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/tun/tun_device.h"

namespace qel_core::tun {

class DeviceDirect {
 public:
  DeviceDirect() = default;
  DeviceDirect(const DeviceDirect&) = delete;
  DeviceDirect& operator=(const DeviceDirect&) = delete;

  // The attached device, held for one batch; false when none is attached.
  class Hold {
   public:
    explicit Hold(const DeviceDirect& d) : lock_(d.mu_), tun_(d.tun_.get()) {}
    explicit operator bool() const { return tun_ != nullptr; }
    platform::tun::TunDevice& tun() const { return *tun_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    platform::tun::TunDevice* tun_;
  };
  Hold hold() const { return Hold(*this); }
  bool attached() const { return bool(hold()); }

  // The write loop's device while it runs.
  void attach(std::shared_ptr<platform::tun::TunDevice> tun);
  // Detaches `tun` (when it is still the attached one) once no writer holds
  // it; no hold sees it afterwards.
  void detach(const platform::tun::TunDevice* tun);

  // One packet counted as queued for the write loop until it reaches the
  // channel (the write loop then counts it off) or is given up.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : owner_(std::move(o.owner_)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
      }
      return *this;
    }
    ~Ticket() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    // The packet is in the channel: the write loop counts it off.
    void handed_over() { owner_.reset(); }

   private:
    friend class DeviceDirect;
    explicit Ticket(std::shared_ptr<DeviceDirect> owner) : owner_(std::move(owner)) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->written(1);
    }
    std::shared_ptr<DeviceDirect> owner_;
  };
  // A ticket for a packet counted with `queued` already.
  static Ticket adopt(std::shared_ptr<DeviceDirect> self) { return Ticket(std::move(self)); }

  // `n` packets go the channel path (before they are handed to it).
  void queued(uint64_t n) { queued_.fetch_add(n, std::memory_order_acq_rel); }
  // `n` packets of the channel path are written (or given up).
  void written(uint64_t n) { queued_.fetch_sub(n, std::memory_order_acq_rel); }
  // Nothing is queued for the write loop: a direct write overtakes nothing.
  bool idle() const { return queued_.load(std::memory_order_acquire) == 0; }
  uint64_t queued_now() const { return queued_.load(std::memory_order_acquire); }

  // Packets the writers put into the device themselves, for the statistics.
  void count_direct(uint64_t n) { direct_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t direct_packets() const { return direct_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<platform::tun::TunDevice> tun_;  // under mu_
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> direct_{0};
};

}  // namespace qel_core::tun
