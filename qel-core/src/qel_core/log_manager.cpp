/*
 * Keeps, per instance name, a fixed ring of the newest log lines, each stamped with a time of day.
 * Each InstanceLog has its own mutex, and the registry has another. Writers format the timestamp
 * before locking, then append or overwrite the oldest slot. Readers copy the ring out oldest
 * first. No shown path holds the registry lock while taking a log's lock.
 */
#include "qel_core/log_manager.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace qel_core {

namespace {

[[maybe_unused]] const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::log_manager");
  return log;
}

// 25*3600 + 59*60 + 59 = 93599 seconds.
constexpr long kMaxOffsetSeconds = 25 * 3600 + 59 * 60 + 59;

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

std::string local_time_text(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  bool ok = ::localtime_r(&t, &tm) != nullptr;
  // tm_gmtoff, the local offset in seconds, must lie within ±93599; otherwise UTC is used instead.
  if (ok && (tm.tm_gmtoff > kMaxOffsetSeconds || tm.tm_gmtoff < -kMaxOffsetSeconds)) ok = false;
  // Returns "00:00:00" when even UTC conversion fails.
  if (!ok && ::gmtime_r(&t, &tm) == nullptr) return "00:00:00";
  // tm_sec may be 60 for a leap second.
  if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 60) {
    return "00:00:00";
  }
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_time_text() { return local_time_text(std::chrono::system_clock::now()); }

InstanceLog::InstanceLog(std::string name) : name_(std::move(name)) { ring_.reserve(kCapacity); }

std::shared_ptr<InstanceLog> InstanceLog::create(std::string name) {
  return std::make_shared<InstanceLog>(std::move(name));
}

void InstanceLog::push(LogLevel level, std::string_view text) {
  push_owned(level, std::string(text));
}

void InstanceLog::push_owned(LogLevel level, std::string text) {
  // The timestamp is formatted before locking, so the lock covers only the store.
  LogEntry e{std::move(text), local_time_text(), level};
  std::lock_guard g(mu_);
  if (ring_.size() < kCapacity) {
    ring_.push_back(std::move(e));
  } else {
    ring_[head_] = std::move(e);
    head_ = (head_ + 1) % kCapacity;
  }
}

void InstanceLog::clear() {
  std::lock_guard g(mu_);
  ring_.clear();
  head_ = 0;
}

std::vector<LogEntry> InstanceLog::entries() const {
  std::lock_guard g(mu_);
  std::vector<LogEntry> out;
  out.reserve(ring_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

std::shared_ptr<InstanceLog> LogManager::get_or_create(const std::string& name) {
  std::lock_guard g(mu_);
  // operator[] inserts an empty slot, which is filled just below.
  auto& slot = logs_[name];
  if (!slot) {
    SPDLOG_LOGGER_DEBUG(logger(), "创建实例日志: {}", name);
    slot = InstanceLog::create(name);
  }
  return slot;
}

std::shared_ptr<InstanceLog> LogManager::find(const std::string& name) const {
  std::lock_guard g(mu_);
  auto it = logs_.find(name);
  return it == logs_.end() ? nullptr : it->second;
}

std::vector<LogEntry> LogManager::entries(const std::string& name) const {
  auto log = find(name);  // the registry lock is released before the log's lock is taken
  return log ? log->entries() : std::vector<LogEntry>{};
}

void LogManager::remove(const std::string& name) {
  // Declared before the lock, so the dropped log is destroyed after the registry lock is released.
  std::shared_ptr<InstanceLog> drop;
  std::lock_guard g(mu_);
  if (auto it = logs_.find(name); it != logs_.end()) {
    drop = std::move(it->second);
    logs_.erase(it);
  }
}

}  // namespace qel_core
