#include "base/log.h"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace base::log {
namespace {

std::mutex& sinks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<spdlog::sink_ptr>& current_sinks() {
  static std::vector<spdlog::sink_ptr> s{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  return s;
}

}  // namespace

Logger get(const std::string& target) {
  std::lock_guard lock(sinks_mutex());
  if (auto existing = spdlog::get(target)) return existing;
  auto& s = current_sinks();
  auto logger = std::make_shared<spdlog::logger>(target, s.begin(), s.end());
  logger->set_level(spdlog::get_level());
  spdlog::register_logger(logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  std::lock_guard lock(sinks_mutex());
  current_sinks() = sinks;
  spdlog::apply_all([&](const Logger& l) { l->sinks() = sinks; });
}

std::vector<spdlog::sink_ptr> sinks() {
  std::lock_guard lock(sinks_mutex());
  return current_sinks();
}

}  // namespace base::log
