// The configuration-file routes against a real directory: what each request
// answers and what it leaves on disk.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include "base/async/stop.h"

#include <gtest/gtest.h>

#include "qel-web/join_link.h"
#include "qel-web/temp_cwd.h"
#include "qel_web/api/config_api.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/subscription/state_file.h"
#include "qel_web/subscription/state_writer.h"
#include "support/log_capture.h"
#include "support/run_mt.h"

namespace qel_web::api {
namespace {

namespace fs = std::filesystem;
using qel_web_test::run;
using qel_web_test::slurp;
using qel_web_test::spit;

using qel_web_test::kJoinLink;
constexpr const char* kPlain = "network_code = \"home\"\nserver = [\"127.0.0.1:29872\"]\n";

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories("qel_config/.managed"); }

  std::string list() {
    return run([] { return handle_config_list(); }).to_json();
  }
  ApiResponse get(std::string name) {
    return run([&] { return handle_get_config(FileReq{name}); });
  }
  ApiResponse save(std::optional<std::string> name, std::string config) {
    return run([&] { return handle_save_config(SaveConfigReq{name, config}); });
  }
  ApiResponse del(std::string name) {
    return run([&] { return handle_delete_config(state_, FileReq{name}); });
  }
  // Every entry of the directory (temporary files would show here).
  std::set<std::string> entries() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator("qel_config")) out.insert(e.path().filename().string());
    return out;
  }

  qel_web_test::TempCwd cwd_;
  AppState state_ = AppState::create(nullptr);
};

TEST_F(ConfigFiles, ListWithoutDirectoryIsEmpty) {
  fs::remove_all("qel_config");
  EXPECT_EQ(list(), R"({"code":0,"msg":"success","data":[]})");
}

TEST_F(ConfigFiles, ListShowsRegularTomlFilesByNameWithDisplayNames) {
  spit("qel_config/b.toml", "config_name = \"Office\"\nnetwork_code = \"n\"\n");
  spit("qel_config/a.toml", "network_code = \"n\"\n");
  spit("qel_config/B.toml", "config_name = 5\n");
  spit("qel_config/office.TOML", "");
  spit("qel_config/notes.txt", "");
  spit("qel_config/.toml", "");
  spit("qel_config/.hidden.toml", "");
  spit("qel_config/bad.toml", "a = = 1\n");
  fs::create_directory("qel_config/dir.toml");
  ASSERT_EQ(mkfifo("qel_config/fifo.toml", 0600), 0);
  fs::create_symlink("a.toml", "qel_config/link.toml");

  test_support::LogCapture logs;
  EXPECT_EQ(list(), R"({"code":0,"msg":"success","data":[)"
                    R"({"file_name":"B.toml","config_name":"B.toml"},)"
                    R"({"file_name":"a.toml","config_name":"a.toml"},)"
                    R"({"file_name":"b.toml","config_name":"Office"}]})");
  auto warns = logs.matching("Failed to parse configuration file");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("qel_config/bad.toml"), std::string::npos);
  EXPECT_NE(warns[0].find("line 1, column"), std::string::npos);
  EXPECT_EQ(warns[0].find("a = = 1"), std::string::npos) << "the offending line is not logged";
}

// The page polls the list. A file it leaves out is named once, with why,
// for as long as that reason stays; one read again and then refused again,
// or refused for another reason, is named again.
TEST_F(ConfigFiles, ListNamesAFileItLeavesOutOnceForAsLongAsTheReasonStays) {
  const auto over_the_limit = [](const fs::path& p) {
    spit(p, "");
    fs::resize_file(p, files::kMaxReadBytes + 1);
  };
  spit("qel_config/a.toml", kPlain);
  over_the_limit("qel_config/big.toml");
  spit("qel_config/bad-utf8.toml", "network_code = \"\xff\"\n");
  fs::create_directory("qel_config/dir.toml");
  ASSERT_EQ(mkfifo("qel_config/fifo.toml", 0600), 0);
  fs::create_symlink("a.toml", "qel_config/link.toml");
  struct Row {
    std::string name;
    std::string why;
  };
  std::vector<Row> rows = {
      {"big.toml", fmt::format("larger than the limit of {} bytes ({} bytes)", files::kMaxReadBytes,
                               files::kMaxReadBytes + 1)},
      {"bad-utf8.toml", "stream did not contain valid UTF-8"},
      {"dir.toml", "not a regular file"},
      {"fifo.toml", "not a regular file"},
      {"link.toml", "not a regular file"},
  };
  // Permissions do not hold root back.
  if (::geteuid() != 0) {
    spit("qel_config/locked.toml", kPlain);
    fs::permissions("qel_config/locked.toml", fs::perms::none);
    rows.push_back({"locked.toml", "Permission denied (os error 13)"});
  }
  const auto lines_of = [](const test_support::LogCapture& logs, const std::string& name) {
    return logs.matching("Configuration file \"qel_config/" + name + "\" left out of the list");
  };

  test_support::LogCapture logs;
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(list(), R"({"code":0,"msg":"success","data":[)"
                      R"({"file_name":"a.toml","config_name":"a.toml"}]})");
  }
  for (const auto& row : rows) {
    auto lines = lines_of(logs, row.name);
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_TRUE(lines[0].starts_with("warning ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": " + row.why)) << lines[0];
  }

  // Fixed, then broken again; another reason; grown while still over the
  // limit, which is the same reason.
  spit("qel_config/bad-utf8.toml", kPlain);
  EXPECT_NE(list().find(R"("file_name":"bad-utf8.toml")"), std::string::npos);
  spit("qel_config/bad-utf8.toml", "\xff");
  fs::remove("qel_config/dir.toml");
  over_the_limit("qel_config/dir.toml");
  fs::resize_file("qel_config/big.toml", files::kMaxReadBytes * 2);
  list();
  list();
  EXPECT_EQ(lines_of(logs, "bad-utf8.toml").size(), 2u);
  auto dir = lines_of(logs, "dir.toml");
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_NE(dir[1].find(": larger than the limit of"), std::string::npos) << dir[1];
  EXPECT_EQ(lines_of(logs, "big.toml").size(), 1u);
  EXPECT_EQ(lines_of(logs, "fifo.toml").size(), 1u);
}

// Saves of a file rename their new content over it while the list reads the
// folder: the file is listed every time, and never named as left out. The
// list goes on until the saves have renamed often enough that dozens land
// while it opens the file (one save in sixty did, before such a file was
// read, and left it out of that list).
TEST_F(ConfigFiles, AFileSavedWhileTheListReadsItIsListedEveryTime) {
  constexpr int kSaves = 2000;
  const std::string only_a =
      R"({"code":0,"msg":"success","data":[{"file_name":"a.toml","config_name":"a.toml"}]})";
  spit("qel_config/a.toml", kPlain);
  test_support::LogCapture logs;
  std::atomic<int> saves = 0;
  std::atomic<bool> listing = true;
  int lists = 0;
  int missed = 0;
  std::vector<std::string> wrong;  // the first few
  test_async::run_mt([&](auto ex) -> boost::asio::awaitable<void> {
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; listing; ++i) {
            auto op = handle_save_config(
                SaveConfigReq{"a.toml", std::string(kPlain) + "# save " + std::to_string(i)});
            if (auto r = co_await std::move(op); r.code == 0) ++saves;
          }
        },
        boost::asio::detached);
    // The limit only ends a test whose saves fail.
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (saves < kSaves && std::chrono::steady_clock::now() < hang) {
      auto op = handle_config_list();
      ApiResponse answer = co_await std::move(op);
      auto json = answer.to_json();
      ++lists;
      if (json == only_a) continue;
      ++missed;
      if (wrong.size() < 3) wrong.push_back(std::move(json));
    }
    listing = false;
  });
  ASSERT_GE(saves, kSaves);
  EXPECT_EQ(missed, 0) << lists << " lists beside " << saves
                       << " saves; first wrong: " << wrong.front();
  EXPECT_TRUE(logs.matching("left out of the list").empty()) << logs.matching("left out")[0];
}

TEST_F(ConfigFiles, ReadAnswers) {
  spit("qel_config/a.toml", kPlain);
  spit("qel_config/bad-utf8.toml", "network_code = \"\xff\"\n");
  fs::create_directory("qel_config/dir.toml");
  ASSERT_EQ(mkfifo("qel_config/fifo.toml", 0600), 0);
  fs::create_symlink("a.toml", "qel_config/link.toml");
  spit("outside.toml", "secret");

  struct Row {
    std::string name;
    std::string msg;
  };
  const Row rows[] = {
      {"", "Invalid file name"},
      {"..", "Invalid file name"},
      {"../outside.toml", "Invalid file name"},
      {"a\\b", "Invalid file name"},
      {".managed", "Invalid file name"},
      {"a\x01.toml", "Invalid file name"},
      {std::string(251, 'x') + ".toml", "Invalid file name"},
      {"absent.toml", "Config file not found"},
      {"dir.toml", "Read file failed: not a regular file"},
      {"fifo.toml", "Read file failed: not a regular file"},
      {"link.toml", "Read file failed: not a regular file"},
      {"bad-utf8.toml", "Read file failed: stream did not contain valid UTF-8"},
  };
  for (const auto& row : rows) {
    auto r = get(row.name);
    EXPECT_EQ(r.code, -1) << row.name;
    EXPECT_EQ(r.msg, row.msg) << row.name;
  }
  EXPECT_EQ(
      get("a.toml").to_json(),
      R"({"code":0,"msg":"success","data":"network_code = \"home\"\nserver = [\"127.0.0.1:29872\"]\n"})");
}

TEST_F(ConfigFiles, SaveChecksTextThenNameAndWritesPrivately) {
  struct Row {
    std::optional<std::string> name;
    std::string config;
    std::string msg;   // "success" or the refusal (prefix when it ends in "*")
    std::string file;  // the file that must then hold `config`
  };
  const Row rows[] = {
      {"office", kPlain, "success", "office.toml"},
      {"office.toml", kPlain, "success", "office.toml"},
      {"my config", kPlain, "success", "my config.toml"},
      {"office.conf", kPlain, "Config file name must end with .toml", ""},
      {"office.TOML", kPlain, "Config file name must end with .toml", ""},
      {"office.", kPlain, "Config file name must end with .toml", ""},
      {"../office", kPlain, "Invalid file name", ""},
      {".work", kPlain, "Invalid file name", ""},
      {"a\nb", kPlain, "Invalid file name", ""},
      {std::string(256, 'y'), kPlain, "Invalid file name", ""},
      {"x", "", "Invalid TOML format: *", ""},
      {"../bad", "a = = 1", "Invalid TOML format: line 1, column*", ""},
      {"x", "network_code = \"n\"\n", "Invalid TOML format: *", ""},
      {"x", "subscription = 5\n", "subscription 必须是字符串", ""},
      {"x", "subscription = \"   \"\n", "subscription 不能为空", ""},
      {"x", "subscription = \"qel2://join/2/abc\"\n", "订阅链接 JSON 载荷无效*", ""},
      {"x", "subscription = \"qel2://join/1/abc\"\n", "不是受支持的 QEL2 订阅链接", ""},
      {"sub", "subscription = \"" + std::string(kJoinLink) + "\"\n", "success", "sub.toml"},
      // The longest name the rule accepts is written (its temporary file too).
      {std::string(250, 'y') + ".toml", kPlain, "success", std::string(250, 'y') + ".toml"},
      {"x", std::string(100000, '[') + std::string(100000, ']'), "Invalid TOML format: *", ""},
  };
  for (const auto& row : rows) {
    auto r = save(row.name, row.config);
    SCOPED_TRACE(row.name.value_or("<none>").substr(0, 40) + " / " + row.config.substr(0, 40));
    if (row.msg.ends_with("*")) {
      EXPECT_EQ(r.code, -1);
      EXPECT_TRUE(r.msg.starts_with(row.msg.substr(0, row.msg.size() - 1))) << r.msg;
    } else {
      EXPECT_EQ(r.msg, row.msg);
      EXPECT_EQ(r.code, row.msg == "success" ? 0 : -1);
    }
    if (!row.file.empty()) {
      auto path = fs::path("qel_config") / row.file;
      EXPECT_EQ(slurp(path), row.config);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(entries(), (std::set<std::string>{".managed", "office.toml", "my config.toml",
                                              "sub.toml", std::string(250, 'y') + ".toml"}))
      << "refused saves write nothing and no temporary file is left";

  auto no_ip = save("noip", "network_code = \"n\"\n");
  EXPECT_EQ(no_ip.msg, "Invalid TOML format: 未配置服务器时必须指定虚拟 IP\n");
}

// The rule holds for the name as stored: ".toml" added to a name without
// one, and, for a subscribed configuration, the name of its state file
// ("<name>.json" in .managed) within the limit too.
TEST_F(ConfigFiles, NameRuleAppliesToTheStoredNames) {
  const std::string sub = "subscription = \"" + std::string(kJoinLink) + "\"\n";
  struct Row {
    size_t stem;  // bytes before any ".toml"
    bool ext;     // the request names ".toml" itself
    bool subscribed;
    bool saved;
  };
  const Row rows[] = {
      // Plain: the stored name may reach 255 bytes.
      {250, false, false, true},
      {251, false, false, false},
      {255, false, false, false},
      {250, true, false, true},
      {251, true, false, false},
      // Subscribed: "<stored>.json" must fit as well.
      {245, false, true, true},
      {246, false, true, false},
      {250, false, true, false},
      {245, true, true, true},
      {246, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} bytes{}{}", row.stem, row.ext ? " + .toml" : "",
                             row.subscribed ? ", subscribed" : ""));
    const std::string stem(row.stem, row.subscribed ? 's' : 'p');
    const auto stored = stem + ".toml";
    auto r = save(row.ext ? stored : stem, row.subscribed ? sub : kPlain);
    EXPECT_EQ(r.msg, row.saved ? "success" : "Invalid file name");
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::path("qel_config") / stored, ec), row.saved);
    fs::remove(fs::path("qel_config") / stored, ec);
  }
  // The longest subscribed name gets its state file.
  const auto longest = std::string(245, 's') + ".toml";
  ASSERT_TRUE(run([&] {
    return subscription::write_subscription_state(longest, subscription::SubscriptionStateFile{});
  }));
  EXPECT_TRUE(fs::exists(subscription_state_path(longest)));
}

TEST_F(ConfigFiles, SaveWithoutNameCreatesDistinctMillisecondNames) {
  std::vector<ApiResponse> answers(20);
  test_async::run_mt([&](auto) -> boost::asio::awaitable<void> {
    std::vector<boost::asio::awaitable<ApiResponse>> ops;
    for (int i = 0; i < 20; ++i)
      ops.push_back(handle_save_config(
          SaveConfigReq{std::nullopt, std::string(kPlain) + "# " + std::to_string(i) + "\n"}));
    // One after another would never clash; the clash needs them in flight together.
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> left = 20;
    base::async::StopSource all_done;
    for (int i = 0; i < 20; ++i)
      boost::asio::co_spawn(
          ex,
          [](boost::asio::awaitable<ApiResponse> op, ApiResponse* out, std::atomic<int>* left,
             base::async::StopSource done) -> boost::asio::awaitable<void> {
            *out = co_await std::move(op);
            if (--*left == 0) done.request_stop();
          }(std::move(ops[i]), &answers[i], &left, all_done),
          boost::asio::detached);
    co_await all_done.token().wait();
  });
  for (auto& a : answers) EXPECT_EQ(a.to_json(), R"({"code":0,"msg":"success","data":null})");
  std::set<std::string> bodies;
  int files = 0;
  for (auto& e : fs::directory_iterator("qel_config")) {
    if (e.is_directory()) continue;
    ++files;
    auto name = e.path().filename().string();
    EXPECT_TRUE(name.ends_with(".toml")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - 5) << name;
    bodies.insert(slurp(e.path()));
  }
  EXPECT_EQ(files, 20);
  EXPECT_EQ(bodies.size(), 20u) << "no save replaced another";
}

TEST_F(ConfigFiles, SaveRemovesTheStateFileOnlyWhenTheLinkChanges) {
  const auto state = fs::path("qel_config/.managed/s.toml.json");
  spit("qel_config/s.toml", kPlain);
  spit(state, "{}");
  EXPECT_EQ(save("s.toml", kPlain).code, 0);
  EXPECT_TRUE(fs::exists(state)) << "plain to plain keeps it";

  spit("qel_config/s.toml", "subscription = \"qel2://join/2/abc\"\n");
  EXPECT_EQ(save("s.toml", kPlain).code, 0);
  EXPECT_FALSE(fs::exists(state)) << "removing the link deletes it";

  spit(state, "{}");
  spit("qel_config/s.toml", "not toml = =");
  EXPECT_EQ(save("s.toml", kPlain).code, 0);
  EXPECT_TRUE(fs::exists(state)) << "an unreadable old file counts as plain";
}

TEST_F(ConfigFiles, SaveOverSomethingThatIsNoFileIsRefused) {
  fs::create_directory("qel_config/dir.toml");
  fs::create_symlink("../outside.toml", "qel_config/link.toml");
  EXPECT_EQ(save("dir.toml", kPlain).msg, "Write config failed: not a regular file");
  EXPECT_EQ(save("link.toml", kPlain).msg, "Write config failed: not a regular file");
  EXPECT_FALSE(fs::exists("outside.toml"));
  fs::remove_all("qel_config");
  EXPECT_TRUE(save("gone.toml", kPlain).msg.starts_with("Write config failed: "));
}

TEST_F(ConfigFiles, DeleteAnswersAndLeavesWhatItMust) {
  spit("qel_config/a.toml", kPlain);
  spit("qel_config/b.toml", kPlain);
  spit("qel_config/.managed/a.toml.json", "{}");
  spit("qel_config/.managed/absent.toml.json", "{}");
  fs::create_directory("qel_config/dir.toml");

  ASSERT_TRUE(state_.instances->reserve("b.toml"));
  EXPECT_EQ(del("b.toml").msg, "此配置已被使用，不能删除");
  EXPECT_TRUE(fs::exists("qel_config/b.toml"));
  state_.instances->release_start("b.toml", 1);
  EXPECT_EQ(del("b.toml").code, 0) << "a stopped record does not block";

  EXPECT_EQ(del("a/b").msg, "Invalid file name");
  EXPECT_EQ(del("absent.toml").msg, "Config file not found");
  EXPECT_TRUE(fs::exists("qel_config/.managed/absent.toml.json"));
  EXPECT_EQ(del("dir.toml").msg, "Delete failed: not a regular file");

  state_.logs->get_or_create("a.toml")->info("x");
  EXPECT_EQ(del("a.toml").to_json(), R"({"code":0,"msg":"success","data":null})");
  EXPECT_FALSE(fs::exists("qel_config/a.toml"));
  EXPECT_FALSE(fs::exists("qel_config/.managed/a.toml.json"));
  EXPECT_EQ(state_.logs->find("a.toml"), nullptr);
}

boost::asio::awaitable<void> save_into(SaveConfigReq req, std::optional<ApiResponse>* out) {
  auto op = handle_save_config(std::move(req));
  out->emplace(co_await std::move(op));
}

// The saved text is checked on the blocking pool: the executor thread that
// runs the save goes on with other work meanwhile, and what the check finds
// is logged once it is back there. One thread: what comes after the save's
// first step in its queue runs before the check's result, however quick.
// Unknown keys are named up to a bound, the rest counted.
TEST_F(ConfigFiles, TheSavedTextIsCheckedOffTheExecutor) {
  test_support::LogCapture logs;
  std::string text = kPlain;
  for (int i = 0; i < 2000; ++i) text += fmt::format("unknown{} = [[1]]\n", i);
  std::optional<ApiResponse> answer;
  test_async::run_mt(
      [&](auto ex) -> boost::asio::awaitable<void> {
        boost::asio::co_spawn(ex, save_into(SaveConfigReq{"a.toml", text}, &answer),
                              boost::asio::detached);
        co_await test_async::yield();
        EXPECT_FALSE(answer);
        EXPECT_TRUE(logs.matching("unknown key").empty()) << "checked on the executor";
      },
      /*threads=*/1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 0) << answer->msg;
  EXPECT_EQ(logs.matching("unknown key 'unknown").size(),
            qel_core::context::kMaxUnknownKeyWarnings);
  EXPECT_EQ(logs.matching("1984 more unknown keys ignored").size(), 1u);
}

// A change that takes the file off its join link (a save with another link
// or none, a delete) removes the link's record, and the writers of that link
// never bring it back: an instance that still runs it, or one whose last
// change was still queued. A writer of the link the file was saved with
// writes on.
TEST_F(ConfigFiles, AChangeOffTheLinkLeavesNoRecordItsWritersCouldBringBack) {
  const auto record = fs::path("qel_config/.managed/a.toml.json");
  const std::string old_link(kJoinLink);
  // Another text of a link: compared byte for byte, the link changed.
  const std::string new_link = old_link + " ";
  const auto following = [](std::optional<std::string> link) {
    qel_core::context::StartConfig c;
    c.subscription = std::move(link);
    return c;
  };
  struct Row {
    const char* name;
    std::optional<std::string> saved_link;  // none: a plain file
    bool deleted;
  };
  const Row rows[] = {{"saved with another link", new_link, false},
                      {"saved without a link", std::nullopt, false},
                      {"deleted", std::nullopt, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    spit("qel_config/a.toml", "subscription = \"" + old_link + "\"\n");
    fs::remove(record);
    // One thread: a write asked for before a hold has taken its turn once
    // the asking task yields.
    test_async::run_mt(
        [&](auto ex) -> boost::asio::awaitable<void> {
          const auto drained = []() -> boost::asio::awaitable<void> {
            for (int round = 0; round < 8; ++round) co_await test_async::yield();
            auto after = co_await subscription::StateWriter::hold("a.toml");
          };
          auto running = subscription::StateWriter::create(ex, "a.toml", following(old_link));
          running->ack_observer()({1, "mtu = 1300\n", nullptr});
          co_await drained();
          EXPECT_TRUE(fs::exists(record));
          running->ack_observer()({2, "mtu = 1280\n", nullptr});  // queued as the change comes
          if (row.deleted) {
            auto op = handle_delete_config(state_, FileReq{"a.toml"});  // not a co_await temporary
            auto answer = co_await std::move(op);
            EXPECT_EQ(answer.code, 0) << answer.msg;
          } else {
            std::string text = kPlain;
            if (row.saved_link) text = "subscription = \"" + *row.saved_link + "\"\n";
            auto op = handle_save_config(SaveConfigReq{"a.toml", text});
            auto answer = co_await std::move(op);
            EXPECT_EQ(answer.code, 0) << answer.msg;
          }
          running->ack_observer()({3, "mtu = 1280\n", nullptr});
          running->failed(3, "x");
          co_await drained();
          EXPECT_FALSE(fs::exists(record));
          if (row.saved_link) {
            auto next = subscription::StateWriter::create(ex, "a.toml", following(new_link));
            next->ack_observer()({4, "mtu = 1280\n", nullptr});
            co_await drained();
            auto s = co_await subscription::read_subscription_state("a.toml");
            EXPECT_EQ(s.acknowledged_revision, 4u);
          }
        },
        /*threads=*/1);
  }
}

}  // namespace
}  // namespace qel_web::api
