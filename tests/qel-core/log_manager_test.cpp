/*
 * Checks the bounded per-instance log and its registry. InstanceLog keeps only the 50 newest
 * entries, oldest first, and stays within that bound while several threads write to it at once.
 * Level names map to fixed lowercase texts, and local_time_text formats a time of day in whatever
 * zone TZ selects. LogManager hands out one shared log per name and creates one only through
 * get_or_create.
 */
#include "qel_core/log_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

using qel_core::InstanceLog;
using qel_core::LogLevel;
using qel_core::LogManager;

// Capacity trace: 50 writes fill the log, and the 51st evicts "1". Writing 52..130 adds 79 more,
// so 130 messages were written and the survivors are 81..130, which is why e[i] is 81 + i.
TEST(InstanceLog, KeepsTheNewestFiftyOldestFirst) {
  InstanceLog log("a");
  for (int i = 1; i <= 50; ++i) log.info_owned(std::to_string(i));
  auto e = log.entries();
  ASSERT_EQ(e.size(), 50u);
  EXPECT_EQ(e.front().message, "1");
  EXPECT_EQ(e.back().message, "50");
  log.warn_owned("51");
  e = log.entries();
  ASSERT_EQ(e.size(), 50u);
  EXPECT_EQ(e.front().message, "2");
  EXPECT_EQ(e.back().message, "51");
  EXPECT_EQ(e.back().level, LogLevel::Warn);
  for (int i = 52; i <= 130; ++i) log.error_owned(std::to_string(i));
  e = log.entries();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(e[i].message, std::to_string(81 + i));
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  // The plain info overload keeps the UTF-8 literal byte for byte, as the equality below requires.
  log.info("启动配置: x.toml");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "启动配置: x.toml");
}

TEST(InstanceLog, LevelTexts) {
  EXPECT_EQ(qel_core::to_string(LogLevel::Info), "info");
  EXPECT_EQ(qel_core::to_string(LogLevel::Warn), "warn");
  EXPECT_EQ(qel_core::to_string(LogLevel::Error), "error");
}

// Four writers push 500 entries each, 2000 in all, while this thread reads concurrently. Clearing
// the jthread vector joins every writer, so afterwards the log must be exactly full.
TEST(InstanceLog, ConcurrentWritersNeverExceedTheCapacity) {
  InstanceLog log("a");
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) log.push(LogLevel::Info, std::to_string(t));
    });
  }
  for (int i = 0; i < 200; ++i) EXPECT_LE(log.entries().size(), 50u);
  writers.clear();
  EXPECT_EQ(log.entries().size(), 50u);
}

// Saves TZ before each case and restores or unsets it afterwards, calling tzset so later cases see
// the original zone.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void use_tz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// POSIX TZ offsets are written west-positive. "<+0130>-1:30" is 1:30 ahead (09:05 to 10:35), and
// "<-08>8" is 8 h behind (09:05 to 01:05 the same day).
TEST_F(LocalTime, TimeOfDayInTheLocalZoneZeroPadded) {
  // 2024-03-01 09:05:07 UTC
  const auto t = std::chrono::system_clock::from_time_t(1709283907);
  use_tz("UTC0");
  EXPECT_EQ(qel_core::local_time_text(t), "09:05:07");
  use_tz("<+0130>-1:30");  // 1 h 30 min east of UTC
  EXPECT_EQ(qel_core::local_time_text(t), "10:35:07");
  use_tz("<-08>8");
  EXPECT_EQ(qel_core::local_time_text(t), "01:05:07");
}

// Reading an unknown name creates nothing. Removing a name only unregisters it: holders keep a
// working log, and the next get_or_create makes a new, empty one.
TEST(LogManager, OneLogPerNameUntilRemoved) {
  LogManager m;
  EXPECT_TRUE(m.entries("never").empty());
  EXPECT_EQ(m.find("never"), nullptr);  // reading registered nothing
  auto a = m.get_or_create("net.toml");
  auto b = m.get_or_create("net.toml");
  EXPECT_EQ(a, b);
  a->info("one");
  ASSERT_EQ(m.entries("net.toml").size(), 1u);
  EXPECT_EQ(b->entries()[0].message, "one");
  m.remove("net.toml");
  a->info("still works");
  EXPECT_EQ(a->entries().size(), 2u);
  auto c = m.get_or_create("net.toml");
  EXPECT_NE(c, a);
  EXPECT_TRUE(c->entries().empty());
}

}  // namespace
