#pragma once
// Per-instance log lines for the management API: every network instance keeps
// its newest 50 user-facing lines (level, text, local time of day) in memory,
// in an InstanceLog registered by instance name in the process's LogManager.
// Detailed diagnostics go to the program log only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel_core {

enum class LogLevel : uint8_t { Info = 0, Warn = 1, Error = 2 };

// "info", "warn", "error": the level's text in the logs API.
std::string_view to_string(LogLevel level);

struct LogEntry {
  std::string message;
  std::string time;  // HH:MM:SS, local time of day when the line was added
  LogLevel level = LogLevel::Info;

  bool operator==(const LogEntry&) const = default;
};

// The local time of day of `now` as HH:MM:SS (24-hour clock). Falls back to
// UTC when the local offset cannot be determined or is beyond ±25:59:59.
std::string local_time_text(std::chrono::system_clock::time_point now);
std::string local_time_text();

// The newest lines of one instance, oldest first. Shared by the registry and
// every writer; each call holds the log's own lock only for its copy or append.
class InstanceLog {
 public:
  static constexpr std::size_t kCapacity = 50;

  explicit InstanceLog(std::string name);
  static std::shared_ptr<InstanceLog> create(std::string name);

  const std::string& name() const { return name_; }

  // Adds a line; the 51st pushes out the oldest.
  void push(LogLevel level, std::string_view text);
  void push_owned(LogLevel level, std::string text);
  void info(std::string_view text) { push(LogLevel::Info, text); }
  void info_owned(std::string text) { push_owned(LogLevel::Info, std::move(text)); }
  void warn_owned(std::string text) { push_owned(LogLevel::Warn, std::move(text)); }
  void error_owned(std::string text) { push_owned(LogLevel::Error, std::move(text)); }

  void clear();
  // A copy of every line, oldest first.
  std::vector<LogEntry> entries() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<LogEntry> ring_;  // room for kCapacity reserved once
  std::size_t head_ = 0;        // oldest line once the ring is full
};

// The registry of instance logs by instance name (one per process).
class LogManager {
 public:
  // The registered log of `name`, created and registered on first use.
  std::shared_ptr<InstanceLog> get_or_create(const std::string& name);
  // The registered log of `name`, or null; registers nothing.
  std::shared_ptr<InstanceLog> find(const std::string& name) const;
  // The lines of `name`; empty (and nothing registered) when there is no log.
  std::vector<LogEntry> entries(const std::string& name) const;
  // Unregisters `name`; holders keep a working, unregistered log.
  void remove(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<InstanceLog>> logs_;
};

}  // namespace qel_core
