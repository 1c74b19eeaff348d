// The process sinks swapped while other threads log: every line lands once,
// on the sinks in force when it was written, and a sink taken out is never
// written after its last owner let it go.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace {

class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  size_t count() {
    std::lock_guard lock(mutex_);
    return n_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { ++n_; }
  void flush_() override {}

 private:
  size_t n_ = 0;
};

TEST(LogSinks, SwappedWhileOtherThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  constexpr int kSwaps = 500;
  const auto saved = base::log::sinks();
  auto log = base::log::get("base::log_sinks_test");
  log->set_level(spdlog::level::info);
  auto a = std::make_shared<CountingSink>();
  auto b = std::make_shared<CountingSink>();
  base::log::set_sinks({a});
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) SPDLOG_LOGGER_INFO(log, "line {}", i);
      --running;
    });
  }
  // Swapped in fresh sinks each time too, so that a dropped list frees them
  // while the threads may still be writing through it.
  for (int i = 0; i < kSwaps || running.load() > 0; ++i) {
    auto passing = std::make_shared<CountingSink>();
    base::log::set_sinks({i % 2 ? a : b, passing});
  }
  for (auto& t : threads) t.join();
  base::log::set_sinks(saved);
  EXPECT_EQ(a->count() + b->count(), size_t(kThreads) * kLines);
}

}  // namespace
