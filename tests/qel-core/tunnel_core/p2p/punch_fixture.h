/*
 * Provides shared scaffolding for the punch tests: fixed own and peer virtual addresses, NAT
 * descriptions for both ends, settings whose STUN lists point at a silent loopback port, a punch
 * engine that records each call and can hold it, and a clock moved by hand. PunchSide ties these
 * together. Its constructor fills the net slot, picks a sealer, then builds OwnPunchInfo and a
 * PunchDispatcher from the same NAT context, route list, settings, engine and clock, so a change a
 * test makes through one object is seen by the others. Its destructor requests stop, releases the
 * engine and waits until no punch is suspended and the dispatcher reports four permits before
 * members are destroyed.
 */
#pragma once
// Shared pieces of the punch tests: addresses, a recording punch engine, a
// settable clock and one instance's punch side built from them.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/stop.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/tunnel_core/p2p/transport/punch.h"
#include "qel_core/tunnel_core/p2p/transport/punch_packets.h"
#include "support/eventually.h"
#include "support/io_runner.h"

namespace qel_core::tunnel_core::p2p::transport::punch_test {

inline const base::Ipv4 kOwn(10, 0, 0, 1);
inline const base::Ipv4 kPeer(10, 0, 0, 2);
inline const VirtualNetInfo kNet = VirtualNetInfo::make(kOwn, 24);
inline constexpr const char* kCode = "code";

inline base::SocketAddr sa(const char* ip, uint16_t port) {
  return base::SocketAddr(boost::asio::ip::make_address(ip), port);
}
// The defaults match the public IP in peer_info, so a key built with them points at the same host
// that peer_info describes.
inline RouteKey udp_key(const char* peer = "198.51.100.7", uint16_t port = 5000) {
  return RouteKey{ConnectProtocol::UDP, sa("0.0.0.0", 4000), sa(peer, port)};
}

// A peer's description as it would arrive in a PunchStart.
inline PunchInfoRecord peer_info(PunchModeSet modes = protocol::kAllPunchModes,
                                 uint16_t public_port = 40000) {
  // A single public address and port plus one local address; public_port lets a test vary the
  // mapped port, and modes defaults to every punch mode.
  PunchInfoRecord r;
  r.nat_info.public_ips = {base::Ipv4(198, 51, 100, 7)};
  r.nat_info.public_udp_ports = {public_port};
  r.nat_info.local_ipv4 = base::Ipv4(192, 168, 1, 20);
  r.nat_info.local_ipv4s = {base::Ipv4(192, 168, 1, 20)};
  r.nat_info.local_udp_ports = {4000};
  r.punch_modes = modes;
  return r;
}

inline protocol::NatInfo own_nat() {
  // Unlike peer_info, this description also sets local_tcp_port.
  protocol::NatInfo n;
  n.public_ips = {base::Ipv4(203, 0, 113, 5)};
  n.public_udp_ports = {41000};
  n.local_ipv4 = base::Ipv4(192, 168, 1, 10);
  n.local_ipv4s = {base::Ipv4(192, 168, 1, 10)};
  n.local_udp_ports = {4000};
  n.local_tcp_port = 4000;
  return n;
}

// Settings whose NAT tests ask a loopback port nobody answers: with no STUN
// server configured a core asks the built-in public ones.
inline core::RuntimeSettings loopback_only_settings() {
  core::RuntimeSettings s;
  // The same single entry goes into both the UDP and the TCP list; every other setting keeps its
  // default.
  const std::vector<std::string> silent{"127.0.0.1:9"};
  s.udp_stun = std::make_shared<const std::vector<std::string>>(silent);
  s.tcp_stun = std::make_shared<const std::vector<std::string>>(silent);
  return s;
}

// Each rule list is moved into a shared const vector, the form RuntimeSettings holds it in, and
// the whole snapshot is wrapped in a new handle.
inline std::shared_ptr<core::RuntimeSettingsHandle> settings_with(
    std::vector<context::TurnRule> turn = {}, std::vector<context::PunchModelRule> rules = {},
    bool no_punch = false) {
  core::RuntimeSettings s = loopback_only_settings();
  s.turn = std::make_shared<const std::vector<context::TurnRule>>(std::move(turn));
  s.punch_model = std::make_shared<const std::vector<context::PunchModelRule>>(std::move(rules));
  s.no_punch = no_punch;
  return std::make_shared<core::RuntimeSettingsHandle>(std::move(s));
}

// Copies the current snapshot, changes only no_punch and stores the whole copy back, so the turn
// and punch-model rules survive the toggle.
inline void set_no_punch(core::RuntimeSettingsHandle& h, bool on) {
  core::RuntimeSettings s = *h.load();
  s.no_punch = on;
  h.store(std::move(s));
}

// Records every punch; while `hold` is not stopped, a punch waits for it.
class RecordingEngine final : public PunchEngine {
 public:
  // The packet bytes are copied out of the transmission buffer at call time, so later reads do not
  // depend on that buffer.
  struct Call {
    std::vector<uint8_t> packet;
    protocol::NatInfo peer;
    PunchPlan plan;
  };

  // When not blocking, the hold is stopped at once, so each punch's wait returns without
  // suspending.
  explicit RecordingEngine(bool block = false) {
    if (!block) hold_.request_stop();
  }

  // The call is recorded under the mutex before it counts as running. The Running guard raises
  // running_ for as long as the coroutine waits, and lowers it when the frame ends or is
  // destroyed, so running() counts punches currently held.
  boost::asio::awaitable<void> punch_now(base::TransmissionBuffer packet, protocol::NatInfo peer,
                                         PunchPlan plan) override {
    {
      std::lock_guard lock(mu_);
      auto bytes = packet.as_slice();
      calls_.push_back(Call{{bytes.begin(), bytes.end()}, std::move(peer), plan});
    }
    struct Running {
      std::atomic<int>& n;
      explicit Running(std::atomic<int>& r) : n(r) { ++n; }
      ~Running() { --n; }
    } running(running_);
    co_await hold_.token().wait();
  }

  // Returns a copy so a test can inspect the calls without holding the lock while punches arrive
  // on other threads.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  int running() const { return running_.load(); }
  // Lets every held punch finish; PunchSide's destructor calls it so no punch is left waiting.
  void release() { hold_.request_stop(); }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<int> running_{0};
  base::async::StopSource hold_;
};

// A steady clock moved by hand.
struct ManualClock {
  // The count sits behind a shared pointer so copies of the clock and every function from fn()
  // read the same time.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'000'000);
  std::function<base::SteadyClock::time_point()> fn() const {
    return
        [ms = ms] { return base::SteadyClock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  base::SteadyClock::time_point now() const { return fn()(); }
  void advance(std::chrono::milliseconds d) { ms->fetch_add(d.count()); }
};

using support::eventually;

// One instance's punch side, wired as the peer plug-in does it.
struct PunchSide {
  // Declared first, so the runner and its two threads are destroyed after every object that uses
  // its executor.
  test_support::IoRunner io{2};
  ManualClock clock;
  std::shared_ptr<core::NatContext> nat = std::make_shared<core::NatContext>();
  std::shared_ptr<core::VirtualNetSlot> slot = core::new_shared_virtual_net_slot();
  std::shared_ptr<core::RouteList> route_list = std::make_shared<core::RouteList>();
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>();
  std::shared_ptr<PeerNatInfos> peers = std::make_shared<PeerNatInfos>();
  std::shared_ptr<core::SharedLocalIdentity> identity =
      std::make_shared<core::SharedLocalIdentity>(core::LocalIdentity{"a", "2.0.11", kCode, {}});
  std::shared_ptr<RecordingEngine> engine;
  base::async::StopSource stop;
  PacketSealer sealer;
  std::shared_ptr<OwnPunchInfo> own;
  std::shared_ptr<PunchDispatcher> dispatcher;

  // settings and engine are set in the initialiser list because own and the dispatcher are built
  // from them in the body. The sealer must be assigned before d.sealer copies it.
  explicit PunchSide(std::shared_ptr<core::RuntimeSettingsHandle> s = settings_with(),
                     bool block = false,
                     std::shared_ptr<const crypto::PacketCipher> cipher = nullptr)
      : settings(std::move(s)), engine(std::make_shared<RecordingEngine>(block)) {
    slot->set(kNet);
    // With a cipher the sealer shares that cipher's counter; without one it gets a counter of its
    // own.
    sealer = PacketSealer{cipher, cipher ? cipher->shared_counter()
                                         : std::make_shared<crypto::SequenceCounter>(0x01020304)};
    own = std::make_shared<OwnPunchInfo>(nat, slot, route_list, settings);
    PunchDispatcherDeps d;
    d.net = slot;
    d.routes = route_list;
    d.nat = nat;
    d.sealer = sealer;
    d.settings = settings;
    d.engine = engine;
    d.network_code = kCode;
    d.executor = io.io().get_executor();
    d.stop = stop.token();
    d.clock = clock.fn();
    dispatcher = std::make_shared<PunchDispatcher>(std::move(d));
  }
  // This node asked `peer` to punch (as a punch initiator does), so one
  // PunchStart2 from it is an answer.
  void ask(base::Ipv4 peer) { ASSERT_TRUE(nat->try_punch(peer, clock.now())); }

  ~PunchSide() {
    // Ends punch tasks still waiting before the runner's threads go.
    stop.request_stop();
    engine->release();
    // Waits until no recorded punch is still suspended and the dispatcher's permits are back at
    // four.
    eventually([&] { return engine->running() == 0 && dispatcher->permits_available() == 4; });
  }

  // Copies the side's shared pointers, so the handler built from these deps shares its state.
  // overlay is left unset here.
  PunchSideDeps deps() const {
    PunchSideDeps d;
    d.routes = routes;
    d.nat = nat;
    d.peers = peers;
    d.dispatcher = dispatcher;
    d.own = own;
    d.identity = identity;
    d.settings = settings;
    d.route_list = route_list;
    d.sealer = sealer;
    return d;
  }
};

inline NetPacket raw_packet(MsgType type, uint8_t ttl, base::Ipv4 src, base::Ipv4 dst,
                            std::span<const uint8_t> payload) {
  // Allocates room for exactly the payload, then sets the header fields; the copy fills the whole
  // payload area.
  NetPacket p = NetPacket::with_payload_len(payload.size(), 16);
  p.set_msg_type(type);
  p.set_ttl(ttl);
  p.set_source(src);
  p.set_destination(dst);
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  return p;
}

// Encodes the record's NAT description and modes, and addresses the packet from src to kOwn with
// TTL 2.
inline NetPacket punch_start(MsgType type, base::Ipv4 src, const PunchInfoRecord& info) {
  const auto payload = protocol::PunchInfo::encode(info.nat_info, info.punch_modes);
  return raw_packet(type, 2, src, kOwn, payload);
}

}  // namespace qel_core::tunnel_core::p2p::transport::punch_test
