#pragma once
// The web service's account of every network instance it was asked to run,
// keyed by configuration file name. Handlers and the instance tasks reach the
// records only through the operations here; each takes the state lock for a
// few map operations and never across a wait. Lock order: the state lock,
// then the LogManager's, then an InstanceLog's.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/start_config.h"
#include "qel_core/log_manager.h"
#include "qel_core/managed_config/control_task.h"
#include "qel_web/instances/instance_network.h"
#include "qel_web/instances/task_handle.h"

namespace qel_core::managed_config {
class ConfigManager;
}

namespace qel_web {

enum class InstanceStatus : uint8_t { Stopped = 0, Starting = 1, Running = 2 };

// "stopped", "starting", "running".
std::string_view to_string(InstanceStatus status);

// Every interval the instance manager waits on.
struct InstanceTimings {
  // The start's wait for the run task's outcome.
  std::chrono::milliseconds start_outcome{30000};
  // The start's time-out road: the wait for the network's lock.
  std::chrono::milliseconds timeout_lock{10000};
  // A stop's shutdown of the instance's tasks.
  std::chrono::milliseconds stop_shutdown{10000};
  // A stop's polling of the status: interval and rounds.
  std::chrono::milliseconds stop_poll{100};
  int stop_poll_rounds = 100;
  // The subscription control connections of server-managed instances.
  qel_core::managed_config::Timings subscription;
  // Test seam: runs in the network manager after the instance became running
  // and before the manager first waits for a change (none: nothing runs).
  std::function<boost::asio::awaitable<void>(InstanceNetwork&)> before_first_change_wait;
};

// What a filled run slot holds.
struct RunningInstance {
  std::string config_name;
  std::string file_name;
  qel_core::context::StartConfig config;
  std::shared_ptr<RunningSnapshot> snapshot;
};

struct InstanceRecord {
  std::string config_name;
  std::optional<RunningInstance> run_slot;
  std::optional<qel_core::context::StartConfig> start_config;
  std::optional<std::string> effective_config;
  // Shared with the info view, which compares the file with it on the pool.
  std::shared_ptr<const qel_core::context::ConfigValue> started_toml;
  base::async::StopSource cancel;
  std::shared_ptr<base::async::Mutex> op_lock = std::make_shared<base::async::Mutex>();
  uint64_t generation = 0;
  std::optional<TaskHandle> run_task;
  std::shared_ptr<GroupStopper> group_slot;
  InstanceStatus status = InstanceStatus::Stopped;
};

// What the info view reads of one record, taken in one section of the lock.
struct InstanceView {
  InstanceStatus status = InstanceStatus::Stopped;
  // The record compares the file against the document its start kept (it is
  // not stopped and holds one): `started_document`.
  bool compares_file = false;
  std::shared_ptr<const qel_core::context::ConfigValue> started_document;
  bool config_changed = false;                 // left to the caller, who compares
  std::optional<std::string> run_config_name;  // the run slot's display name
  std::optional<std::string> run_file_name;
  std::shared_ptr<RunningSnapshot> snapshot;  // null while the run slot is empty
};

struct InstanceSummary {
  std::string file_name;
  std::string config_name;
  InstanceStatus status = InstanceStatus::Stopped;
};

class InstanceRegistry {
 public:
  InstanceRegistry(std::shared_ptr<qel_core::LogManager> logs, NetworkFactory make_network,
                   InstanceTimings timings = {});

  const InstanceTimings& timings() const { return timings_; }
  const NetworkFactory& network_factory() const { return make_network_; }
  qel_core::LogManager& logs() const { return *logs_; }

  // --- registry operations ---------------------------------------------

  // Claims the record for a new start: status starting, the next generation
  // of the process-wide counter, a new cancel signal, the log emptied and its
  // two first lines written.
  base::Result<uint64_t> reserve(const std::string& file_name);
  InstanceStatus status(const std::string& file_name) const;
  std::shared_ptr<base::async::Mutex> op_lock(const std::string& file_name) const;
  // Fires the cancel signal and aborts the run task of the current start.
  void cancel_start(const std::string& file_name);
  std::shared_ptr<NetworkEntry> network_info_of(const std::string& file_name) const;
  std::shared_ptr<NetworkEntry> take_network_info(const std::string& file_name);
  // Removes the entry only while it is still `entry` (a newer start's entry
  // stays); true when it was removed.
  bool take_network_info_if(const std::string& file_name,
                            const std::shared_ptr<NetworkEntry>& entry);
  // Replaces the entry of the name (the previous one is dropped).
  void put_network_info(const std::string& file_name, std::shared_ptr<NetworkEntry> entry);
  std::shared_ptr<GroupStopper> group_stopper_of(const std::string& file_name) const;

  // --- queries ----------------------------------------------------------

  // Sorted by file name (bytes).
  std::vector<InstanceSummary> summaries() const;
  std::shared_ptr<RunningSnapshot> running_snapshot_of(const std::string& file_name) const;
  // None without a record.
  std::optional<InstanceView> view_of(const std::string& file_name) const;
  std::optional<std::string> effective_config_of(const std::string& file_name) const;
  // True when a record exists whose run slot is filled or that is not stopped.
  bool in_use(const std::string& file_name) const;
  // Removes a stopped record and its log: "实例不存在" without a record,
  // "实例正在运行，不能移除" while starting or running.
  base::Result<void> remove_stopped(const std::string& file_name);

  // --- the start's writes (all conditioned on the generation) ------------

  // The cancel signal of a record of this generation that is starting.
  std::optional<base::async::StopToken> start_cancel_token(const std::string& file_name,
                                                           uint64_t generation) const;
  void set_config_name_if_starting(const std::string& file_name, uint64_t generation,
                                   std::string name);
  // The conflict test against every other active record and, in the same
  // section, the recording of what this start runs.
  base::Result<void> check_and_record_start(const std::string& file_name, uint64_t generation,
                                            std::string display_name,
                                            const qel_core::context::StartConfig& config,
                                            qel_core::context::ConfigValue document);
  // False when the record is gone, of another generation, or its start was
  // cancelled already.
  bool set_run_task(const std::string& file_name, uint64_t generation, TaskHandle task);
  // Fires the cancel signal and takes the run task out.
  std::optional<TaskHandle> take_run_task(const std::string& file_name, uint64_t generation);
  // A still-starting record of this generation becomes stopped with the error line.
  void stop_starting(const std::string& file_name, uint64_t generation, std::string error_line);
  // The reason a start failed, as an error line of the instance log, while
  // the record is still starting in this generation (a failure that stopped
  // it has written its own line).
  void log_start_failure(const std::string& file_name, uint64_t generation, std::string line);
  // The start guard's rule: a starting record of this generation is emptied,
  // stopped, and "启动中断" logged.
  void release_start(const std::string& file_name, uint64_t generation);

  // --- the run task's writes ----------------------------------------------

  void set_group_stopper(const std::string& file_name, std::shared_ptr<GroupStopper> stopper);
  base::Result<void> fill_run_slot(const std::string& file_name, uint64_t generation,
                                   RunningInstance running);
  // The core of a running record of this generation was replaced (a
  // rebuild): the run slot's snapshot and the stop handles now reach the new
  // one, in one section of the lock. A null snapshot means the instance has no
  // core any more: the run slot is emptied (the run's end then stops it).
  // False when the record is gone, of another generation or not running.
  bool replace_running(const std::string& file_name, uint64_t generation,
                       std::shared_ptr<RunningSnapshot> snapshot,
                       std::shared_ptr<GroupStopper> stopper);
  // Starting -> running for this generation; false otherwise (an error line
  // is logged when a record exists).
  bool mark_running(const std::string& file_name, uint64_t generation);
  void store_effective_config(const std::string& file_name, std::string text);
  // The run guard's rule.
  void release_run(const std::string& file_name, uint64_t generation);

  void instance_log_info(const std::string& file_name, std::string_view text) const;
  void instance_log_warn(const std::string& file_name, std::string text) const;

  // --- subscriptions --------------------------------------------------------

  // The identifier every start of this file name hands its subscription
  // control task: 32 random bytes made at the first start, kept for the
  // life of the process.
  std::array<uint8_t, 32> subscription_instance_id(const std::string& file_name);
  // The subscription the latest start of this name follows (none: plain).
  void set_subscription(const std::string& file_name,
                        std::shared_ptr<qel_core::managed_config::ConfigManager> manager);
  // The network code and device id of the managed configuration the running
  // instance holds now; two empty texts when there is none or it stopped.
  // Never waits (the network's lock is not taken).
  std::pair<std::string, std::string> managed_identity_of(const std::string& file_name) const;

 private:
  InstanceRecord* find(const std::string& file_name);
  const InstanceRecord* find(const std::string& file_name) const;
  InstanceRecord* find(const std::string& file_name, uint64_t generation);

  std::shared_ptr<qel_core::LogManager> logs_;
  NetworkFactory make_network_;
  InstanceTimings timings_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, InstanceRecord> records_;
  std::unordered_map<std::string, std::shared_ptr<NetworkEntry>> network_infos_;
  std::unordered_map<std::string, std::array<uint8_t, 32>> subscription_instance_ids_;
  std::unordered_map<std::string, std::shared_ptr<qel_core::managed_config::ConfigManager>>
      subscriptions_;
};

// The state every handler and instance task shares: two cheap handles.
struct AppState {
  std::shared_ptr<InstanceRegistry> instances;
  std::shared_ptr<qel_core::LogManager> logs;

  static AppState create(NetworkFactory make_network, InstanceTimings timings = {});
};

}  // namespace qel_web
