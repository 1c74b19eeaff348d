#pragma once
// What the instance manager needs of one instance's network (the core's
// per-instance handle): building and starting the core, the device start
// after registration, the configuration it runs with, the wait for its end,
// and the stop. The manager sees only this interface, so its tasks are tested
// with a scripted network and the program plugs the real core in through one
// factory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/context/core_config.h"
#include "qel_core/context/device_mode.h"
#include "qel_core/log_manager.h"

namespace qel_core::core {
class ManagedConfigSource;
}

namespace qel_web {

// The virtual address a successful registration handed out.
struct Registration {
  base::Ipv4 ip;
  uint8_t prefix_len = 0;
};

// Copies of the running core's shared handles, read by the views of a running
// instance without the network's lock. Opaque here; each core adapter derives
// its own.
class RunningSnapshot {
 public:
  virtual ~RunningSnapshot() = default;
};

// The instance's task-group slot and the notification of its clearing, kept in
// the instance record so that a stop reaches the tasks outside the network's
// lock.
class GroupStopper {
 public:
  virtual ~GroupStopper() = default;
  // Shuts the task group down, waits until it holds no task and its slot is
  // emptied. Unbounded; callers put their own limit around it.
  virtual boost::asio::awaitable<void> stop_task_group() = 0;
};

// One instance's network. Every member is called with the entry's lock held
// (NetworkEntry::mu), except where noted.
class InstanceNetwork {
 public:
  virtual ~InstanceNetwork() = default;

  // The configuration to run with (for a server-managed one it waits for the
  // first pushed configuration), then the core start.
  virtual boost::asio::awaitable<base::Result<void>> start_core() = 0;
  // Waits for the registration, creates and applies the device (none in
  // device mode "no").
  virtual boost::asio::awaitable<base::Result<Registration>> start_device() = 0;
  virtual bool has_core() const = 0;
  virtual qel_core::context::DeviceMode device_mode() const = 0;
  virtual std::shared_ptr<RunningSnapshot> running_snapshot() = 0;
  virtual std::shared_ptr<GroupStopper> group_stopper() = 0;
  // The subscription delivery the running core runs (null: none, or a plain
  // configuration).
  virtual std::shared_ptr<const qel_core::context::ManagedConfigUpdate> running_update() const {
    return nullptr;
  }
  // The configuration the instance runs with (local, overlaid with managed keys).
  virtual boost::asio::awaitable<base::Result<qel_core::context::CoreConfig>> load_config() = 0;
  // Completes when the running core has stopped (never without a core), or
  // fails with the text of the change source that closed.
  virtual boost::asio::awaitable<base::Result<void>> wait_end() = 0;
  // Stops the network (the core and its tasks).
  virtual boost::asio::awaitable<void> stop() = 0;
  // True once a stop was asked from outside: `stop`, or the group stopper.
  // Shutting down a rebuilt core that failed is not one. Never waits.
  virtual bool stopping() const = 0;
  // Why the registration has not succeeded yet: the last failed attempt, or
  // empty. Reads only the core's registration watch, so the start's time-out
  // may ask while the run task holds the entry's lock.
  virtual std::string registration_problem() const { return {}; }
};

// The shared entry of the network-info map: the network behind its async lock.
struct NetworkEntry {
  explicit NetworkEntry(std::shared_ptr<InstanceNetwork> n) : net(std::move(n)) {}
  base::async::Mutex mu;
  std::shared_ptr<InstanceNetwork> net;
};

// Builds an instance's network from its converted configuration and, for a
// server-managed one, the subscription it follows (released with the
// network); nothing runs until start_core.
using NetworkFactory = std::function<std::shared_ptr<InstanceNetwork>(
    qel_core::context::CoreConfig config, std::shared_ptr<qel_core::InstanceLog> log,
    std::shared_ptr<qel_core::core::ManagedConfigSource> managed)>;

}  // namespace qel_web
