/*
 * Keeps every per-name record, network entry, subscription identifier and subscription manager
 * behind the one state mutex, each method holding it for a short section. A start first reserves a
 * record and gets a fresh generation. Each later write from that start passes the generation, and
 * most of them look the record up with the generation-checked find, so a newer start's record is
 * left alone. The run task fills the run slot, marks the record running and, on a rebuild, swaps
 * the snapshot and stopper; its guard ends in release_run, which may erase the record. Dropped
 * values are moved into locals declared before the lock guard, so their destructors run after the
 * mutex is released.
 */
#include "qel_web/instances/instance_registry.h"

#include "qel_core/managed_config/config_manager.h"
#include "qel_core/protocol/subscription_proof.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_web/instances/start_conflicts.h"

namespace qel_web {
namespace {

// A function-local static: the logger is looked up once, on first use, with initialization that
// C++11 makes thread-safe.
const base::log::Logger& instance_registry_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

// Every failure the registry returns uses this one kind and carries only its text.
base::Error text_error(std::string text) {
  return base::Error(base::ErrorKind::Other, std::move(text));
}

// One counter for the whole process: a record that is removed and made again
// never reuses a generation, so a late write of an earlier start of the same
// name can never pass for the current one.
std::atomic<uint64_t> g_last_generation{0};

}  // namespace

std::string_view to_string(InstanceStatus status) {
  switch (status) {
    case InstanceStatus::Stopped:
      return "stopped";
    case InstanceStatus::Starting:
      return "starting";
    case InstanceStatus::Running:
      return "running";
  }
  // Reached only for a value outside the three enumerators, such as a byte cast to the enum; it
  // reads as stopped.
  return "stopped";
}

InstanceRegistry::InstanceRegistry(std::shared_ptr<qel_core::LogManager> logs,
                                   NetworkFactory make_network, InstanceTimings timings)
    : logs_(std::move(logs)), make_network_(std::move(make_network)), timings_(timings) {}

AppState AppState::create(NetworkFactory make_network, InstanceTimings timings) {
  AppState s;
  s.logs = std::make_shared<qel_core::LogManager>();
  s.instances = std::make_shared<InstanceRegistry>(s.logs, std::move(make_network), timings);
  return s;
}

InstanceRecord* InstanceRegistry::find(const std::string& file_name) {
  auto it = records_.find(file_name);
  return it == records_.end() ? nullptr : &it->second;
}

const InstanceRecord* InstanceRegistry::find(const std::string& file_name) const {
  auto it = records_.find(file_name);
  return it == records_.end() ? nullptr : &it->second;
}

// The lookup the start's and the run's writes use. A record "a" of generation 8 is not found for
// generation 7, so a late write from the earlier start changes nothing.
InstanceRecord* InstanceRegistry::find(const std::string& file_name, uint64_t generation) {
  auto* rec = find(file_name);
  return rec && rec->generation == generation ? rec : nullptr;
}

base::Result<uint64_t> InstanceRegistry::reserve(const std::string& file_name) {
  SPDLOG_LOGGER_INFO(instance_registry_log(), "Starting QEL service: {}", file_name);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // operator[] makes a default record for a new name (stopped, generation 0, no run slot), so
    // the first start of a name passes both checks below.
    auto& rec = records_[file_name];
    if (rec.status != InstanceStatus::Stopped)
      return base::fail(text_error(fmt::format("配置 {} 正在启动或已运行", file_name)));
    // stop_starting sets a record to stopped without emptying its slot, so the status test alone
    // does not cover a filled slot.
    if (rec.run_slot) return base::fail(text_error(fmt::format("配置 {} 已在运行", file_name)));
    uint64_t last = g_last_generation.load();
    // On failure compare_exchange_weak reloads `last`, so the loop retries with the counter's
    // current value. The maximum check keeps the counter from wrapping to 0. With the counter at
    // 7, the record gets 8 and the counter holds 8.
    do {
      if (last == std::numeric_limits<uint64_t>::max())
        return base::fail(text_error("实例 generation 已耗尽"));
    } while (!g_last_generation.compare_exchange_weak(last, last + 1));
    rec.generation = last + 1;
    rec.status = InstanceStatus::Starting;
    // Called with mu_ held, in the state-then-LogManager lock order the header sets.
    logs_->get_or_create(file_name)->clear();
    // A fresh stop source, so a cancel fired at an earlier start does not reach this one, and
    // set_run_task's stop_requested test starts out false.
    rec.cancel = base::async::StopSource();
    rec.start_config.reset();
    rec.started_toml.reset();
    rec.config_name = file_name;
    generation = rec.generation;
  }
  // The first lines are written after the section, fetching the log by name again.
  auto log = logs_->get_or_create(file_name);
  log->info_owned(fmt::format("启动配置: {}", file_name));
  log->info("读取配置文件");
  return generation;
}

InstanceStatus InstanceRegistry::status(const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  return rec ? rec->status : InstanceStatus::Stopped;
}

std::shared_ptr<base::async::Mutex> InstanceRegistry::op_lock(const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  return rec ? rec->op_lock : nullptr;
}

// Not generation-checked: it hits whichever start the record holds now. The handle is moved out
// under the lock and aborted after it, so abort runs without mu_ held.
void InstanceRegistry::cancel_start(const std::string& file_name) {
  std::optional<TaskHandle> task;
  {
    std::lock_guard lock(mu_);
    auto* rec = find(file_name);
    if (!rec) return;
    rec->cancel.request_stop();
    task = std::move(rec->run_task);
    rec->run_task.reset();
  }
  if (task) task->abort();
}

std::shared_ptr<NetworkEntry> InstanceRegistry::network_info_of(
    const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto it = network_infos_.find(file_name);
  return it == network_infos_.end() ? nullptr : it->second;
}

std::shared_ptr<NetworkEntry> InstanceRegistry::take_network_info(const std::string& file_name) {
  std::shared_ptr<NetworkEntry> out;
  std::lock_guard lock(mu_);
  auto it = network_infos_.find(file_name);
  if (it == network_infos_.end()) return nullptr;
  out = std::move(it->second);
  network_infos_.erase(it);
  return out;
}

bool InstanceRegistry::take_network_info_if(const std::string& file_name,
                                            const std::shared_ptr<NetworkEntry>& entry) {
  // `out` is declared before the lock guard. When it held the last reference, the entry and its
  // network are destroyed after mu_ is released.
  std::shared_ptr<NetworkEntry> out;
  std::lock_guard lock(mu_);
  auto it = network_infos_.find(file_name);
  // Pointer identity: only that very shared entry counts.
  if (it == network_infos_.end() || it->second != entry) return false;
  out = std::move(it->second);
  network_infos_.erase(it);
  return true;
}

void InstanceRegistry::put_network_info(const std::string& file_name,
                                        std::shared_ptr<NetworkEntry> entry) {
  std::shared_ptr<NetworkEntry> old;  // released outside the lock
  std::lock_guard lock(mu_);
  auto& slot = network_infos_[file_name];
  old = std::move(slot);
  slot = std::move(entry);
}

std::shared_ptr<GroupStopper> InstanceRegistry::group_stopper_of(
    const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  return rec ? rec->group_slot : nullptr;
}

std::vector<InstanceSummary> InstanceRegistry::summaries() const {
  std::vector<InstanceSummary> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(records_.size());
    for (const auto& [name, rec] : records_) {
      InstanceSummary s{name, {}, rec.status};
      // The displayed name prefers the run slot's, then the record's, and falls back to the file
      // name when the record's is empty.
      if (rec.run_slot)
        s.config_name = rec.run_slot->config_name;
      else
        s.config_name = rec.config_name.empty() ? name : rec.config_name;
      out.push_back(std::move(s));
    }
  }
  // Sorting runs after the section, so the lock covers only the copy; std::string comparison
  // orders by bytes.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  return out;
}

std::shared_ptr<RunningSnapshot> InstanceRegistry::running_snapshot_of(
    const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  return rec && rec->run_slot ? rec->run_slot->snapshot : nullptr;
}

std::optional<InstanceView> InstanceRegistry::view_of(const std::string& file_name) const {
  std::lock_guard lock(mu_);
  const auto* rec = find(file_name);
  if (!rec) return std::nullopt;
  InstanceView v;
  v.status = rec->status;
  // stop_starting and release_start leave started_toml set, so the status test keeps a stopped
  // record from comparing.
  v.compares_file = rec->status != InstanceStatus::Stopped && rec->started_toml;
  if (v.compares_file) v.started_document = rec->started_toml;
  if (rec->run_slot) {
    v.run_config_name = rec->run_slot->config_name;
    v.run_file_name = rec->run_slot->file_name;
    v.snapshot = rec->run_slot->snapshot;
  }
  return v;
}

std::optional<std::string> InstanceRegistry::effective_config_of(
    const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  return rec ? rec->effective_config : std::nullopt;
}

bool InstanceRegistry::in_use(const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  return rec && (rec->run_slot || rec->status != InstanceStatus::Stopped);
}

base::Result<void> InstanceRegistry::remove_stopped(const std::string& file_name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(file_name);
  if (it == records_.end()) return base::fail(text_error("实例不存在"));
  // Only the status is tested; the instance log of the name is removed along with the record.
  if (it->second.status != InstanceStatus::Stopped)
    return base::fail(text_error("实例正在运行，不能移除"));
  records_.erase(it);
  logs_->remove(file_name);
  return {};
}

std::optional<base::async::StopToken> InstanceRegistry::start_cancel_token(
    const std::string& file_name, uint64_t generation) const {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  // Only a record of this generation that is still starting yields the token; once mark_running
  // has run, the start gets none.
  if (!rec || rec->generation != generation || rec->status != InstanceStatus::Starting)
    return std::nullopt;
  return rec->cancel.token();
}

void InstanceRegistry::set_config_name_if_starting(const std::string& file_name,
                                                   uint64_t generation, std::string name) {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name, generation);
  if (rec && rec->status == InstanceStatus::Starting) rec->config_name = std::move(name);
}

base::Result<void> InstanceRegistry::check_and_record_start(
    const std::string& file_name, uint64_t generation, std::string display_name,
    const qel_core::context::StartConfig& config, qel_core::context::ConfigValue document) {
  std::lock_guard lock(mu_);
  // Tests against each other record that is starting or running, using the run slot's
  // configuration before the start's and skipping a record with neither. The first conflict fails
  // the call, and nothing is recorded.
  for (const auto& [name, rec] : records_) {
    if (name == file_name || rec.status == InstanceStatus::Stopped) continue;
    const qel_core::context::StartConfig* other = nullptr;
    if (rec.run_slot)
      other = &rec.run_slot->config;
    else if (rec.start_config)
      other = &*rec.start_config;
    if (!other) continue;
    if (auto conflict = start_conflict(config, *other))
      return base::fail(text_error(std::move(*conflict)));
  }
  // Recording in the same section as the test means two starts cannot both pass against each
  // other. When the record is gone or of another generation, the call still succeeds and records
  // nothing.
  if (auto* rec = find(file_name, generation)) {
    rec->config_name = std::move(display_name);
    rec->start_config = config;
    rec->started_toml = std::make_shared<const qel_core::context::ConfigValue>(std::move(document));
  }
  return {};
}

bool InstanceRegistry::set_run_task(const std::string& file_name, uint64_t generation,
                                    TaskHandle task) {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name, generation);
  // A stop that came before the handle was stored could not abort the task;
  // the caller aborts it instead.
  if (!rec || rec->cancel.stop_requested()) return false;
  rec->run_task = std::move(task);
  return true;
}

std::optional<TaskHandle> InstanceRegistry::take_run_task(const std::string& file_name,
                                                          uint64_t generation) {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name, generation);
  if (!rec) return std::nullopt;
  // Firing the signal here makes any later set_run_task for this record return false.
  rec->cancel.request_stop();
  auto task = std::move(rec->run_task);
  rec->run_task.reset();
  return task;
}

void InstanceRegistry::stop_starting(const std::string& file_name, uint64_t generation,
                                     std::string error_line) {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name, generation);
  // The run slot and started_toml stay as they are; while the slot is filled, reserve still
  // refuses the name.
  if (!rec || rec->status != InstanceStatus::Starting) return;
  logs_->get_or_create(file_name)->error_owned(std::move(error_line));
  rec->status = InstanceStatus::Stopped;
}

void InstanceRegistry::log_start_failure(const std::string& file_name, uint64_t generation,
                                         std::string line) {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name, generation);
  if (!rec || rec->status != InstanceStatus::Starting) return;
  logs_->get_or_create(file_name)->error_owned(std::move(line));
}

void InstanceRegistry::release_start(const std::string& file_name, uint64_t generation) {
  std::optional<RunningInstance> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  auto* rec = find(file_name, generation);
  if (!rec || rec->status != InstanceStatus::Starting) return;
  // fill_run_slot may already have filled the slot before mark_running; emptying it here lets
  // reserve accept the name again.
  dropped = std::move(rec->run_slot);
  rec->run_slot.reset();
  rec->status = InstanceStatus::Stopped;
  logs_->get_or_create(file_name)->warn_owned("启动中断");
}

void InstanceRegistry::set_group_stopper(const std::string& file_name,
                                         std::shared_ptr<GroupStopper> stopper) {
  std::shared_ptr<GroupStopper> old;
  std::lock_guard lock(mu_);
  // Not generation-checked. For a missing record the new stopper is simply dropped when the call
  // returns.
  if (auto* rec = find(file_name)) {
    old = std::move(rec->group_slot);
    rec->group_slot = std::move(stopper);
  }
}

base::Result<void> InstanceRegistry::fill_run_slot(const std::string& file_name,
                                                   uint64_t generation, RunningInstance running) {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  if (!rec) return base::fail(text_error(fmt::format("Instance not found: {}", file_name)));
  // Three failures kept apart: no record, a newer generation, or a slot already filled.
  if (rec->generation != generation) return base::fail(text_error("实例已被新的 generation 替代"));
  if (rec->run_slot) return base::fail(text_error("QEL is already running"));
  rec->run_slot = std::move(running);
  return {};
}

bool InstanceRegistry::replace_running(const std::string& file_name, uint64_t generation,
                                       std::shared_ptr<RunningSnapshot> snapshot,
                                       std::shared_ptr<GroupStopper> stopper) {
  std::shared_ptr<RunningSnapshot> old_snapshot;  // released outside the lock
  std::shared_ptr<GroupStopper> old_stopper;
  std::lock_guard lock(mu_);
  auto* rec = find(file_name, generation);
  // A filled run slot stands for running here; the status itself is not read.
  if (!rec || !rec->run_slot) return false;
  if (!snapshot) {
    // The core is gone (a rebuild that failed): no view reads it any more.
    // The status stays until the run's end has written the running-
    // configuration record: whoever sees it stopped finds that done.
    old_snapshot = std::move(rec->run_slot->snapshot);
    rec->run_slot.reset();
    return true;
  }
  old_snapshot = std::exchange(rec->run_slot->snapshot, std::move(snapshot));
  // A null stopper keeps the current group slot.
  if (stopper) old_stopper = std::exchange(rec->group_slot, std::move(stopper));
  return true;
}

bool InstanceRegistry::mark_running(const std::string& file_name, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto* rec = find(file_name);
  if (rec && rec->generation == generation && rec->status == InstanceStatus::Starting) {
    rec->status = InstanceStatus::Running;
    return true;
  }
  // Logged only when the record exists but is of another generation or not starting.
  if (rec) SPDLOG_LOGGER_ERROR(instance_registry_log(), "starting_to_running QEL is not starting");
  return false;
}

void InstanceRegistry::store_effective_config(const std::string& file_name, std::string text) {
  std::lock_guard lock(mu_);
  // Not generation-checked; the text stays until the record is erased.
  if (auto* rec = find(file_name)) rec->effective_config = std::move(text);
}

void InstanceRegistry::release_run(const std::string& file_name, uint64_t generation) {
  std::optional<RunningInstance> dropped;  // released outside the lock
  std::optional<InstanceRecord> removed;
  std::lock_guard lock(mu_);
  auto it = records_.find(file_name);
  // Only the record of this generation is touched; a newer start's record is left as it is.
  if (it == records_.end() || it->second.generation != generation) return;
  auto& rec = it->second;
  dropped = std::move(rec.run_slot);
  rec.run_slot.reset();
  // A record still starting belongs to a start that has not finished: only the slot is emptied,
  // and the status is left to that start (stop_starting or the start guard).
  if (rec.status == InstanceStatus::Starting) return;
  rec.status = InstanceStatus::Stopped;
  rec.start_config.reset();
  rec.started_toml.reset();
  // The record is kept while its run task is unfinished or a network entry is still filed under
  // the name. Only when both are clear is it erased, taking its op_lock, effective configuration
  // and generation with it; the instance log stays.
  if (rec.run_task) {
    if (!rec.run_task->is_finished()) return;
    rec.run_task.reset();
  }
  if (network_infos_.contains(file_name)) return;
  // Moved out so the record's members are destroyed after mu_ is released.
  removed = std::move(rec);
  records_.erase(it);
}

void InstanceRegistry::instance_log_info(const std::string& file_name,
                                         std::string_view text) const {
  logs_->get_or_create(file_name)->info(text);
}

void InstanceRegistry::instance_log_warn(const std::string& file_name, std::string text) const {
  logs_->get_or_create(file_name)->warn_owned(std::move(text));
}

std::array<uint8_t, 32> InstanceRegistry::subscription_instance_id(const std::string& file_name) {
  std::lock_guard lock(mu_);
  // try_emplace value-initializes the array. The random bytes are drawn only for a new entry, so
  // every later start of the name gets the same 32 bytes.
  auto [it, added] = subscription_instance_ids_.try_emplace(file_name);
  if (added) it->second = qel_core::protocol::random_nonce32();
  return it->second;
}

void InstanceRegistry::set_subscription(
    const std::string& file_name, std::shared_ptr<qel_core::managed_config::ConfigManager> m) {
  std::lock_guard lock(mu_);
  // A null manager erases the name's entry, so managed_identity_of then returns two empty texts.
  if (m) {
    subscriptions_[file_name] = std::move(m);
  } else {
    subscriptions_.erase(file_name);
  }
}

std::pair<std::string, std::string> InstanceRegistry::managed_identity_of(
    const std::string& file_name) const {
  // The manager is copied under the lock and read after it, so released() and source().borrow()
  // run without mu_.
  std::shared_ptr<qel_core::managed_config::ConfigManager> m;
  {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(file_name);
    if (it != subscriptions_.end()) m = it->second;
  }
  if (!m || m->released()) return {};
  auto update = m->source().borrow();
  // No configuration delivered yet also gives two empty texts.
  if (!update) return {};
  return {update->config.network_code, update->config.device_id};
}

}  // namespace qel_web
