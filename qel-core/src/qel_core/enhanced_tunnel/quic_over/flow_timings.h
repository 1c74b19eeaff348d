#pragma once
// The spawn of the flows' tasks and the durations they use.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qel_core::core {
class TaskGroup;
}

namespace qel_core::enhanced_tunnel::quic_over {

// Starts one task; false when it was dropped unstarted (the group closed).
using FlowSpawn = std::function<bool(boost::asio::awaitable<void>)>;

// Spawns into `group` while it lives (the tasks hold it weakly).
FlowSpawn spawn_into(std::weak_ptr<core::TaskGroup> group);

struct FlowTimings {
  // After a failed accept or receive that did not close the stack.
  std::chrono::milliseconds error_pause{100};
  // An IP flow's stream is finished after this long without a payload.
  std::chrono::milliseconds flow_idle{120'000};
  // "not network" is logged at most this often by the stack output.
  std::chrono::milliseconds no_network_log{1'000};
  // A destination whose IP flow could not be opened (no node serves it, no
  // connection): its payloads are dropped for this long before a flow is
  // tried again.
  std::chrono::milliseconds unserved_retry{1'000};
  // Failures of one destination at most this far apart are one episode,
  // logged once.
  std::chrono::milliseconds unserved_episode{60'000};
};

}  // namespace qel_core::enhanced_tunnel::quic_over
