#pragma once
// The node announcement task: every two minutes or so while a server is
// online, every half minute without one, and at once when the local identity
// changes, this node tells its direct neighbours who it is and which nodes
// it reaches directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qel_core/tunnel_core/p2p/gossip.h"

namespace qel_core::core {
class SharedLocalIdentity;
class VirtualNetSlot;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p::transport {

// The pause between two announcements: the base of the case plus a random
// whole number of steps below its count, so 110 to 130 s while a server is
// online and 25 to 35 s without, both ends included.
struct AnnouncementTimings {
  std::chrono::milliseconds served{110000};
  uint32_t served_steps = 21;
  std::chrono::milliseconds serverless{25000};
  uint32_t serverless_steps = 11;
  std::chrono::milliseconds step{1000};
};

// The pause before the next announcement for the random number `r`.
std::chrono::milliseconds announcement_delay(const AnnouncementTimings& timings, bool server_online,
                                             uint64_t r);

struct AnnouncementDeps {
  std::shared_ptr<core::VirtualNetSlot> net;
  std::shared_ptr<core::SharedLocalIdentity> identity;
  GossipSender send;
  PacketSealer sealer;
  // Whether one of the instance's servers is online (absent: none is).
  std::function<bool()> any_server_online;
  // The random source of the pauses (absent: a seeded generator).
  std::function<uint64_t()> random;
  AnnouncementTimings timings;
};

// One announcement: built, sealed, recorded as seen and handed to every
// direct neighbour; how many took it (nothing without an own address or
// when it cannot be built or sealed).
std::optional<size_t> announce_once(const AnnouncementDeps& deps);

// Announces after every pause (or identity change) until cancelled.
boost::asio::awaitable<void> node_announcement_task(AnnouncementDeps deps);

}  // namespace qel_core::tunnel_core::p2p::transport
