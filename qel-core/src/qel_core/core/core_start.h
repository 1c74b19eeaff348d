#pragma once
// The start of one network instance from its core configuration.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/error.h"
#include "qel_core/context/core_config.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/route_list.h"

namespace qel_core {
class InstanceLog;
}

namespace qel_core::core {

struct CoreHandle;
class TaskGroup;

struct Core {
  // Checks and normalises `config`, builds the shared state, opens the peer
  // endpoint and the internal NAT, and spawns the instance's tasks into
  // `group` (and its server and NAT child groups) in start order. On error
  // (or when the start is cancelled) everything it opened is closed before it
  // returns; tasks already spawned are left to the caller's shutdown of `group`.
  // The route source must keep a receiver (NetworkInfo holds one): without
  // one the route watch, the group's first task, ends at once and its end
  // closes the group before the other tasks are spawned.
  static boost::asio::awaitable<base::Result<std::unique_ptr<CoreHandle>>> start(
      context::CoreConfig config, std::shared_ptr<TaskGroup> group,
      std::shared_ptr<InstanceLog> log,
      std::shared_ptr<base::async::WatchSender<Routes>> route_source, CoreServices services);
};

}  // namespace qel_core::core
