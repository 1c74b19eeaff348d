#pragma once
// The ICMP NAT: echo requests that peers send through the internal NAT are
// sent from this host on the raw ICMP socket, and the host's echo replies
// are matched to their request by (pinged host, identifier, sequence) and
// written back into the stack towards the peer that asked. One task does
// both directions and evicts unanswered requests.
//
// The echo table is bounded (NatLimits::echo_entries): a new request past
// the limit takes the place of the oldest one (counted, warned once per
// episode).

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/ipv4.h"
#include "qel_core/nat/nat_settings.h"

namespace netstack {
class IcmpEndpoint;
}

namespace qel_core::nat {

class InternalNat;

// The echo fields of an ICMP message: type 0 (reply) or 8 (request) with
// identifier and sequence; nothing for other types or a short message.
struct Echo {
  uint8_t type = 0;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
};
std::optional<Echo> parse_echo(std::span<const uint8_t> icmp);

struct EchoKey {
  base::Ipv4 destination;  // the host pinged
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  bool operator==(const EchoKey&) const = default;
};

// Outstanding echo requests; one entry per key, a later request replacing
// an earlier one. Used by one task only.
class EchoTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EchoTable(size_t limit) : limit_(limit) {}

  // Records `requester` as the peer waiting for `key`; true when the oldest
  // entry had to make room.
  bool put(const EchoKey& key, base::Ipv4 requester, Clock::time_point now);
  // The requester of `key`, whose entry leaves the table.
  std::optional<base::Ipv4> take(const EchoKey& key);
  // Removes every entry sent `age` or more before `now` (whole seconds of
  // the elapsed time compared); how many.
  size_t evict(Clock::time_point now, Clock::duration age);
  size_t size() const { return entries_.size(); }

 private:
  struct KeyHash {
    size_t operator()(const EchoKey& k) const;
  };
  struct Entry {
    base::Ipv4 requester;
    Clock::time_point sent;
    std::list<EchoKey>::iterator order;
  };
  const size_t limit_;
  std::unordered_map<EchoKey, Entry, KeyHash> entries_;
  std::list<EchoKey> order_;  // oldest first
};

// Runs until aborted; takes the NAT's raw socket.
boost::asio::awaitable<void> icmp_nat_task(netstack::IcmpEndpoint endpoint,
                                           std::shared_ptr<InternalNat> nat);

}  // namespace qel_core::nat
