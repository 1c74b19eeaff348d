#pragma once
// The instance network of the program: the core's per-instance handle
// (NetworkInfo) behind the instance manager's interface.

#include "qel_core/core/core_context.h"

namespace qel_core::core {
class NetworkInfo;
class TrafficStats;
}  // namespace qel_core::core
#include "qel_web/instances/instance_network.h"

namespace qel_web {

// What the views of a running instance read: the running core's shared state.
struct CoreSnapshot final : RunningSnapshot {
  explicit CoreSnapshot(qel_core::core::CoreContext c,
                        std::shared_ptr<qel_core::core::TrafficStats> t = nullptr)
      : ctx(std::move(c)), traffic(std::move(t)) {}
  qel_core::core::CoreContext ctx;
  // The per-peer byte counters of the data path (null without one).
  std::shared_ptr<qel_core::core::TrafficStats> traffic;
};

NetworkFactory core_network_factory();

// The core's handle behind a network of core_network_factory; null for any
// other network.
qel_core::core::NetworkInfo* core_network_info(InstanceNetwork& net);

}  // namespace qel_web
