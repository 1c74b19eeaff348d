#pragma once
// One start of one network instance, after its reservation: read and check
// the configuration, test it against the other instances, start the core,
// hand over to the run task and wait for its outcome.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel_web/instances/instance_registry.h"

namespace qel_web {

// Why a start failed: the outermost text (for answers and instance logs) and
// the text with its causes joined by ": " (for process log lines).
struct StartFailure {
  std::string text;
  std::string full;
};
using StartResult = std::expected<void, StartFailure>;

boost::asio::awaitable<StartResult> start_instance(AppState state, std::string file_name,
                                                   std::filesystem::path path, uint64_t generation);

// The task a start request spawns: start_instance, failures logged as
// "启动 QEL 实例 {} 失败: {}".
boost::asio::awaitable<void> start_instance_task(AppState state, std::string file_name,
                                                 std::filesystem::path path, uint64_t generation);

// Spawns a detached task on `ex` with the one logged spawn.
void spawn_start(const boost::asio::any_io_executor& ex, AppState state, std::string file_name,
                 std::filesystem::path path, uint64_t generation);

}  // namespace qel_web
