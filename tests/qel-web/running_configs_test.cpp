// The running-configuration record: its bytes as written and read, and
// concurrent cycles that must not lose a name.

#include "qel_web/instances/running_configs.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/stop.h"
#include "qel-web/temp_cwd.h"
#include "support/log_capture.h"

namespace qel_web {
namespace {

namespace fs = std::filesystem;
using qel_web_test::run;
using qel_web_test::slurp;
using qel_web_test::spit;
using Names = std::vector<std::string>;

// A relative name: each test that touches disk first makes a qel_web_test::TempCwd, then reads and
// writes the record under this name.
constexpr const char* kFile = "qel_current_config.txt";

TEST(RunningConfigs, LinesAsRead) {
  struct Row {
    std::string text;
    Names names;
    Names skipped;
  };
  // The rows fix the reading rules: blank and whitespace-only lines are dropped, and names are
  // trimmed and may end in CRLF or no newline. A repeated name is kept once, in its first place.
  // Names with "..", a slash or a leading dot go to skipped in the order met. Case is kept, so
  // A.toml and a.toml are two names.
  const Row rows[] = {
      {"", {}, {}},
      {" a.toml\r\nb.toml\r\na.toml\r\n", {"a.toml", "b.toml"}, {}},
      {"\n\n  \t\na.toml", {"a.toml"}, {}},
      {"../x.toml\nsub/y.toml\n.managed\nok.toml",
       {"ok.toml"},
       {"../x.toml", "sub/y.toml", ".managed"}},
      {"A.toml\na.toml", {"A.toml", "a.toml"}, {}},
  };
  for (const auto& row : rows) {
    auto parsed = parse_running_configs(row.text);
    EXPECT_EQ(parsed.names, row.names) << row.text;
    EXPECT_EQ(parsed.skipped, row.skipped) << row.text;
  }
}

// Each skipped name is warned about, up to a bound: a record of many costs
// a few lines.
TEST(RunningConfigs, SkippedNamesAreWarnedAboutUpToABound) {
  struct Row {
    std::size_t skipped;
    std::size_t lines;  // one per name
    bool rest;          // and one for the rest
  };
  // The bound is 16 per-name warnings: 17 skipped names give 16 lines plus "Skipping 1 more
  // invalid names", and 5000 give 16 plus "Skipping 4984 more".
  const Row rows[] = {
      {0, 0, false}, {3, 3, false}, {16, 16, false}, {17, 16, true}, {5000, 16, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.skipped);
    std::string text;
    for (std::size_t i = 0; i < row.skipped; ++i) text += fmt::format("bad/{}.toml\n", i);
    test_support::LogCapture logs;
    warn_skipped(parse_running_configs(text));
    EXPECT_EQ(logs.matching("Skipping invalid name in running configs record: ").size(), row.lines);
    // Where no summary is expected, the text is still built, such as "Skipping 0 more" for the
    // first row, and it must match nothing.
    EXPECT_EQ(logs.matching(fmt::format("Skipping {} more invalid names", row.skipped - row.lines))
                  .size(),
              row.rest ? 1u : 0u);
  }
}

TEST(RunningConfigs, BytesAsWritten) {
  EXPECT_EQ(format_running_configs({"a.toml", "b.toml"}), "a.toml\nb.toml");
  // Six bytes, a newline, six bytes: the names are joined with no newline after the last.
  EXPECT_EQ(format_running_configs({"a.toml", "b.toml"}).size(), 13u);
  EXPECT_EQ(format_running_configs({}), "");
}

// Update removes the given name and add appends one that is absent; an update on a missing record
// creates it empty.
TEST(RunningConfigs, UpdateAndAddOnDisk) {
  qel_web_test::TempCwd cwd;
  run([]() -> boost::asio::awaitable<int> {
    co_await running_configs_update("office.toml");
    co_return 0;
  });
  ASSERT_TRUE(fs::exists(kFile)) << "an update of a missing record creates it, empty";
  EXPECT_EQ(slurp(kFile), "");

  spit(kFile, "a.toml\nb.toml");
  run([]() -> boost::asio::awaitable<int> {
    co_await running_configs_update("b.toml");
    co_return 0;
  });
  EXPECT_EQ(slurp(kFile), "a.toml");
  run([]() -> boost::asio::awaitable<int> {
    // a.toml is already there, so only c.toml is appended, after it.
    co_await running_configs_add("a.toml");
    co_await running_configs_add("c.toml");
    co_return 0;
  });
  EXPECT_EQ(slurp(kFile), "a.toml\nc.toml");
}

TEST(RunningConfigs, UnreadableRecordIsLeftAlone) {
  qel_web_test::TempCwd cwd;
  test_support::LogCapture logs;
  // The middle line holds bytes the reader rejects, so the whole record counts as unreadable.
  const std::string bad = "a.toml\n\xff\xfe\nb.toml";
  spit(kFile, bad);
  run([]() -> boost::asio::awaitable<int> {
    co_await running_configs_update("a.toml");
    co_await running_configs_add("c.toml");
    co_return 0;
  });
  EXPECT_EQ(slurp(kFile), bad) << "no cycle rewrites a record it could not read";
  // One "left unchanged" message for each of the two cycles.
  EXPECT_EQ(logs.matching("left unchanged").size(), 2u);

  fs::remove(kFile);
  // A directory in the record's place must survive an add as it was.
  fs::create_directory(kFile);
  run([]() -> boost::asio::awaitable<int> {
    co_await running_configs_add("c.toml");
    co_return 0;
  });
  EXPECT_TRUE(fs::is_directory(kFile));
}

boost::asio::awaitable<void> one_cycle(int i, std::shared_ptr<std::atomic<int>> left,
                                       base::async::StopSource done) {
  // Even cycles add a new name, odd ones remove one that was there before.
  if (i % 2 == 0)
    co_await running_configs_add(fmt::format("n{}.toml", i));
  else
    co_await running_configs_update(fmt::format("old{}.toml", i));
  // The atomic decrement lets only the cycle that finishes last see zero and stop done, which
  // wakes the waiting coroutine.
  if (--*left == 0) done.request_stop();
}

TEST(RunningConfigs, ConcurrentCyclesLoseNothing) {
  qel_web_test::TempCwd cwd;
  Names before;
  // The record starts with the 50 odd names old1 to old99 plus keep.toml. The odd cycles remove
  // every old name and the even ones add n0 to n98, so 51 names must remain. A lost write would
  // leave an old name behind or miss an n name.
  for (int i = 1; i < 100; i += 2) before.push_back(fmt::format("old{}.toml", i));
  before.push_back("keep.toml");
  spit(kFile, format_running_configs(before));

  test_async::run_mt([](auto ex) -> boost::asio::awaitable<void> {
    auto left = std::make_shared<std::atomic<int>>(100);
    base::async::StopSource done;
    for (int i = 0; i < 100; ++i)
      boost::asio::co_spawn(ex, one_cycle(i, left, done), boost::asio::detached);
    co_await done.token().wait();
  });

  // Cycles finish in any order, so the names are compared sorted.
  auto after = parse_running_configs(slurp(kFile)).names;
  std::sort(after.begin(), after.end());
  Names want{"keep.toml"};
  for (int i = 0; i < 100; i += 2) want.push_back(fmt::format("n{}.toml", i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(after, want);
  // Every entry in the directory must be the record itself.
  for (auto& e : fs::directory_iterator("."))
    EXPECT_EQ(e.path().filename().string(), kFile) << "no temporary file left";
}

}  // namespace
}  // namespace qel_web
