#pragma once
// Punch coordination: turns a peer's NAT description, received in a
// PunchStart1 or PunchStart2, into one punch attempt. It intersects the
// punch kinds both sides allow, limits how many attempts run at once, holds
// back answers to a peer for a few seconds after each, and spawns the punch
// task, which fires a sealed PunchReq at the peer's candidate addresses
// through the low-level puncher.
//
// One dispatcher per instance, shared by the p2p inbound side and the
// server connections. Punch tasks run outside the instance's task group and
// end on the instance's stop signal (or when their punch is done); each
// holds one permit, given back however it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/stop.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/timings.h"
#include "base/transmission_buffer.h"
#include "corvane/punch/puncher.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/outbound.h"
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"

namespace qel_core::core {
class NatContext;
class RouteList;
class VirtualNetSlot;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p::transport {

// The kinds of one attempt: this node's, the peer's, and those both allow
// (never empty). The low-level puncher uses a kind only when both sets hold it.
struct PunchPlan {
  PunchModeSet local = 0;
  PunchModeSet peer = 0;
  PunchModeSet agreed = 0;
  bool operator==(const PunchPlan&) const = default;
};

// The low-level punch: fires `packet` (sealed, sent unchanged) at every
// address where the peer might be reachable, over the kinds of `plan`.
// Completes when every send and connection attempt has ended; reports no
// error.
class PunchEngine {
 public:
  virtual ~PunchEngine() = default;
  virtual boost::asio::awaitable<void> punch_now(base::TransmissionBuffer packet,
                                                 protocol::NatInfo peer, PunchPlan plan) = 0;
};

// The engine over the instance's Puncher: the description converted field
// by field, the model made of this node's kinds and the peer's.
std::shared_ptr<PunchEngine> make_puncher_engine(corvane::punch::Puncher puncher);
corvane::punch::PeerNat to_peer_nat(const protocol::NatInfo& info);
corvane::punch::PunchModel to_punch_model(const PunchPlan& plan);

// A counting pool taken from without waiting; a permit goes back when it
// is destroyed.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : pool_(std::move(o.pool_)) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return pool_ != nullptr; }

   private:
    friend class PermitPool;
    explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<PermitPool> pool_;
  };

  static std::shared_ptr<PermitPool> create(size_t permits);
  std::optional<Permit> try_acquire();
  size_t available() const { return available_.load(); }

 private:
  explicit PermitPool(size_t permits) : available_(permits) {}
  std::atomic<size_t> available_;
};
using PunchPermit = PermitPool::Permit;

struct PunchTimings {
  std::chrono::milliseconds answer_delay{50};  // before punching back on a PunchStart1
};

inline constexpr size_t kPunchPermits = 4;

struct PunchDispatcherDeps {
  std::shared_ptr<core::VirtualNetSlot> net;
  // The subnets other nodes route: a peer's addresses inside them (or inside
  // the virtual network) are never punched. May be null.
  std::shared_ptr<core::RouteList> routes;
  std::shared_ptr<core::NatContext> nat;
  PacketSealer sealer;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<PunchEngine> engine;  // null: attempts are counted but nothing is sent
  std::string network_code;             // hashed once
  boost::asio::any_io_executor executor;
  base::async::StopToken stop;  // the instance's stop signal
  PunchTimings timings;
  std::function<base::SteadyClock::time_point()> clock;  // default: the steady clock
  size_t permits = kPunchPermits;
};

class PunchDispatcher {
 public:
  explicit PunchDispatcher(PunchDispatcherDeps deps);

  // This node was asked to punch (PunchStart1). Nothing when the attempt is
  // skipped (punching off, no common kind, all permits taken, answered
  // within the hold time); else the agreed kinds, which the caller sends back
  // in its PunchStart2. Error: "not ip" (the node has no address yet).
  base::Result<std::optional<PunchModeSet>> on_punch_start1(base::Ipv4 ip,
                                                            const PunchInfoRecord& peer);
  // The peer answered this node's request (PunchStart2): the same steps,
  // punching at once. A PunchStart2 that answers no request of ours still
  // waiting (`NatContext::take_punch_answer`) starts nothing.
  base::Result<void> on_punch_start2(base::Ipv4 ip, const PunchInfoRecord& peer);

  static std::optional<PunchPlan> plan(const core::RuntimeSettings& settings, base::Ipv4 ip,
                                       const PunchInfoRecord& peer);
  std::optional<PunchPermit> acquire_permit();
  // Spawns the punch task; "not ip" (and the permit back) when the node has
  // no address.
  base::Result<void> spawn_punch(base::Ipv4 ip, const PunchInfoRecord& peer, PunchPlan plan,
                                 std::optional<std::chrono::milliseconds> delay,
                                 PunchPermit permit);

  const NetworkCodeHash& code_hash() const { return hash_; }
  size_t permits_available() const { return permits_->available(); }

 private:
  base::Result<std::optional<PunchPlan>> prepare(base::Ipv4 ip, const PunchInfoRecord& peer,
                                                 std::optional<std::chrono::milliseconds> delay);

  PunchDispatcherDeps deps_;
  NetworkCodeHash hash_;
  std::shared_ptr<PermitPool> permits_;
};

}  // namespace qel_core::tunnel_core::p2p::transport
