#pragma once
// What the tasks of an instance's port mappings share: the stream opener
// towards the node that serves a mapping's target, the spawn into the
// instance's group, the limit on clients, and the host sockets of accepted
// connections (closed with the instance, whether or not their task still
// runs).
//
// Clients of every mapping of the instance count against one limit
// (NatLimits::mapping_clients): an accepted TCP connection from its accept
// until its task is gone, a UDP client address from its first datagram
// until its relay is gone. Past the limit a new connection is reset and a
// new UDP client's datagram dropped, counted, and warned once per episode.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "qel_core/nat/host_sockets.h"
#include "qel_core/nat/nat_settings.h"
#include "qel_core/nat/udp_nat.h"

namespace qel_core::enhanced_tunnel::quic_over {
class StreamOpener;
}

namespace qel_core::port_mapping {

struct MappingTimings {
  std::chrono::milliseconds error_pause{100};  // after an accept or receive error
  std::chrono::milliseconds udp_idle{60000};   // a UDP client's relay without traffic
};

class MappingClients {
 public:
  explicit MappingClients(size_t limit) : limit_(limit) {}
  MappingClients(const MappingClients&) = delete;
  MappingClients& operator=(const MappingClients&) = delete;

  // One client, counted while it lives.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<MappingClients> owner) : owner_(std::move(owner)) {}
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release();
    }

   private:
    std::shared_ptr<MappingClients> owner_;
  };

  struct Admission {
    std::optional<Slot> slot;  // none: refused
    bool warn = false;         // the first refusal of an episode
  };
  static Admission admit(const std::shared_ptr<MappingClients>& self) {
    auto& c = *self;
    if (c.open_.fetch_add(1, std::memory_order_relaxed) >= c.limit_) {
      c.open_.fetch_sub(1, std::memory_order_relaxed);
      c.refused_.fetch_add(1, std::memory_order_relaxed);
      return Admission{std::nullopt, c.episode_.refuse()};
    }
    c.episode_.room();
    return Admission{Slot(self), false};
  }

  size_t limit() const { return limit_; }
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  void release() { open_.fetch_sub(1, std::memory_order_relaxed); }

  const size_t limit_;
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> refused_{0};
  nat::LimitEpisode episode_;
};

struct MappingContext {
  std::shared_ptr<enhanced_tunnel::quic_over::StreamOpener> opener;
  nat::Spawn spawn;  // into the instance's group; false when it is closed
  std::shared_ptr<MappingClients> clients;
  std::shared_ptr<nat::HostSockets> sockets;
  MappingTimings timings;
};

}  // namespace qel_core::port_mapping
