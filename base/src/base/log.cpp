#include "base/log.h"

#include <mutex>

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/async/snapshot.h"

namespace base::log {
namespace {

using SinkList = std::vector<spdlog::sink_ptr>;

// The one sink every logger holds: it hands each line to the process sinks
// of the moment. `set_sinks` swaps that list here and never touches a
// logger, whose own sink vector spdlog reads unguarded while other threads
// log through it. A line being written when the list is swapped finishes on
// the sinks it started with, which its copy of the list keeps alive.
class FanOut final : public spdlog::sinks::sink {
 public:
  FanOut()
      : sinks_(std::make_shared<const SinkList>(
            SinkList{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()})) {}

  void log(const spdlog::details::log_msg& msg) override {
    auto now = sinks_.load();
    for (const auto& s : *now)
      if (s->should_log(msg.level)) s->log(msg);
  }
  void flush() override {
    auto now = sinks_.load();
    for (const auto& s : *now) s->flush();
  }
  // Each process sink keeps the pattern it was made with.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::shared_ptr<const SinkList> sinks() const { return sinks_.load(); }
  void set_sinks(SinkList s) { sinks_.store(std::make_shared<const SinkList>(std::move(s))); }

 private:
  base::async::Snapshot<SinkList> sinks_;
};

const std::shared_ptr<FanOut>& fan_out() {
  static const auto f = std::make_shared<FanOut>();
  return f;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Logger get(const std::string& target) {
  std::lock_guard lock(registry_mutex());
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, fan_out());
  logger->set_level(spdlog::get_level());
  spdlog::register_logger(logger);
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) { fan_out()->set_sinks(std::move(sinks)); }

std::vector<spdlog::sink_ptr> sinks() { return *fan_out()->sinks(); }

}  // namespace base::log
