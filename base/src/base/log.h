#pragma once
// Logging. Every module logs through the logger named by its module path
// ("qel_core::tunnel_core::p2p::route_table"), which is the log target shown
// in each line. Use the SPDLOG_LOGGER_* macros so that lines carry their
// source file and line:
//
//   static const auto log = base::log::get("qel_core::fec::fec_encoder");
//   SPDLOG_LOGGER_WARN(log, "max_len is 0, dest={}, group_id={}", dest, id);
//
// Loggers share the process sinks; start-up replaces them (console, rolling
// file) with `set_sinks`, which also re-targets loggers made before.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace base::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module path, created on first use. Thread-safe.
Logger get(const std::string& target);

// Replaces the sinks of every logger, present and future. Thread-safe, also
// while other threads log.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// The sinks new loggers get (a colour console sink until start-up sets others).
std::vector<spdlog::sink_ptr> sinks();

}  // namespace base::log
