#pragma once
// Stopping an instance: its tasks are shut down through the stop handles of
// its record (or, before it has them, its network under the network's lock),
// each within a time limit, then the status is polled until it is stopped.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_web/instances/instance_registry.h"

namespace qel_web {

// Takes the network's lock, then stops it.
boost::asio::awaitable<void> lock_and_stop(std::shared_ptr<NetworkEntry> entry);

// Fails with "停止网络实例超时" when the shutdown outlasts its limit.
boost::asio::awaitable<base::Result<void>> stop_instance(AppState state, std::string file_name);

}  // namespace qel_web
