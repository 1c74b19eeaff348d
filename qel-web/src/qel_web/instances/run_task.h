#pragma once
// The run task of one start: waits (under the network's lock) for the
// registration and the device, marks the instance running, records what runs,
// and hands the instance to its network manager. It reports exactly one
// outcome to the start; when aborted it reports none.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/oneshot.h"
#include "qel_core/context/start_config.h"
#include "qel_web/instances/guards.h"
#include "qel_web/instances/instance_registry.h"

namespace qel_web {

// None on success, else the failure's text.
using RunOutcome = std::optional<std::string>;

namespace subscription {
class StateWriter;
}

struct RunTaskInputs {
  std::string file_name;
  std::string display_name;
  qel_core::context::StartConfig config;
  uint64_t generation = 0;
  // The state file's writer of a server-managed instance (null otherwise): the
  // delivery the core runs is recorded as applied once it runs.
  std::shared_ptr<subscription::StateWriter> state_writer;
};

boost::asio::awaitable<void> run_instance_task(AppState state, RunTaskInputs inputs,
                                               StartGuard start_guard,
                                               base::async::OneshotSender<RunOutcome> outcome);

// Spawns the run task detached; the handle aborts it and tells its end.
TaskHandle spawn_run_task(const boost::asio::any_io_executor& ex, AppState state,
                          RunTaskInputs inputs, StartGuard start_guard,
                          base::async::OneshotSender<RunOutcome> outcome);

}  // namespace qel_web
