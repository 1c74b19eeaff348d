#pragma once
// The task that keeps a running instance until its core stops or one of its
// change sources closes, then removes it from the network-info map and from
// the running-configuration record ("Network manager stopped.").

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/context/core_config.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_core/core/route_list.h"
#include "qel_web/instances/guards.h"
#include "qel_web/instances/instance_network.h"

namespace qel_web {

namespace subscription {
class StateWriter;
}

struct RuntimeChange {
  qel_core::context::CoreConfig config;
  std::size_t inbound_routes = 0;  // routes.size() for a change of the running core
  qel_core::core::Routes routes;   // the inbound routes the change brings
  // The subscription delivery the configuration was made from (null for a
  // plain instance).
  std::shared_ptr<const qel_core::context::ManagedConfigUpdate> managed;
};

// Applies changes of a running instance (server-managed configuration,
// inbound routes). Both calls are made with the network's lock held.
class RuntimeChangeApplier {
 public:
  virtual ~RuntimeChangeApplier() = default;
  // Waits for the next change; fails with the text of a source that closed.
  virtual boost::asio::awaitable<base::Result<RuntimeChange>> next_change(InstanceNetwork& net) = 0;
  virtual boost::asio::awaitable<base::Result<void>> apply(InstanceNetwork& net,
                                                           RuntimeChange change) = 0;
};

// Without an applier the task waits only for the core to stop or a source to
// close. After every change the record's run slot and stop handles are made to
// reach the core that runs (a rebuild replaces it), and the subscription's
// state file (when `state_writer` is set) records the delivery the core runs,
// or the one that failed. A change that leaves the instance without a core (a
// failed rebuild) ends the task as a stop of the core does, recorded as failed
// unless a stop asked from outside (`InstanceNetwork::stopping`) cut it short.
boost::asio::awaitable<void> network_manager_task(
    AppState state, std::string file_name, RunGuard run_guard, std::shared_ptr<NetworkEntry> entry,
    std::shared_ptr<RuntimeChangeApplier> applier,
    std::shared_ptr<subscription::StateWriter> state_writer = nullptr);

}  // namespace qel_web
