#pragma once
// The NAT state of one instance: this node's NAT description, the callback run
// when it changes in a way that matters for punching, and the per-peer punch
// back-off (how soon the next punch toward a peer may start, and how soon one
// of its punch requests may be answered again).
//
// Any node may send punch requests, from as many addresses as it likes, so
// the back-off table is bounded: an entry whose times have all passed is
// dropped (at once when it holds no attempt, which is the same as no entry;
// after `backoff_expiry` otherwise), and a full table makes room by dropping
// the entry that mattered least (its last time the earliest), with one warning
// per episode of fullness.
//
// Every operation holds one lock for a short section that never waits; the
// change callback runs after all locks are released, so it may use the
// context itself (the installed one resets the back-off of every peer).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/ipv4.h"
#include "base/timings.h"
#include "corvane/util/addr.h"
#include "qel_core/protocol/nat_info.h"

namespace qel_core::core {

// An optional callback without arguments behind a lock. Calling it copies the
// callback out under the lock and invokes it outside.
class NatChangeHook {
 public:
  void set(std::function<void()> callback);
  void clear();
  void call() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::function<void()>> callback_;
};

struct PunchBackoff {
  base::SteadyClock::time_point next_attempt;  // no punch toward the peer before this
  base::SteadyClock::time_point not_before;    // no punch and no answer before this
  uint32_t attempts = 0;                       // since the last reset; saturates
  // A punch request of ours (PunchStart1) waits for its answer until this.
  base::SteadyClock::time_point asked_until;
};

struct NatTimings {
  // Delay after the n-th punch toward a peer (n from 1); the last one repeats.
  std::array<std::chrono::seconds, 7> punch_delays{
      std::chrono::seconds(5),   std::chrono::seconds(10),  std::chrono::seconds(30),
      std::chrono::seconds(60),  std::chrono::seconds(300), std::chrono::seconds(900),
      std::chrono::seconds(3600)};
  // Answering a peer's punch holds further answers and punches this long.
  std::chrono::seconds answer_hold{5};
  // A reset brings a far-off next attempt this close.
  std::chrono::seconds reset_cap{600};
  // How long a punch request of ours may be answered.
  std::chrono::seconds answer_window{15};
  // An entry with attempts whose times all passed this long ago is dropped:
  // the peer's next punch starts the back-off afresh.
  std::chrono::seconds backoff_expiry{3600};
  // Passed entries are looked for at most this often (and whenever the
  // table is full).
  std::chrono::seconds prune_interval{60};
  size_t backoff_limit = 4096;
};

class NatContext {
 public:
  using TimePoint = base::SteadyClock::time_point;

  explicit NatContext(std::shared_ptr<NatChangeHook> hook = std::make_shared<NatChangeHook>(),
                      NatTimings timings = {});

  const std::shared_ptr<NatChangeHook>& change_hook() const { return hook_; }

  // A copy of the description; nullopt until the first NAT test stored one.
  std::optional<protocol::NatInfo> snapshot() const;

  // Replaces the whole description; runs the change callback when a record
  // was present and `NatInfo::is_changed` says so (never for the first one).
  void set_nat_info(protocol::NatInfo info);

  // The public TCP address found by the TCP NAT test. IPv6 is ignored;
  // 0.0.0.0:0 clears the public TCP port; an address that is not globally
  // reachable changes nothing.
  void set_tcp_public_addr(const base::SocketAddr& addr);

  // The public UDP address of a STUN answer: a global address joins the public
  // addresses and its port becomes the first public UDP port.
  void set_udp_public_addr(base::Ipv4 ip, uint16_t port);

  // True when a punch toward `peer` may start now; the attempt is then counted,
  // the next one pushed back by the delay table, and the peer's answer
  // awaited for `answer_window`.
  bool try_punch(base::Ipv4 peer, TimePoint now = base::SteadyClock::now());
  // True when a punch request of ours to `peer` is waiting for its answer;
  // the request is then used up (one answer per request). An answer that
  // answers no request must start nothing: it would let any node aim a
  // punch's datagrams wherever it likes.
  bool take_punch_answer(base::Ipv4 peer, TimePoint now = base::SteadyClock::now());
  // True when a punch request of `peer` may be answered now; answers and
  // punches toward it are then held back for `answer_hold`.
  bool try_answer_punch(base::Ipv4 peer, TimePoint now = base::SteadyClock::now());
  // Read-only: whether the peer's back-off has passed (true without an entry).
  bool needs_punch(base::Ipv4 peer, TimePoint now = base::SteadyClock::now()) const;

  // Resets one peer's back-off (or every peer's, with nullopt): attempts back
  // to 0 and a next attempt beyond now + `reset_cap` brought to it.
  void reset_punch_backoff(std::optional<base::Ipv4> peer,
                           TimePoint now = base::SteadyClock::now());
  void reset_peer_punch_backoff(base::Ipv4 peer, TimePoint now = base::SteadyClock::now()) {
    reset_punch_backoff(peer, now);
  }
  // Removes the peer's entry; the next punch starts afresh.
  void forget_peer(base::Ipv4 peer);

  // The peer's entry, for diagnostics.
  std::optional<PunchBackoff> backoff(base::Ipv4 peer) const;
  size_t backoff_entries() const;
  // Replaces the peer's entry with a given state (tests reach far counts
  // with it).
  void set_backoff(base::Ipv4 peer, PunchBackoff state);

  // Instance teardown: no description, no entries.
  void clear();

 private:
  PunchBackoff& entry(base::Ipv4 peer, TimePoint now);
  void prune_locked(TimePoint now);
  void make_room_locked(TimePoint now);

  mutable std::shared_mutex info_mu_;
  std::optional<protocol::NatInfo> info_;
  std::shared_ptr<NatChangeHook> hook_;
  NatTimings timings_;
  mutable std::shared_mutex backoff_mu_;
  std::unordered_map<uint32_t, PunchBackoff> backoff_;
  TimePoint last_prune_;
  bool full_ = false;  // an episode of fullness was warned about
};

// Makes every change of the description reset the punch back-off of all peers,
// so that peers are punched again soon. Holds the context weakly.
void install_backoff_reset_on_change(const std::shared_ptr<NatContext>& ctx);

}  // namespace qel_core::core
