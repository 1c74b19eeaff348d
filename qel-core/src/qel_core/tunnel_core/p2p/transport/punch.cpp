/*
 * Turns a PunchStart1 or PunchStart2 from a peer into at most one spawned punch attempt. Both
 * entry points go through prepare, which reads the runtime settings, intersects the punch kinds,
 * takes a permit from a lock-free pool and asks the NAT context to allow the answer. spawn_punch
 * then strips the peer's overlay addresses and launches punch_body on the executor, cut short by
 * the instance's stop token. Each permit travels into the coroutine frame and returns to the pool
 * when released or destroyed. PuncherEngine adapts the dispatcher's types to the low-level
 * Puncher.
 */
#include "qel_core/tunnel_core/p2p/transport/punch.h"

#include "base/async/deadline.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/log.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace {

// Built on the first call; the function-local static is initialised once even under concurrent
// first calls.
const base::log::Logger& punch_log() {
  static const auto l = base::log::get("qel_core::tunnel_core::p2p::transport::punch");
  return l;
}

// One attempt: the optional pause, the sealed PunchReq, the punch itself.
// The permit lives in this frame and goes back when it ends, however.
boost::asio::awaitable<bool> punch_body(std::shared_ptr<PunchEngine> engine, PacketSealer sealer,
                                        NetworkCodeHash hash, base::Ipv4 own, base::Ipv4 peer,
                                        protocol::NatInfo info, PunchPlan plan,
                                        std::optional<std::chrono::milliseconds> delay,
                                        PunchPermit permit) {
  // The optional pause runs first, before the packet is built, so a delayed attempt still holds
  // its permit while it waits.
  if (delay) co_await base::async::sleep(*delay);
  auto packet = build_punch_req(own, peer, hash, sealer.spare());
  // If sealing fails, nothing is sent; leaving the frame destroys the permit, which gives it back.
  if (auto sealed = sealer.seal(packet); !sealed) {
    SPDLOG_LOGGER_WARN(punch_log(), "punch send error {}", sealed.error());
    co_return true;
  }
  // A null engine skips the send, so the attempt only uses up a permit and the NAT context's
  // answer slot.
  if (engine) {
    auto punching = engine->punch_now(std::move(packet).into_buffer(), std::move(info), plan);
    co_await std::move(punching);
  }
  // The explicit release gives the permit back as soon as the punch completes, rather than when
  // the frame is later destroyed.
  permit.release();
  co_return true;
}

boost::asio::awaitable<void> punch_task(base::async::StopToken stop,
                                        boost::asio::awaitable<bool> body) {
  // until_stopped ends the body when the instance's stop token fires; the body's frame then goes
  // away and its permit returns to the pool.
  auto guarded = base::async::until_stopped(std::move(stop), std::move(body));
  co_await std::move(guarded);
}

class PuncherEngine final : public PunchEngine {
 public:
  explicit PuncherEngine(corvane::punch::Puncher puncher) : puncher_(std::move(puncher)) {}
  boost::asio::awaitable<void> punch_now(base::TransmissionBuffer packet, protocol::NatInfo peer,
                                         PunchPlan plan) override {
    auto bytes = packet.as_slice();
    // The sealed bytes are copied into one immutable shared vector, the form Puncher::punch_now
    // takes.
    auto shared = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    auto punching = puncher_.punch_now(std::move(shared), to_peer_nat(peer), to_punch_model(plan));
    co_await std::move(punching);
  }

 private:
  corvane::punch::Puncher puncher_;
};

}  // namespace

corvane::punch::PeerNat to_peer_nat(const protocol::NatInfo& info) {
  corvane::punch::PeerNat p;
  // Only Symmetric maps to Symmetric; every other NAT type is treated as Cone.
  p.nat_type = info.nat_type == protocol::NatType::Symmetric ? corvane::punch::NatType::Symmetric
                                                             : corvane::punch::NatType::Cone;
  p.public_ips = info.public_ips;
  p.public_udp_ports = info.public_udp_ports;
  p.public_port_range = info.public_port_range;
  p.public_tcp_port = info.public_tcp_port;
  p.stun_mapped_ports = info.stun_mapped_ports;
  p.mapping_udp_addr = info.mapping_udp_addr;
  p.mapping_tcp_addr = info.mapping_tcp_addr;
  p.local_ipv4 = info.local_ipv4;
  p.local_ipv4s = info.local_ipv4s;
  p.local_udp_ports = info.local_udp_ports;
  p.local_tcp_port = info.local_tcp_port;
  p.ipv6 = info.ipv6;
  return p;
}

corvane::punch::PunchModel to_punch_model(const PunchPlan& plan) {
  using corvane::punch::PunchPolicySet;
  // The model holds this node's kinds first, then the peer's, each rebuilt from its bit set.
  return corvane::punch::PunchModel{
      {PunchPolicySet::from_bits(plan.local), PunchPolicySet::from_bits(plan.peer)}};
}

std::shared_ptr<PunchEngine> make_puncher_engine(corvane::punch::Puncher puncher) {
  return std::make_shared<PuncherEngine>(std::move(puncher));
}

PermitPool::Permit& PermitPool::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // Releasing the held permit first keeps it from being lost when another is moved in; the self
    // check stops a self-move from releasing and then keeping nothing.
    release();
    pool_ = std::move(o.pool_);
  }
  return *this;
}

void PermitPool::Permit::release() {
  // std::exchange clears the pointer before counting, so a second release, or the destructor after
  // an explicit release, does nothing.
  if (auto pool = std::exchange(pool_, nullptr)) pool->available_.fetch_add(1);
}

std::shared_ptr<PermitPool> PermitPool::create(size_t permits) {
  // The constructor is private, so make_shared cannot reach it; the pool must be owned by a
  // shared_ptr because try_acquire relies on shared_from_this.
  return std::shared_ptr<PermitPool>(new PermitPool(permits));
}

std::optional<PunchPermit> PermitPool::try_acquire() {
  size_t n = available_.load();
  while (n > 0) {
    // compare_exchange_weak reloads n on failure, including spurious failure, so the count never
    // goes below zero: with one permit left and two callers, one moves 1 to 0 and the other
    // reloads 0 and gets nothing.
    if (available_.compare_exchange_weak(n, n - 1)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

PunchDispatcher::PunchDispatcher(PunchDispatcherDeps deps)
    : deps_(std::move(deps)),
      hash_(network_code_hash(deps_.network_code)),
      permits_(PermitPool::create(deps_.permits)) {
  // Without an injected clock, the steady clock is used.
  if (!deps_.clock) deps_.clock = [] { return base::SteadyClock::now(); };
}

std::optional<PunchPlan> PunchDispatcher::plan(const core::RuntimeSettings& settings, base::Ipv4 ip,
                                               const PunchInfoRecord& peer) {
  PunchPlan p;
  // With no punch_model rules, this node allows every kind.
  p.local = settings.punch_model ? local_punch_modes(*settings.punch_model, ip)
                                 : protocol::kAllPunchModes;
  // The peer's bits are masked to known kinds, so unknown bits it sends never enter the plan.
  p.peer = PunchModeSet(peer.punch_modes & protocol::kAllPunchModes);
  // Example: local IPv4Tcp|IPv4Udp (0b0011) and peer IPv4Udp|IPv6Tcp (0b0110) agree on 0b0010,
  // IPv4Udp alone; an empty result skips the attempt.
  p.agreed = PunchModeSet(p.local & p.peer);
  if (p.agreed == 0) return std::nullopt;
  return p;
}

std::optional<PunchPermit> PunchDispatcher::acquire_permit() { return permits_->try_acquire(); }

base::Result<std::optional<PunchPlan>> PunchDispatcher::prepare(
    base::Ipv4 ip, const PunchInfoRecord& peer, std::optional<std::chrono::milliseconds> delay) {
  // Missing settings are treated like punching switched off.
  auto settings = deps_.settings ? deps_.settings->load() : nullptr;
  if (!settings || settings->no_punch) return std::optional<PunchPlan>();
  auto p = plan(*settings, ip, peer);
  if (!p) {
    SPDLOG_LOGGER_DEBUG(punch_log(), "skip punch to {}: punch model intersection is empty", ip);
    return std::optional<PunchPlan>();
  }
  // The permit is taken before the hold check; on any later early return the optional permit is
  // destroyed, which gives it back.
  auto permit = acquire_permit();
  if (!permit) {
    SPDLOG_LOGGER_DEBUG(punch_log(), "skip punch to {}: concurrent punch limit reached", ip);
    return std::optional<PunchPlan>();
  }
  // A missing NAT context, or one that refuses to answer this peer now, skips the attempt.
  if (!deps_.nat || !deps_.nat->try_answer_punch(ip, deps_.clock())) {
    SPDLOG_LOGGER_DEBUG(punch_log(), "skip punch to {}: punched within the last 5 seconds", ip);
    return std::optional<PunchPlan>();
  }
  // The permit moves into the punch task, which owns it from here on.
  if (auto spawned = spawn_punch(ip, peer, *p, delay, std::move(*permit)); !spawned)
    return base::fail(std::move(spawned.error()));
  return p;
}

base::Result<std::optional<PunchModeSet>> PunchDispatcher::on_punch_start1(
    base::Ipv4 ip, const PunchInfoRecord& peer) {
  // A PunchStart1 is answered after answer_delay, so the reply to the peer can leave before the
  // punch starts.
  auto p = prepare(ip, peer, deps_.timings.answer_delay);
  if (!p) return base::fail(std::move(p.error()));
  if (!*p) return std::optional<PunchModeSet>();
  return std::optional<PunchModeSet>((*p)->agreed);
}

base::Result<void> PunchDispatcher::on_punch_start2(base::Ipv4 ip, const PunchInfoRecord& peer) {
  // take_punch_answer must match an earlier request of ours to this peer; otherwise the message
  // starts nothing and is not treated as an error.
  if (!deps_.nat || !deps_.nat->take_punch_answer(ip, deps_.clock())) {
    SPDLOG_LOGGER_DEBUG(punch_log(), "ignore PunchStart2 from {}: it answers no request of ours",
                        ip);
    return {};
  }
  // A PunchStart2 punches at once, with no pause; the plan is not returned to the caller.
  auto p = prepare(ip, peer, std::nullopt);
  if (!p) return base::fail(std::move(p.error()));
  return {};
}

base::Result<void> PunchDispatcher::spawn_punch(base::Ipv4 ip, const PunchInfoRecord& peer,
                                                PunchPlan plan,
                                                std::optional<std::chrono::milliseconds> delay,
                                                PunchPermit permit) {
  // A missing slot and an empty slot are treated the same: the node has no address yet.
  auto net = deps_.net ? deps_.net->get() : std::nullopt;
  if (!net) {
    permit.release();
    return base::fail(base::ErrorKind::Other, "not ip");
  }
  // What this node routes into the overlay is no candidate: a punch sent
  // there comes back through the overlay (the peer's own internal NAT
  // answers for its LAN address), and the path it opens would carry the
  // overlay inside itself.
  auto info = peer.nat_info;
  // With no route list, only the virtual network's own subnet is filtered out.
  std::shared_ptr<const core::Routes> routes = deps_.routes ? deps_.routes->load() : nullptr;
  drop_overlay_addresses(info, net,
                         routes ? std::span<const context::InputRoute>(*routes)
                                : std::span<const context::InputRoute>());
  // The body coroutine does not run yet; it starts only when spawned below.
  auto body = punch_body(deps_.engine, deps_.sealer, hash_, net->ip, ip, std::move(info), plan,
                         delay, std::move(permit));
  // Failures inside the task are logged under the "punch" label rather than returned to the
  // caller.
  base::async::spawn_logged(deps_.executor, punch_task(deps_.stop, std::move(body)), punch_log(),
                            "punch");
  return {};
}

}  // namespace qel_core::tunnel_core::p2p::transport
