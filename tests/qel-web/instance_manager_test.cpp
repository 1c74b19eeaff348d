// The instance manager on a scripted network: reservations, the start, run
// and manager tasks with their guards, stop, restart, removal, conflicts and
// auto start, as seen through the route handlers, the instance logs, the
// process log and the running-configuration record.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "base/async/spawn.h"
#include "qel-web/fake_network.h"
#include "qel-web/join_link.h"
#include "qel-web/temp_cwd.h"
#include "qel_web/api/config_api.h"
#include "qel_web/api/instance_api.h"
#include "qel_web/instances/auto_start.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/instances/network_manager.h"
#include "qel_web/instances/start_conflicts.h"
#include "qel_web/instances/start_task.h"
#include "qel_web/subscription/state_file.h"
#include "qel_web/subscription/state_writer.h"

#include "base/async/stop.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

namespace qel_web {
namespace {

namespace fs = std::filesystem;
using qel_core::context::StartConfig;
using qel_web_test::slurp;
using qel_web_test::spit;

// A minimal config: a network code, one loopback server and device_mode "no". The tests that write
// it under two names rely on the copies conflicting, since they share server and network and
// neither has a device_id.
constexpr const char* kA =
    "network_code = \"net\"\nserver = [\"127.0.0.1:29872\"]\ndevice_mode = \"no\"\n";

// Returns only the message texts of the instance log of name, in order, without their levels.
std::vector<std::string> messages(const AppState& s, const std::string& name) {
  std::vector<std::string> out;
  for (auto& e : s.logs->entries(name)) out.push_back(e.message);
  return out;
}

// Each test gets a fresh AppState built on the fake network factory, a qel_config directory
// relative to the current directory, and a captured process log.
class InstanceManager : public ::testing::Test {
 protected:
  InstanceManager() {
    fs::create_directories("qel_config");
    InstanceTimings t;
    // A short stop poll keeps each stop quick; the other timings keep their defaults.
    t.stop_poll = std::chrono::milliseconds(10);
    state_ = AppState::create(fake_.factory(), t);
  }
  // Stopping the io runner first ends the tasks still holding state_. Members are then destroyed
  // in reverse order: io_ first, then state_, fake_, logs_ and cwd_.
  ~InstanceManager() override { io_.io().stop(); }

  // Replaces the whole AppState, so tests call it before any start; records made earlier stay with
  // the old state.
  void use_timings(InstanceTimings t) { state_ = AppState::create(fake_.factory(), t); }

  // Runs f through io_ and hands its result back to the test thread, so a route handler finishes
  // before the test goes on.
  template <class F>
  auto call(F f) {
    return io_.run([&] { return f(); });
  }
  // The start route answers once the request is accepted, not when the instance runs, so tests
  // then wait for Running with eventually.
  ApiResponse start(std::string name) {
    return call([&] { return api::handle_start(state_, FileReq{name}); });
  }
  ApiResponse stop(std::string name) {
    return call([&] { return api::handle_stop(state_, FileReq{name}); });
  }
  ApiResponse restart(std::string name) {
    return call([&] { return api::handle_restart(state_, FileReq{name}); });
  }
  InstanceStatus status(const std::string& name) { return state_.instances->status(name); }

  // Waits for a condition the tasks bring about; the bound only ends a hung test.
  template <class P>
  bool eventually(P pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  // Polls the captured process log for any line containing needle.
  bool logged(const std::string& needle) {
    return eventually([&] { return !logs_.matching(needle).empty(); });
  }
  // A running record of `name` on a started fake network, handed to a
  // network manager task with `applier`.
  void manage_running(const std::string& name, std::shared_ptr<RuntimeChangeApplier> applier,
                      std::shared_ptr<subscription::StateWriter> state_writer = nullptr) {
    // Builds what a successful start leaves, without the start task. It reserves a generation,
    // starts a fake network's core, fills the run slot, marks it running with that generation,
    // publishes the network entry, then spawns the manager task with a guard of the same
    // generation.
    auto& reg = *state_.instances;
    auto gen = reg.reserve(name);
    // ASSERT_* only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(gen);
    auto net = fake_.factory()(qel_core::context::CoreConfig{}, nullptr, nullptr);
    io_.run([&]() -> boost::asio::awaitable<int> {
      co_await net->start_core();
      co_return 0;
    });
    // fill_run_slot and mark_running accept only the generation reserve handed out.
    ASSERT_TRUE(reg.fill_run_slot(name, *gen, RunningInstance{"a", name, {}, nullptr}));
    ASSERT_TRUE(reg.mark_running(name, *gen));
    auto entry = std::make_shared<NetworkEntry>(net);
    reg.put_network_info(name, entry);
    // Detached: tests see the manager's result only through status, logs and the record file.
    base::async::spawn_logged(
        io_.io().get_executor(),
        network_manager_task(state_, name, RunGuard(state_.instances, name, *gen), entry,
                             std::move(applier), std::move(state_writer)),
        base::log::get("test"), "manager");
  }

  // The subscription state file of `name` as it reads now.
  subscription::SubscriptionStateFile state_file(const std::string& name) {
    // Read on io_, where the state writer's writes also land.
    return io_.run([&] { return subscription::read_subscription_state(name); });
  }
  std::shared_ptr<subscription::StateWriter> state_writer(const std::string& name) {
    return subscription::StateWriter::create(io_.io().get_executor(), name, StartConfig{});
  }

  qel_web_test::TempCwd cwd_;
  test_support::LogCapture logs_;
  qel_web_test::FakeFactory fake_;
  AppState state_;
  test_support::IoRunner io_{3};
};

// A reservation's generation, Starting status, row and first instance-log lines; a refused second
// reservation; a release and a fresh reservation; and how each query answers for a name with no
// record.
TEST_F(InstanceManager, ReservationRows) {
  auto& reg = *state_.instances;
  auto g = reg.reserve("office.toml");
  ASSERT_TRUE(g);
  EXPECT_GT(*g, 0u);
  EXPECT_EQ(reg.status("office.toml"), InstanceStatus::Starting);
  EXPECT_EQ(reg.summaries().at(0).config_name, "office.toml");
  EXPECT_EQ(messages(state_, "office.toml"),
            (std::vector<std::string>{"启动配置: office.toml", "读取配置文件"}));

  auto again = reg.reserve("office.toml");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "配置 office.toml 正在启动或已运行");
  // Both reservation attempts log the service line, the refused one included.
  EXPECT_EQ(logs_.matching("Starting QEL service: office.toml").size(), 2u);

  reg.instance_log_info("office.toml", "old line");
  // Releasing with the matching generation ends the start, and the instance log gains the
  // interrupt line.
  reg.release_start("office.toml", *g);
  EXPECT_EQ(messages(state_, "office.toml").back(), "启动中断");
  auto third = reg.reserve("office.toml");
  ASSERT_TRUE(third);
  // The new reservation has a larger generation and a fresh instance log; the "old line" is gone.
  EXPECT_GT(*third, *g);
  EXPECT_EQ(messages(state_, "office.toml"),
            (std::vector<std::string>{"启动配置: office.toml", "读取配置文件"}));

  EXPECT_EQ(reg.status("never.toml"), InstanceStatus::Stopped);
  EXPECT_EQ(reg.op_lock("never.toml"), nullptr);
  EXPECT_EQ(reg.network_info_of("never.toml"), nullptr);
  EXPECT_EQ(reg.take_network_info("never.toml"), nullptr);
  // For an unknown name cancel_start does nothing and remove_stopped reports false.
  reg.cancel_start("never.toml");
  EXPECT_FALSE(reg.remove_stopped("never.toml"));
}

StartConfig conf(std::string toml) {
  auto c = StartConfig::from_toml_str(toml);
  // A parse failure is recorded as a non-fatal failure and a default StartConfig is used, so the
  // row loop goes on.
  EXPECT_TRUE(c) << c.error().full();
  return c ? *c : StartConfig{};
}

TEST(StartConflicts, Rules) {
  const char* kNoDevice =
      "启动冲突：与同服务器同组网的实例都未指定 device_id，缺省会使用相同的本机标识";
  const char* kListen = "启动冲突：P2P 隧道监听地址与其他运行中的实例冲突";
  struct Row {
    std::string own, other, want;
  };
  const Row rows[] = {
      {"network_code='n'\nip='10.0.0.2'", "network_code='n'\nip='10.0.0.3'", kNoDevice},
      {"network_code='n'\nip='10.0.0.2'", "network_code='m'\nip='10.0.0.3'", ""},
      {"network_code='n'\nserver=['s:1']", "network_code='n'\nip='10.0.0.3'", ""},
      {"network_code='n'\nserver=['s:1','t:1']", "network_code='n'\nserver=['t:1']", kNoDevice},
      {"network_code='n'\nserver=['s:1']\ndevice_id='d'",
       "network_code='n'\nserver=['s:1']\ndevice_id='d'",
       "启动冲突：device_id \"d\" 已被同服务器同组网的运行中实例使用"},
      {"network_code='n'\nserver=['s:1']\ndevice_id='d'",
       "network_code='n'\nserver=['s:1']\ndevice_id='e'", ""},
      {"network_code='n'\nserver=['s:1']\ndevice_id='d'", "network_code='n'\nserver=['s:1']", ""},
      {"network_code='a'\nip='10.0.0.2'\ntunnel_port=0",
       "network_code='b'\nip='10.0.0.2'\ntunnel_port=0", ""},
      {"network_code='a'\nip='10.0.0.2'\ntunnel_addr=['10.0.0.1:4000']",
       "network_code='b'\nip='10.0.0.2'\ntunnel_addr=['10.0.0.2:4000']", kListen},
      {"network_code='a'\nip='10.0.0.2'\ntunnel_addr=['10.0.0.1:4000']",
       "network_code='b'\nip='10.0.0.2'\ntunnel_port=4001", ""},
      {"network_code='a'\nip='10.0.0.2'\ntunnel_addr=['0.0.0.0:4000']",
       "network_code='b'\nip='10.0.0.2'\ntunnel_addr=['10.0.0.2:4000']", kListen},
      {"network_code='a'\nip='10.0.0.2'\ntunnel_port=4000",
       "network_code='b'\nip='10.0.0.2'\ntunnel_port=4000", kListen},
  };
  for (const auto& row : rows) {
    auto got = start_conflict(conf(row.own), conf(row.other));
    // An empty want stands for no conflict, matched through value_or(""). Both TOML texts are
    // streamed so a failing row names itself.
    EXPECT_EQ(got.value_or(""), row.want) << row.own << " / " << row.other;
  }
}

TEST(StartConflicts, TunnelListenSet) {
  auto texts = [](const std::string& toml) {
    std::vector<std::string> out;
    for (auto& a : tunnel_listen_set(conf("network_code='n'\n" + toml)))
      out.push_back(base::to_string(a));
    return out;
  };
  using V = std::vector<std::string>;
  // No setting or port 0 listens nowhere, and a bare port gives both wildcards. A single IPv4
  // address adds [::] at the same port, while given addresses of both families are kept as they
  // are. An address with port 0 yields nothing even with tunnel_port set.
  EXPECT_EQ(texts(""), V{});
  EXPECT_EQ(texts("tunnel_port=0"), V{});
  EXPECT_EQ(texts("tunnel_port=4000"), (V{"0.0.0.0:4000", "[::]:4000"}));
  EXPECT_EQ(texts("tunnel_addr=['10.0.0.1:4000']"), (V{"10.0.0.1:4000", "[::]:4000"}));
  EXPECT_EQ(texts("tunnel_addr=['[::1]:5000','10.0.0.1:5000']"),
            (V{"[::1]:5000", "10.0.0.1:5000"}));
  EXPECT_EQ(texts("tunnel_addr=['10.0.0.1:0']\ntunnel_port=7"), V{});
}

TEST_F(InstanceManager, StartRunStop) {
  spit("qel_config/a.toml", kA);
  // A name with a path separator and a name with no file are both refused by the route, before any
  // record exists.
  EXPECT_EQ(start("a/b.toml").msg, "Invalid file name");
  EXPECT_EQ(start("none.toml").msg, "Config file not found");
  EXPECT_TRUE(state_.instances->summaries().empty()) << "neither creates a record";

  EXPECT_EQ(start("a.toml").to_json(), R"({"code":0,"msg":"success","data":null})");
  // The route's success only means the start was accepted; Running comes later from the start
  // task.
  ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Running; }));
  EXPECT_EQ(messages(state_, "a.toml"),
            (std::vector<std::string>{"启动配置: a.toml", "读取配置文件", "解析配置文件内容",
                                      "注册成功 10.26.0.2/24", "device_mode=no，不创建虚拟网卡"}));
  // The running-configuration record names the instance once it runs.
  ASSERT_TRUE(eventually([&] { return slurp("qel_current_config.txt") == "a.toml"; }));
  auto cfg = api::handle_instance_config(state_, FileReq{"a.toml"});
  ASSERT_EQ(cfg.code, 0);
  EXPECT_TRUE(cfg.data.get<std::string>().starts_with(
      "# 当前生效配置（本地配置与服务端下发合并后的结果）\n"));
  EXPECT_EQ(
      api::handle_instances(state_).to_json(),
      R"({"code":0,"msg":"success","data":[{"file_name":"a.toml","config_name":"a.toml","status":"running"}]})");
  // While running: a second start, deleting the config file and removing the instance are all
  // refused.
  EXPECT_EQ(start("a.toml").msg, "配置 a.toml 正在启动或已运行");
  EXPECT_EQ(call([&] { return api::handle_delete_config(state_, FileReq{"a.toml"}); }).msg,
            "此配置已被使用，不能删除");
  EXPECT_EQ(api::handle_remove_instance(state_, FileReq{"a.toml"}).msg, "实例正在运行，不能移除");

  // The stop route returns after the stop has finished: status, record file and network entry are
  // settled on return.
  EXPECT_EQ(stop("a.toml").to_json(), R"({"code":0,"msg":"success","data":null})");
  EXPECT_EQ(status("a.toml"), InstanceStatus::Stopped);
  // The record file still exists but is empty. Compare RegistrationThatNeverComesTimesOut, where
  // it is never created.
  EXPECT_EQ(slurp("qel_current_config.txt"), "");
  EXPECT_TRUE(logged("Network manager stopped."));
  EXPECT_EQ(fake_.networks().size(), 1u);
  EXPECT_TRUE(fake_.networks()[0]->stopped());
  EXPECT_EQ(state_.instances->network_info_of("a.toml"), nullptr);
  // Stopping a stopped or unknown name answers with the same message.
  EXPECT_EQ(stop("a.toml").msg, "Qel stopped");
  EXPECT_EQ(stop("never.toml").msg, "Qel stopped");
  EXPECT_EQ(api::handle_remove_instance(state_, FileReq{"a.toml"}).msg, "实例不存在")
      << "the run guard removed the record";
}

TEST_F(InstanceManager, RestartRunsAgainWithANewGeneration) {
  spit("qel_config/a.toml", kA);
  EXPECT_EQ(restart("a.toml").code, 0) << "a stopped instance restarts like a start";
  ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Running; }));
  EXPECT_EQ(restart("a.toml").code, 0);
  ASSERT_TRUE(eventually(
      [&] { return status("a.toml") == InstanceStatus::Running && fake_.networks().size() == 2; }));
  EXPECT_TRUE(fake_.networks()[0]->stopped());
  EXPECT_FALSE(fake_.networks()[1]->stopped());
  EXPECT_EQ(restart("../a.toml").msg, "Invalid file name");
  EXPECT_EQ(restart("b.toml").msg, "Config file not found");
  EXPECT_EQ(stop("a.toml").code, 0);
}

TEST_F(InstanceManager, StopThatHangsFailsAndKeepsTheRunningRecord) {
  InstanceTimings t;
  t.stop_poll = std::chrono::milliseconds(10);
  // stop_shutdown bounds how long a stop waits for the network to shut down; 50 ms makes the hang
  // fail fast.
  t.stop_shutdown = std::chrono::milliseconds(50);
  use_timings(t);
  spit("qel_config/a.toml", kA);
  ASSERT_EQ(start("a.toml").code, 0);
  ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Running; }));
  ASSERT_TRUE(eventually([&] { return slurp("qel_current_config.txt") == "a.toml"; }));

  fake_.script->stop_hangs = true;
  EXPECT_EQ(stop("a.toml").msg, "停止网络实例超时");
  EXPECT_EQ(slurp("qel_current_config.txt"), "a.toml") << "a failed stop keeps the name";
  // Restart fails at its stop step and starts nothing.
  EXPECT_EQ(restart("a.toml").msg, "停止旧网络实例失败: 停止网络实例超时");
  EXPECT_EQ(slurp("qel_current_config.txt"), "a.toml");
  EXPECT_EQ(fake_.networks().size(), 1u) << "a failed restart starts nothing";
  // hangs() counts the two stop attempts that hung: the stop and the restart's stop.
  EXPECT_EQ(fake_.networks()[0]->hangs(), 2);
  EXPECT_FALSE(fake_.networks()[0]->stopped());

  fake_.script->stop_hangs = false;
  // Once stops no longer hang, the same record stops normally.
  EXPECT_EQ(stop("a.toml").code, 0);
  EXPECT_EQ(status("a.toml"), InstanceStatus::Stopped);
  EXPECT_EQ(slurp("qel_current_config.txt"), "");
}

TEST_F(InstanceManager, ConflictRefusedBeforeTheCoreStarts) {
  spit("qel_config/a.toml", kA);
  spit("qel_config/b.toml", kA);
  ASSERT_EQ(start("a.toml").code, 0);
  ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Running; }));
  // The route accepts b; the conflict with the running a is found later by the start task, so the
  // failure shows only in the logs.
  ASSERT_EQ(start("b.toml").code, 0);
  EXPECT_TRUE(
      logged("启动 QEL 实例 b.toml 失败: 启动冲突：与同服务器同组网的实例都未指定 "
             "device_id，缺省会使用相同的本机标识"));
  EXPECT_TRUE(eventually([&] { return status("b.toml") == InstanceStatus::Stopped; }));
  EXPECT_EQ(fake_.networks().size(), 1u) << "no network was made for the refused start";
  EXPECT_EQ(messages(state_, "b.toml").back(), "启动中断");
  EXPECT_EQ(status("a.toml"), InstanceStatus::Running);
  // Removing the stopped record also drops its instance log; a second removal finds nothing.
  EXPECT_EQ(api::handle_remove_instance(state_, FileReq{"b.toml"}).code, 0);
  EXPECT_EQ(api::handle_remove_instance(state_, FileReq{"b.toml"}).msg, "实例不存在");
  EXPECT_EQ(state_.logs->find("b.toml"), nullptr);
  EXPECT_EQ(stop("a.toml").code, 0);
}

TEST_F(InstanceManager, StartFailuresEndStopped) {
  const fs::path bad = "qel_config/bad.toml";
  // Builds a setup step that writes toml to bad; bad is captured by reference and toml by copy.
  const auto text = [&](std::string toml) { return [&bad, toml] { spit(bad, toml); }; };
  struct Row {
    std::function<void()> make;  // what is at qel_config/bad.toml
    std::string line;            // the process log line's text after the name
  };
  const Row rows[] = {
      {text("a = = 1"), "本地配置 TOML 无效: line 1, column"},
      {text("server = ['x:1']"), "missing field `network_code`"},
      {text("network_code = 'n'"), "未配置服务器时必须指定虚拟 IP"},
      {text("network_code = 'n'\nsubscription = 5\nip='10.0.0.2'"),
       "line 2, column 16: invalid type"},
      {text("network_code = 'n'\nsubscription = 'qel2://join/2/x'\nip='10.0.0.2'"),
       "订阅链接 Base64URL 载荷无效"},
      // A file that is there but cannot be read is not called missing.
      {text("network_code = 'n'\nip = '10.0.0.2'\n\xff"),
       "Config file refused: qel_config/bad.toml: stream did not contain valid UTF-8"},
      {[&] {
         // resize_file pads the valid file past the read limit, so the size alone is refused.
         spit(bad, "network_code = 'n'\nip = '10.0.0.2'\n");
         fs::resize_file(bad, files::kMaxReadBytes + 1);
       },
       fmt::format("Config file refused: qel_config/bad.toml: larger than the limit of {} bytes "
                   "({} bytes)",
                   files::kMaxReadBytes, files::kMaxReadBytes + 1)},
      {[&] { fs::create_directory(bad); },
       "Config file refused: qel_config/bad.toml: not a regular file"},
      {[&] { ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0); },
       "Config file refused: qel_config/bad.toml: not a regular file"},
  };
  // Each row starts from nothing at bad. The route accepts the start because a file exists at that
  // name; the failure shows in the logs. The prefix checks use rfind(x, 0) == 0.
  for (const auto& row : rows) {
    fs::remove_all(bad);
    row.make();
    ASSERT_EQ(start("bad.toml").code, 0);
    EXPECT_TRUE(logged("启动 QEL 实例 bad.toml 失败: " + row.line)) << row.line;
    EXPECT_TRUE(eventually([&] { return status("bad.toml") == InstanceStatus::Stopped; }));
    auto lines = messages(state_, "bad.toml");
    EXPECT_EQ(lines.back(), "启动中断");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.at(lines.size() - 2).rfind("启动失败: " + row.line, 0), 0u)
        << lines.at(lines.size() - 2);
  }
  // A file gone between the route's look and the start's read is missing.
  fs::remove_all(bad);
  // Calls start_instance directly with the file already gone, as if it vanished after the route's
  // check. The text then says missing, unlike the rows above.
  auto generation = state_.instances->reserve("bad.toml");
  ASSERT_TRUE(generation);
  auto gone = io_.run([&] { return start_instance(state_, "bad.toml", bad, *generation); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().full,
            "Config file not found: qel_config/bad.toml: No such file or directory (os error 2)");
  // No network is made when the config cannot be read.
  EXPECT_TRUE(fake_.networks().empty());

  // A registration refused by the fake server fails after a network was made.
  fake_.script->fail_register = true;
  spit("qel_config/reg.toml", kA);
  ASSERT_EQ(start("reg.toml").code, 0);
  EXPECT_TRUE(logged("启动 QEL 实例 reg.toml 失败: 注册失败：refused"));
  EXPECT_TRUE(eventually([&] { return status("reg.toml") == InstanceStatus::Stopped; }));
  auto lines = messages(state_, "reg.toml");
  // Here the failure line is the last instance-log line, right after the registration line, with
  // no interrupt line after it.
  EXPECT_EQ(lines.at(lines.size() - 2), "注册失败:refused");
  EXPECT_EQ(lines.back(), "启动失败: 注册失败：refused");
  ASSERT_EQ(fake_.networks().size(), 1u);
  EXPECT_TRUE(eventually([&] { return fake_.networks()[0]->stopped(); }))
      << "a failed start stops the network it started";
  EXPECT_EQ(state_.instances->network_info_of("reg.toml"), nullptr);
}

// Whoever follows a start in the page reads its instance log: the reason a
// start failed is there as an error line, the same text as the process log's.
using StartFailureReason = InstanceManager;

TEST_F(StartFailureReason, ReachesTheInstanceLog) {
  struct Row {
    std::string what;
    std::string toml;
    std::string reason;  // the start of the instance log's error line after "启动失败: "
  };
  // The third row reuses kA, so it conflicts with run.toml, which is started first.
  const Row rows[] = {
      {"scheme", "network_code = 'n'\nserver = ['tpc://127.0.0.1:29872']\n",
       "invalid server address"},
      {"certificate mode", "network_code = 'n'\nserver = ['127.0.0.1:1']\ncert_mode = 'fingr:ab'\n",
       "invalid cert_mode 'fingr:ab': Unknown certificate validation mode"},
      {"same device id", kA, "启动冲突：与同服务器同组网的实例都未指定 device_id"},
  };
  spit("qel_config/run.toml", kA);
  ASSERT_EQ(start("run.toml").code, 0);
  ASSERT_TRUE(eventually([&] { return status("run.toml") == InstanceStatus::Running; }));
  for (const auto& row : rows) {
    spit("qel_config/bad.toml", row.toml);
    ASSERT_EQ(start("bad.toml").code, 0) << row.what;
    EXPECT_TRUE(eventually([&] { return status("bad.toml") == InstanceStatus::Stopped; }))
        << row.what;
    auto lines = state_.logs->entries("bad.toml");
    ASSERT_GE(lines.size(), 2u) << row.what;
    // The error line sits just before the final interrupt line.
    const auto& failed = lines.at(lines.size() - 2);
    EXPECT_EQ(failed.level, qel_core::LogLevel::Error) << row.what;
    EXPECT_EQ(failed.message.rfind("启动失败: " + row.reason, 0), 0u)
        << row.what << ": " << failed.message;
    // The process log's line follows once the start task has its result.
    EXPECT_TRUE(logged("启动 QEL 实例 bad.toml 失败: " +
                       failed.message.substr(std::string("启动失败: ").size())))
        << row.what << ": the process log has the same text";
    EXPECT_EQ(lines.back().message, "启动中断") << row.what;
    // Removing the record gives the next row a fresh one.
    EXPECT_EQ(api::handle_remove_instance(state_, FileReq{"bad.toml"}).code, 0);
  }
  EXPECT_EQ(stop("run.toml").code, 0);
}

// A registration that never comes ends the start by its time limit, said
// in the instance log before the run task is aborted, with the last failed
// attempt as its cause.
TEST_F(StartFailureReason, TimeOutIsSaidBeforeTheAbort) {
  InstanceTimings t;
  // A 200 ms start limit with a registration that never comes forces the time-out;
  // registration_problem is the last failed attempt the reason quotes.
  t.start_outcome = std::chrono::milliseconds(200);
  t.stop_poll = std::chrono::milliseconds(10);
  use_timings(t);
  fake_.script->never_register = true;
  fake_.script->registration_problem = "connect tcp://127.0.0.1:1: Connection refused";
  const std::string reason = "启动网络实例超时: connect tcp://127.0.0.1:1: Connection refused";
  spit("qel_config/a.toml", kA);
  ASSERT_EQ(start("a.toml").code, 0);
  EXPECT_TRUE(logged("启动 QEL 实例 a.toml 失败: " + reason));
  // The run task's abort may end the start ("启动中断") before or after the
  // time-out's own line; either way the reason is an error line and the
  // last error line names the time-out.
  const auto lines = state_.logs->entries("a.toml");
  std::vector<std::string> errors;
  for (const auto& e : lines)
    if (e.level == qel_core::LogLevel::Error) errors.push_back(e.message);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "启动失败: " + reason);
  EXPECT_NE(errors.back().find("启动网络实例超时"), std::string::npos) << errors.back();
}

// Unknown keys are still ignored, but each one is named: at save in the
// process log, at start in the process log and in the instance log.
using UnknownKeys = InstanceManager;

TEST_F(UnknownKeys, NamedAtSaveAndAtStart) {
  const std::string text = std::string(kA) + "pasword = \"secret\"\n[extra]\nx = 1\n";
  // The save route logs each unknown key, including a table name like extra; known keys are not
  // named.
  auto saved = call([&] { return api::handle_save_config(SaveConfigReq{"typo.toml", text}); });
  EXPECT_EQ(saved.code, 0) << saved.msg;
  EXPECT_TRUE(logged("unknown key 'pasword' ignored"));
  EXPECT_TRUE(logged("unknown key 'extra' ignored"));
  EXPECT_TRUE(logs_.matching("unknown key 'network_code'").empty());

  ASSERT_EQ(start("typo.toml").code, 0);
  ASSERT_TRUE(eventually([&] { return status("typo.toml") == InstanceStatus::Running; }));
  // At start the process log line carries the file name, and the instance log warns once per key
  // in file order.
  EXPECT_TRUE(logged("typo.toml: unknown key 'pasword' ignored"));
  std::vector<std::string> warned;
  for (const auto& e : state_.logs->entries("typo.toml"))
    if (e.level == qel_core::LogLevel::Warn) warned.push_back(e.message);
  EXPECT_EQ(warned, (std::vector<std::string>{"unknown key 'pasword' ignored",
                                              "unknown key 'extra' ignored"}));
  EXPECT_EQ(stop("typo.toml").code, 0);
}

TEST_F(InstanceManager, RegistrationThatNeverComesTimesOut) {
  InstanceTimings t;
  t.start_outcome = std::chrono::milliseconds(200);
  t.stop_poll = std::chrono::milliseconds(10);
  use_timings(t);
  fake_.script->never_register = true;
  spit("qel_config/a.toml", kA);
  ASSERT_EQ(start("a.toml").code, 0);
  EXPECT_TRUE(logged("启动 QEL 实例 a.toml 失败: 启动网络实例超时"));
  EXPECT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Stopped; }));
  ASSERT_EQ(fake_.networks().size(), 1u);
  EXPECT_TRUE(fake_.networks()[0]->stopped());
  EXPECT_EQ(state_.instances->network_info_of("a.toml"), nullptr);
  // A start that never ran never creates the record file.
  EXPECT_FALSE(fs::exists("qel_current_config.txt"));
}

TEST_F(InstanceManager, StopDuringTheWaitEndsTheStart) {
  fake_.script->never_register = true;
  spit("qel_config/a.toml", kA);
  ASSERT_EQ(start("a.toml").code, 0);
  // A published network entry means the network exists and the start is still waiting for
  // registration.
  ASSERT_TRUE(eventually([&] { return state_.instances->network_info_of("a.toml") != nullptr; }));
  EXPECT_EQ(stop("a.toml").code, 0);
  // Where the stop meets the run task decides the text: the abort
  // ("启动任务在返回结果前退出"), the network already taken ("配置管理器不可用")
  // or the registration stopped; each ends the start with its reason.
  EXPECT_TRUE(logged("启动 QEL 实例 a.toml 失败: "));
  EXPECT_EQ(status("a.toml"), InstanceStatus::Stopped);
  auto lines = messages(state_, "a.toml");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "启动中断" || l.rfind("启动失败: ", 0) == 0;
  }));
  ASSERT_EQ(fake_.networks().size(), 1u);
  EXPECT_TRUE(fake_.networks()[0]->stopped());
}

TEST_F(InstanceManager, CoreStoppingOnItsOwnEndsTheRun) {
  spit("qel_config/a.toml", kA);
  // An existing entry for another name must survive; the run appends its own on a new line.
  spit("qel_current_config.txt", "other.toml");
  ASSERT_EQ(start("a.toml").code, 0);
  ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Running; }));
  ASSERT_TRUE(eventually([&] { return slurp("qel_current_config.txt") == "other.toml\na.toml"; }));
  // The core ends by itself, with no stop asked.
  fake_.networks()[0]->stop_now();
  ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Stopped; }));
  // Already written when the status reads stopped: a start that follows at
  // once never has its own entry removed by this run's late write.
  EXPECT_EQ(slurp("qel_current_config.txt"), "other.toml");
  EXPECT_TRUE(logged("Network manager stopped."));
  EXPECT_EQ(state_.instances->network_info_of("a.toml"), nullptr);
}

TEST_F(InstanceManager, AutoStartFromTheRecordOrTheCommandLine) {
  spit("qel_config/a.toml", kA);
  spit("qel_config/b.toml",
       "network_code = \"other\"\nserver = [\"127.0.0.1:29872\"]\ndevice_mode = \"no\"\n");
  // Whitespace and CR are trimmed, blank lines skipped and a repeated name kept once; the missing
  // file is logged; the ../ entry is not kept. That leaves a then b, in record order.
  spit("qel_current_config.txt", " a.toml\r\n\r\nb.toml\r\na.toml\r\ngone.toml\r\n../x.toml\n");
  auto entries = call([] { return auto_start_entries(std::nullopt); });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].file_name, "a.toml");
  EXPECT_EQ(entries[1].path, fs::path("qel_config/b.toml"));
  EXPECT_EQ(logs_.matching("Auto start config file not found: qel_config/gone.toml").size(), 1u);

  fs::create_directories("elsewhere");
  spit("elsewhere/c.toml",
       "network_code = \"third\"\nserver = [\"127.0.0.1:29872\"]\ndevice_mode = \"no\"\n");
  // A command-line path yields one entry named by its file name, wherever the file is.
  auto conf = call([] { return auto_start_entries(fs::path("elsewhere/c.toml")); });
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(conf[0].file_name, "c.toml");

  call([&]() -> boost::asio::awaitable<int> {
    co_await auto_start(state_, fs::path("elsewhere/c.toml"));
    co_return 0;
  });
  EXPECT_TRUE(logged("Auto starting QEL with config: elsewhere/c.toml"));
  ASSERT_TRUE(eventually([&] { return status("c.toml") == InstanceStatus::Running; }));
  // With a command-line path, only that file starts; the record's entries do not.
  EXPECT_EQ(status("a.toml"), InstanceStatus::Stopped);
  EXPECT_EQ(stop("c.toml").code, 0);

  call([&]() -> boost::asio::awaitable<int> {
    co_await auto_start(state_, std::nullopt);
    co_return 0;
  });
  // Without a path, both record entries start; their different network codes keep them from
  // conflicting.
  ASSERT_TRUE(eventually([&] {
    return status("a.toml") == InstanceStatus::Running &&
           status("b.toml") == InstanceStatus::Running;
  }));
  EXPECT_EQ(stop("a.toml").code, 0);
  EXPECT_EQ(stop("b.toml").code, 0);
}

boost::asio::awaitable<void> one_request(AppState state, int kind,
                                         std::shared_ptr<std::atomic<int>> left,
                                         base::async::StopSource done) {
  FileReq req{"a.toml"};
  // kind % 4 picks start, stop, restart or delete for the same name.
  switch (kind % 4) {
    case 0: {
      auto op = api::handle_start(state, req);
      co_await std::move(op);
      break;
    }
    case 1: {
      auto op = api::handle_stop(state, req);
      co_await std::move(op);
      break;
    }
    case 2: {
      auto op = api::handle_restart(state, req);
      co_await std::move(op);
      break;
    }
    default: {
      auto op = api::handle_delete_config(state, req);
      auto r = co_await std::move(op);
      // The file only goes while nothing uses it; put it back for the others.
      if (r.code == 0) qel_web_test::spit("qel_config/a.toml", kA);
    }
  }
  // The last request to finish wakes the test.
  if (--*left == 0) done.request_stop();
}

TEST_F(InstanceManager, ConcurrentRequestsForOneNameLeaveNoNetworkBehind) {
  spit("qel_config/a.toml", kA);
  io_.run([&]() -> boost::asio::awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    // 80 requests, 20 of each kind, run concurrently on io_.
    auto left = std::make_shared<std::atomic<int>>(80);
    base::async::StopSource done;
    for (int i = 0; i < 80; ++i)
      boost::asio::co_spawn(ex, one_request(state_, i, left, done), boost::asio::detached);
    co_await done.token().wait();
    co_return 0;
  });
  // Whatever the interleaving, one final stop leaves nothing running.
  ASSERT_TRUE(eventually([&] { return status("a.toml") != InstanceStatus::Starting; }));
  // The result is ignored: the instance may already be stopped.
  stop("a.toml");
  EXPECT_EQ(status("a.toml"), InstanceStatus::Stopped);
  EXPECT_EQ(state_.instances->network_info_of("a.toml"), nullptr);
  for (auto& n : fake_.networks()) EXPECT_TRUE(eventually([&] { return n->stopped(); }));
  // Only the config directory and the record file may remain in the current directory.
  for (auto& e : fs::directory_iterator("."))
    EXPECT_TRUE(e.path().filename() == "qel_config" ||
                e.path().filename() == "qel_current_config.txt")
        << e.path();
}

// Hands out one change, then reports its source closed when told to.
class ScriptedApplier final : public RuntimeChangeApplier {
 public:
  boost::asio::awaitable<base::Result<RuntimeChange>> next_change(InstanceNetwork&) override {
    // exchange lets only the first call hand out a change, with 3 as the count the instance log
    // reports. Later calls wait for close_, then fail as Closed, which ends the manager.
    if (!handed_out_.exchange(true)) co_return RuntimeChange{{}, 3, {}, nullptr};
    co_await close_.token().wait();
    co_return base::fail(base::ErrorKind::Closed, "route source closed");
  }
  boost::asio::awaitable<base::Result<void>> apply(InstanceNetwork&, RuntimeChange) override {
    applied_ += 1;
    co_return base::Result<void>{};
  }
  std::atomic<bool> handed_out_{false};
  std::atomic<int> applied_{0};
  base::async::StopSource close_;
};

// A record made again after it was removed never takes a generation an
// earlier record of the name had, so no late write of an earlier start
// reaches it; generations are unique across names too.
TEST_F(InstanceManager, GenerationsComeFromOneCounter) {
  auto& reg = *state_.instances;
  auto first = reg.reserve("a.toml");
  ASSERT_TRUE(first);
  reg.release_start("a.toml", *first);
  ASSERT_TRUE(reg.remove_stopped("a.toml"));
  auto other = reg.reserve("b.toml");
  auto again = reg.reserve("a.toml");
  ASSERT_TRUE(other && again);
  // Removing a record does not reuse its generation, and b's reservation drew from the same
  // counter.
  EXPECT_NE(*again, *first);
  EXPECT_NE(*again, *other);
  // A late write of the first start is refused by the new record.
  EXPECT_FALSE(reg.fill_run_slot("a.toml", *first, RunningInstance{"a", "a.toml", {}, nullptr}));
  // Releasing with the stale generation leaves the new start Starting.
  reg.release_start("a.toml", *first);
  EXPECT_EQ(status("a.toml"), InstanceStatus::Starting);
}

// A server-managed start whose server never delivers waits for the first
// delivery until the stop cancels it.
TEST_F(InstanceManager, StopWhileWaitingForTheFirstDeliveryCancelsTheStart) {
  spit("qel_config/s.toml", "subscription = \"" + std::string(qel_web_test::kJoinLink) +
                                "\"\nnetwork_code = \"local\"\ndevice_mode = \"no\"\n");
  ASSERT_EQ(start("s.toml").code, 0);
  // The network exists but the instance stays Starting: it waits for the server's first delivery.
  ASSERT_TRUE(eventually([&] { return fake_.networks().size() == 1; }));
  EXPECT_EQ(status("s.toml"), InstanceStatus::Starting);
  EXPECT_EQ(stop("s.toml").code, 0);
  EXPECT_TRUE(logged("启动 QEL 实例 s.toml 失败: 启动已取消"));
  EXPECT_EQ(status("s.toml"), InstanceStatus::Stopped);
  const auto lines = messages(state_, "s.toml");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "启动失败: 启动已取消"), lines.end());
  EXPECT_EQ(state_.instances->network_info_of("s.toml"), nullptr);
  // The cancelled start never built a core.
  EXPECT_FALSE(fake_.networks()[0]->has_core());
}

TEST_F(InstanceManager, EffectiveConfigOfNoRunningInstance) {
  auto r = call([&]() -> boost::asio::awaitable<ApiResponse> {
    co_return api::handle_instance_config(state_, FileReq{"none.toml"});
  });
  // Asking for the effective config of a name with no running instance gives code -1.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.msg, "实例未运行或配置尚未就绪");
}

TEST_F(InstanceManager, ManagerAppliesChangesUntilASourceCloses) {
  spit("qel_current_config.txt", "a.toml");
  auto& reg = *state_.instances;
  auto applier = std::make_shared<ScriptedApplier>();
  ASSERT_NO_FATAL_FAILURE(manage_running("a.toml", applier));
  ASSERT_TRUE(eventually([&] {
    auto lines = messages(state_, "a.toml");
    // The instance log line reports the count of 3 handed out by ScriptedApplier.
    return !lines.empty() && lines.back() == "已应用运行期变化（入栈路由 3 条）";
  }));
  EXPECT_EQ(applier->applied_, 1);
  EXPECT_NE(reg.running_snapshot_of("a.toml"), nullptr)
      << "the run slot reads the network's core after the change";
  ASSERT_TRUE(eventually([&] { return reg.effective_config_of("a.toml").has_value(); }))
      << "the text is renewed after a change";
  EXPECT_EQ(status("a.toml"), InstanceStatus::Running);

  // Closing the change source ends the manager: status, network entry and record file all settle.
  applier->close_.request_stop();
  EXPECT_TRUE(logged("运行期变化监听结束: route source closed"));
  EXPECT_TRUE(logged("Network manager stopped."));
  EXPECT_EQ(status("a.toml"), InstanceStatus::Stopped);
  EXPECT_EQ(reg.network_info_of("a.toml"), nullptr);
  EXPECT_EQ(slurp("qel_current_config.txt"), "");
}

// Hands out one change of a delivery when told to, and applies it with
// `apply_` (the network and the attempt's number).
class OneDelivery final : public RuntimeChangeApplier {
 public:
  using Apply = std::function<boost::asio::awaitable<base::Result<void>>(InstanceNetwork&)>;
  // Each change it hands out carries one ManagedConfigUpdate holding revision; how the change is
  // applied is up to apply.
  OneDelivery(uint64_t revision, Apply apply) : apply_(std::move(apply)) {
    auto u = std::make_shared<qel_core::context::ManagedConfigUpdate>();
    u->revision = revision;
    update_ = std::move(u);
  }
  boost::asio::awaitable<base::Result<RuntimeChange>> next_change(InstanceNetwork&) override {
    // Every call waits for go_ before handing out the change.
    co_await go_.token().wait();
    co_return RuntimeChange{{}, 0, {}, update_};
  }
  boost::asio::awaitable<base::Result<void>> apply(InstanceNetwork& net, RuntimeChange) override {
    co_return co_await apply_(net);
  }
  base::async::StopSource go_;

 private:
  Apply apply_;
  std::shared_ptr<const qel_core::context::ManagedConfigUpdate> update_;
};

// A rebuild that fails leaves no core, without a stop being asked: the run
// ends as a stopped core's, the revision it tried is recorded as failed with
// the failure's text and logged, and the status reads stopped only once the
// running-configuration record no longer names the instance.
TEST_F(InstanceManager, AFailedRebuildIsRecordedAndWritesTheRecordBeforeTheStatusReadsStopped) {
  const std::string failure = "创建网络失败: rebuilt core refused";
  // Twenty rounds repeat the same ordering check on one state and name; revision round + 2 gives
  // each round its own value, 2 to 21.
  for (uint64_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const uint64_t revision = round + 2;
    // Each round restores the record with a.toml after another entry.
    spit("qel_current_config.txt", "other.toml\na.toml");
    auto& reg = *state_.instances;
    auto applier = std::make_shared<OneDelivery>(
        revision, [&](InstanceNetwork& net) -> boost::asio::awaitable<base::Result<void>> {
          // Dropping the core is how the fake shows a failed rebuild.
          dynamic_cast<qel_web_test::FakeNetwork&>(net).drop_core();
          co_return base::fail(base::ErrorKind::Other, failure);
        });
    ASSERT_NO_FATAL_FAILURE(manage_running("a.toml", applier, state_writer("a.toml")));
    applier->go_.request_stop();
    ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Stopped; }));
    // Checked at once, not with eventually: by the time the status reads stopped, the record
    // already lacks a.toml.
    EXPECT_EQ(slurp("qel_current_config.txt"), "other.toml");
    EXPECT_EQ(reg.network_info_of("a.toml"), nullptr);
    EXPECT_TRUE(eventually([&] { return state_file("a.toml").failed_revision == revision; }));
    EXPECT_EQ(state_file("a.toml").last_error, failure);
    const auto lines = messages(state_, "a.toml");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "应用运行期变化失败: " + failure), lines.end());
  }
  // One process-log failure line per round.
  EXPECT_EQ(logs_.matching("应用运行期变化失败: " + failure).size(), 20u);
}

// A stop asked from outside while a change is applied in place is what cuts
// the change short: the run ends as the stop asked, and nothing is recorded
// or logged as failed.
TEST_F(InstanceManager, AStopDuringAnInPlaceChangeRecordsNoFailure) {
  spit("qel_current_config.txt", "a.toml");
  auto& reg = *state_.instances;
  auto applier = std::make_shared<OneDelivery>(
      2, [](InstanceNetwork& net) -> boost::asio::awaitable<base::Result<void>> {
        // The group stops under the change: the server step finds it closed.
        co_await net.group_stopper()->stop_task_group();
        co_return base::fail(base::ErrorKind::Other, "服务端连接任务已停止，无法应用地址变更");
      });
  auto writer = state_writer("a.toml");
  ASSERT_NO_FATAL_FAILURE(manage_running("a.toml", applier, writer));
  applier->go_.request_stop();
  ASSERT_TRUE(eventually([&] { return status("a.toml") == InstanceStatus::Stopped; }));
  EXPECT_TRUE(logged("Network manager stopped."));
  // The run ends as a stop would, emptying the record file.
  EXPECT_EQ(slurp("qel_current_config.txt"), "");
  EXPECT_EQ(reg.network_info_of("a.toml"), nullptr);
  // Writes land in the order they were asked for: once a later one is in,
  // a failure recorded before it would be too.
  writer->ack_observer()({9, "mtu = 1300\n", nullptr});
  ASSERT_TRUE(eventually([&] { return state_file("a.toml").acknowledged_revision == 9; }));
  EXPECT_EQ(state_file("a.toml").failed_revision, std::nullopt);
  EXPECT_EQ(state_file("a.toml").last_error, std::nullopt);
  EXPECT_TRUE(logs_.matching("应用运行期变化失败").empty());
  for (const auto& line : messages(state_, "a.toml"))
    EXPECT_FALSE(line.starts_with("应用运行期变化失败")) << line;
}

}  // namespace
}  // namespace qel_web
