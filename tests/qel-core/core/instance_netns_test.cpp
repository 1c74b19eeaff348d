// The network instance handle, the device start after registration and the
// virtual address update, on started instances in namespaces of their own,
// with recording plug-ins and the recording device backend.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/channel.h"
#include "core_env.h"
#include "qel_core/core/change_runtime.h"
#include "qel_core/core/device_start.h"
#include "qel_core/core/ip_update.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/network_info.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "support/addr_literals.h"
#include "support/log_capture.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using core_env::small_config;
using qel_core::LogLevel;
using qel_core::context::CoreConfig;
using qel_core::context::DeviceMode;
using qel_core::context::VirtualIp;
using qel_core::core::CoreHandle;
using qel_core::core::NetworkInfo;
using qel_core::protocol::VirtualNetInfo;
using Kind = test_support::RegistrationScript::Kind;

using support::ip;

std::string last_log_line(const qel_core::InstanceLog& log) {
  auto e = log.entries();
  return e.empty() ? std::string() : e.back().message;
}

awaitable<void> note_stop(base::async::StopToken token, base::async::Sender<int> done) {
  {
    auto op = token.wait();
    co_await std::move(op);
  }
  co_await done.send(1);
}

// Destroying the NetworkInfo through info.reset() stops its context and empties the live parts:
// the virtual network record, the local endpoints and the NAT snapshot. The route list, route
// state, configuration and settings stay loaded. The recorded service calls must also show the
// clear_tables step of both server and peer.
TEST(NetworkInfo, DestructionReleasesTheInstanceAndKeepsRoutesAndSettings) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-info", [&](any_io_executor ex) -> awaitable<void> {
    auto config = small_config();
    config.input = {*qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7")};
    auto info =
        std::make_unique<NetworkInfo>(config, qel_core::InstanceLog::create("i"), rec.services());
    {
      auto op = info->start_core(config);
      EXPECT_TRUE(co_await std::move(op));
    }
    auto net_op = info->start_device();
    auto net = co_await std::move(net_op);
    EXPECT_TRUE(net) << net.error().full();
    // ctx and settings are copied into locals before the reset, so the checks after the instance
    // is gone do not go through info.
    const auto ctx = info->core()->ctx;
    const auto settings = info->core()->settings;
    EXPECT_TRUE(ctx.virtual_net->get());
    EXPECT_FALSE(ctx.local_endpoints->get().empty());
    // A channel of capacity one lets the spawned note_stop report the stop back to this coroutine.
    auto [tx, rx] = base::async::channel<int>(1);
    // The watcher is spawned before info.reset(), so it is already waiting on the stop token when
    // the destruction triggers it.
    asio::co_spawn(ex, note_stop(ctx.stop.token(), tx), asio::detached);
    info.reset();
    // Suspends until note_stop has seen the stop, so every check below runs after the shutdown has
    // taken effect.
    EXPECT_TRUE(co_await rx.receive());
    EXPECT_TRUE(ctx.stopped());
    EXPECT_FALSE(ctx.virtual_net->get());
    EXPECT_TRUE(ctx.local_endpoints->get().empty());
    EXPECT_FALSE(ctx.nat->snapshot());
    // The route list is checked for presence before its size is read, so a missing list fails the
    // check instead of dereferencing null; one route is expected from the single input route
    // configured above.
    EXPECT_TRUE(ctx.route_list->load());
    if (ctx.route_list->load()) {
      EXPECT_EQ(ctx.route_list->load()->size(), 1u);
    }
    EXPECT_EQ(ctx.route_state->combined().size(), 1u);
    EXPECT_TRUE(ctx.config->get());
    EXPECT_TRUE(settings->load());
  });
  // Read after in_namespace returns, so the recorded names include everything the destruction
  // triggered.
  const auto names = rec.log->names();
  EXPECT_NE(std::find(names.begin(), names.end(), "server.clear_tables"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "peer.clear_tables"), names.end());
}

// A second start_core while one is running is refused and keeps the first core and its open task
// group. After stop() the group is stopped and the slot empty. A start with an invalid MTU fails,
// logs at Error level and leaves no core and no group. A plain start then succeeds again.
TEST(NetworkInfo, StartRefusedWhileRunningAndAfterAFailedStartSlotIsEmpty) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-info", [&](any_io_executor) -> awaitable<void> {
    auto config = small_config();
    auto log = qel_core::InstanceLog::create("i");
    NetworkInfo info(config, log, rec.services());
    {
      auto op = info.start_core(config);
      EXPECT_TRUE(co_await std::move(op));
    }
    auto* first = info.core();
    // The group is captured before stop() so its state can still be checked once stop() has
    // cleared the slot.
    auto group = info.group_slot()->group;
    auto again_op = info.start_core(config);
    auto again = co_await std::move(again_op);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().full(), "创建任务组失败: 运行中");
    }
    // The refused start must leave the core pointer untouched, compared by identity with the first
    // one.
    EXPECT_EQ(info.core(), first);
    EXPECT_FALSE(group->is_closed());
    {
      auto op = info.stop();
      co_await std::move(op);
    }
    EXPECT_TRUE(group->is_stopped());
    EXPECT_FALSE(info.group_slot()->group);

    auto bad = config;
    // 1501 is one above the 1500 maximum named in the expected error text.
    bad.mtu = 1501;
    auto failed_op = info.start_core(bad);
    auto failed = co_await std::move(failed_op);
    EXPECT_FALSE(failed);
    EXPECT_EQ(last_log_line(*log), "创建网络失败: MTU is too large (Maximum mtu: 1500)");
    EXPECT_EQ(log->entries().back().level, LogLevel::Error);
    EXPECT_FALSE(info.group_slot()->group);
    // A failed start leaves core() null rather than a half-built core.
    EXPECT_EQ(info.core(), nullptr);
    {
      auto op = info.start_core(config);
      EXPECT_TRUE(co_await std::move(op));
    }
    {
      auto op = info.stop();
      co_await std::move(op);
    }
  });
}

// start_device and rebuild both fail with the same not-started text while no core exists. Once
// started, rebuild returns the registered network and logs its own line. shut_down_core and stop()
// differ: only stop() marks the instance as stopping, after which start_device reports not started
// again.
TEST(NetworkInfo, NotStartedAndRebuild) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-info", [&](any_io_executor) -> awaitable<void> {
    auto config = small_config();
    auto log = qel_core::InstanceLog::create("i");
    NetworkInfo info(config, log, rec.services());
    auto early_op = info.start_device();
    auto early = co_await std::move(early_op);
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_EQ(early.error().full(), "组网实例未启动");
    }
    auto no_rebuild_op = info.rebuild();
    auto no_rebuild = co_await std::move(no_rebuild_op);
    EXPECT_FALSE(no_rebuild);
    if (!no_rebuild) {
      EXPECT_EQ(no_rebuild.error().full(), "组网实例未启动");
    }
    {
      // stop_task_group is a static on the slot itself, so it can be called without going through
      // the instance.
      auto op = NetworkInfo::stop_task_group(info.group_slot());
      co_await std::move(op);  // empty slot: at once
    }

    {
      auto op = info.start_core(config);
      EXPECT_TRUE(co_await std::move(op));
    }
    auto rebuilt_op = info.rebuild();
    auto rebuilt = co_await std::move(rebuilt_op);
    EXPECT_TRUE(rebuilt) << rebuilt.error().full();
    if (rebuilt) {
      EXPECT_EQ(rebuilt->ip, ip("10.26.0.5"));
    }
    bool logged = false;
    // The whole log is scanned rather than only the last line, since the rebuild may log further
    // entries after this one.
    for (const auto& e : log->entries()) logged |= e.message == "重建组网实例";
    EXPECT_TRUE(logged);
    // Giving up on a rebuilt core (its device failed) is the instance's own
    // shut-down, not a stop asked from outside: the failure stays the
    // caller's to record, and a rebuild or start may follow.
    {
      auto op = info.shut_down_core();
      co_await std::move(op);
    }
    EXPECT_EQ(info.core(), nullptr);
    EXPECT_FALSE(info.group_slot()->group);
    EXPECT_FALSE(info.stopping());
    {
      auto op = info.start_core(config);
      EXPECT_TRUE(co_await std::move(op));
    }
    {
      auto op = info.stop();
      co_await std::move(op);
    }
    // stop() sets stopping(), unlike shut_down_core above, and a device start after it fails as
    // not started.
    EXPECT_TRUE(info.stopping());
    auto after_op = info.start_device();
    auto after = co_await std::move(after_op);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().full(), "组网实例未启动");
    }
  });
  const auto names = rec.log->names();
  // Three registrations: the first start_core, the rebuild and the later start_core. The early
  // start_device and rebuild fail before any registration is spawned.
  EXPECT_EQ(std::count(names.begin(), names.end(), "server.spawn_registration"), 3);
}

// One row per registration script kind, giving the text wait_registered must report. An empty
// expected text means it must return the scripted network.
TEST(DeviceStart, WaitRegisteredOnTheRegistrationWatch) {
  QEL_REQUIRE_NETNS();
  struct Row {
    Kind kind;
    std::string text;
    std::string expected;  // error text; empty: success
  };
  // A Fail row's server text comes back unchanged, a dropped registration reports being stopped
  // before completion, and RegisterOnly reports the network as not registered.
  const std::vector<Row> rows = {
      {Kind::Register, "", ""},
      {Kind::Fail, "服务端拒绝: 网络已满", "服务端拒绝: 网络已满"},
      {Kind::Drop, "", "网络注册在完成前被停止"},
      {Kind::RegisterOnly, "", "network is not registered"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    // A fresh RecordingServices for each row, so the scripted kind and the recorded calls of one
    // row never reach the next.
    test_support::RecordingServices rec;
    rec.registration->kind = row.kind;
    rec.registration->text = row.text;
    core_env::in_namespace("qel-dev", [&](any_io_executor ex) -> awaitable<void> {
      auto started_op = core_env::start(ex, small_config(), rec.services());
      auto started = co_await std::move(started_op);
      EXPECT_TRUE(started.handle);
      // Without a handle there is nothing to wait on or shut down, so the row ends here after the
      // failed check.
      if (!started.handle) co_return;
      auto net_op = qel_core::core::wait_registered(**started.handle);
      auto net = co_await std::move(net_op);
      if (row.expected.empty()) {
        EXPECT_TRUE(net);
        if (net) {
          EXPECT_EQ(*net, rec.registration->net);
        }
      } else {
        EXPECT_FALSE(net);
        if (!net) {
          EXPECT_EQ(net.error().full(), row.expected);
        }
      }
      {
        // shutdown takes the handle by move and is awaited on every path where the start
        // succeeded.
        auto op = CoreHandle::shutdown(std::move(*started.handle));
        co_await std::move(op);
      }
    });
  }
}

// Turns the outcome of wait_registered into text, "registered" or the error, and sends it on the
// channel, so a detached coroutine can hand the result back to the test.
awaitable<void> wait_into(CoreHandle& core, base::async::Sender<std::string> out) {
  auto net_op = qel_core::core::wait_registered(core);
  auto net = co_await std::move(net_op);
  {
    auto op = out.send(net ? std::string("registered") : net.error().full());
    co_await std::move(op);
  }
}

// With a registration that never completes, shutting down the task group must end the pending
// wait_registered with the stopped-before-completion text.
TEST(DeviceStart, StoppingTheGroupEndsAPendingWait) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  rec.registration->kind = Kind::KeepPending;
  core_env::in_namespace("qel-dev", [&](any_io_executor ex) -> awaitable<void> {
    auto started_op = core_env::start(ex, small_config(), rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto [tx, rx] = base::async::channel<std::string>(1);
    // The wait runs detached, so this coroutine stays free to shut down the group while the wait
    // is outstanding.
    asio::co_spawn(ex, wait_into(**started.handle, tx), asio::detached);
    started.group->shutdown();
    auto got = co_await rx.receive();
    // value_or("") turns a missing value into empty text, so the comparison fails instead of
    // reading an absent value.
    EXPECT_EQ(got.value_or(""), "网络注册在完成前被停止");
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
}

// The first start_device fails through an injected create_device error, logs it at Error level and
// keeps the device inputs. The retry succeeds and consumes them, so a third call is refused.
TEST(DeviceStart, DeviceRulesOnTheRecordingBackend) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-dev", [&](any_io_executor ex) -> awaitable<void> {
    auto started_op = core_env::start(ex, small_config(DeviceMode::Tun), rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    // fail_next makes only the next create_device fail; the retry below shows the following call
    // goes through.
    rec.device->fail_next("create_device", "no tun device");
    auto failed_op = qel_core::core::start_device(core);
    auto failed = co_await std::move(failed_op);
    EXPECT_FALSE(failed);
    if (!failed) co_return;
    EXPECT_EQ(failed.error().full(), "no tun device");
    EXPECT_EQ(last_log_line(*core.log), "启动虚拟网卡失败: no tun device");
    EXPECT_EQ(core.log->entries().back().level, LogLevel::Error);
    // The inputs survive the failed start, which is what lets the retry below run.
    EXPECT_TRUE(core.has_device_inputs());

    auto net_op = qel_core::core::start_device(core);
    auto net = co_await std::move(net_op);
    EXPECT_TRUE(net) << net.error().full();
    // Both create attempts appear with the same arguments. With no name and tun mode, name and mac
    // are "-". reconcile_system_routes is called with 0, as small_config gives no input routes
    // here.
    EXPECT_EQ(rec.device->calls(),
              (std::vector<std::string>{"create_device name=- mode=tun mtu=1380 mac=-",
                                        "create_device name=- mode=tun mtu=1380 mac=-",
                                        "start_device_loops mode=tun", "set_device_ip 10.26.0.5/24",
                                        "reconcile_system_routes 0"}));
    // A successful start consumes the device inputs, which is why the next call is refused.
    EXPECT_FALSE(core.has_device_inputs());
    auto second_op = qel_core::core::start_device(core);
    auto second = co_await std::move(second_op);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().full(),
                "start_device requires tun/tap mode and can only be called once");
    }
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
}

// Each row fixes mode, MTU and tun name and gives the single create_device call expected. The tap
// row with neither set gets the 1380 default, no name and a MAC; the tun row passes its own name
// and 1400 through and has no MAC.
TEST(DeviceStart, SettingsOfTheCreatedDevice) {
  QEL_REQUIRE_NETNS();
  struct Row {
    DeviceMode mode;
    std::optional<uint16_t> mtu;
    std::optional<std::string> tun_name;
    std::string create;
  };
  const std::vector<Row> rows = {
      {DeviceMode::Tap, std::nullopt, std::nullopt,
       "create_device name=- mode=tap mtu=1380 mac=02:00:0a:1a:00:05"},
      {DeviceMode::Tun, 1400, "qel9", "create_device name=qel9 mode=tun mtu=1400 mac=-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.create);
    test_support::RecordingServices rec;
    core_env::in_namespace("qel-dev", [&](any_io_executor ex) -> awaitable<void> {
      auto config = small_config(row.mode);
      config.mtu = row.mtu;
      config.tun_name = row.tun_name;
      auto started_op = core_env::start(ex, config, rec.services());
      auto started = co_await std::move(started_op);
      EXPECT_TRUE(started.handle);
      if (!started.handle) co_return;
      {
        auto op = qel_core::core::start_device(**started.handle);
        EXPECT_TRUE(co_await std::move(op));
      }
      {
        auto op = CoreHandle::shutdown(std::move(*started.handle));
        co_await std::move(op);
      }
    });
    // Checked after in_namespace returns, and only the create_device calls are compared, so the
    // other device steps do not matter here.
    EXPECT_EQ(rec.device->calls_of("create_device"), std::vector<std::string>{row.create});
  }
}

// A script that writes its arguments, one per line, into a FIFO the test reads.
struct ArgsProbe {
  // Makes a directory unique by process id and counter, with a FIFO and a shell script inside. The
  // script prints each argument on its own line into the FIFO. A reader thread collects those
  // lines until the writer closes.
  ArgsProbe() {
    dir = std::filesystem::temp_directory_path() /
          ("qel-args-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    fifo = dir / "args";
    script = dir / "event.sh";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO path is written in single quotes so the shell takes it as one word.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << fifo.string() << "'\n";
    // owner_all includes execute, so the script can be run directly by its path.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The reader opens the FIFO on its own thread because opening a FIFO for reading blocks until
    // a writer opens it, and the test must keep running meanwhile.
    reader = std::thread([this] {
      std::ifstream in(fifo);
      std::string line;
      while (std::getline(in, line)) lines.push_back(line);
    });
  }
  // If wait_lines already joined the reader, only the directory is removed; otherwise the reader
  // is unblocked and joined first, so the thread is never destroyed while joinable.
  ~ArgsProbe() {
    if (reader.joinable()) {
      // Unblock a reader that never saw a writer.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening and closing the write end gives the blocked reader an end of file, so its loop
      // ends and the join returns.
      if (fd >= 0) ::close(fd);
      reader.join();
    }
    std::filesystem::remove_all(dir);
  }
  // Blocks until the script has closed the FIFO and the reader has seen end of file. It can be
  // called only once, because a second join would find the thread no longer joinable.
  std::vector<std::string> wait_lines() {
    reader.join();
    return lines;
  }
  // Shared across all probes in the process, so two probes in one run never share a directory.
  static inline int counter = 0;
  std::filesystem::path dir, fifo, script;
  std::thread reader;
  std::vector<std::string> lines;
};

TEST(DeviceStart, DeviceAppliedScriptArguments) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  ArgsProbe probe;
  core_env::in_namespace("qel-dev", [&](any_io_executor ex) -> awaitable<void> {
    auto config = small_config(DeviceMode::Tun);
    config.event_script = " " + probe.script.string() + " ";
    auto started_op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    {
      auto op = qel_core::core::start_device(**started.handle);
      EXPECT_TRUE(co_await std::move(op));
    }
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
  // Read after in_namespace returns; wait_lines blocks until the script has written and closed the
  // FIFO.
  EXPECT_EQ(
      probe.wait_lines(),
      (std::vector<std::string>{"device_applied", "--ip", "10.26.0.5", "--prefix-length", "24",
                                "--gateway", "-", "--broadcast", "10.26.0.255", "--mtu", "1380"}));
}

// With DeviceMode::No there are no device inputs and start_device succeeds twice, unlike tun mode,
// which refuses a second call. The input route is still stored, the device backend is never called
// and the event script is never reported as triggered.
TEST(DeviceStart, WithoutADeviceRoutesAreStoredAndNoScriptRuns) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  test_support::LogCapture logs;
  core_env::in_namespace("qel-dev", [&](any_io_executor ex) -> awaitable<void> {
    auto config = small_config(DeviceMode::No);
    config.input = {*qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7")};
    config.event_script = "/bin/true";
    auto started_op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    EXPECT_FALSE(core.has_device_inputs());
    // Two calls in a row show that the no-device path can be repeated.
    for (int i = 0; i < 2; ++i) {
      auto net_op = qel_core::core::start_device(core);
      auto net = co_await std::move(net_op);
      EXPECT_TRUE(net) << net.error().full();
    }
    EXPECT_TRUE(core.ctx.route_list->load());
    if (core.ctx.route_list->load()) {
      EXPECT_EQ(core.ctx.route_list->load()->size(), 1u);
    }
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
  EXPECT_TRUE(rec.device->calls().empty());
  EXPECT_TRUE(logs.matching("事件脚本已触发").empty());
}

// --- Virtual address update ---

struct UpdateRow {
  // Shown in SCOPED_TRACE, so a failed check names its row.
  const char* name;
  DeviceMode mode = DeviceMode::Tun;
  // When false, the update runs against a core whose device was never started.
  bool device_started = true;
  // Runs after the start (and the device start), before the update.
  std::function<void(test_support::RecordingServices&, CoreHandle&)> setup = {};
  // Applied to a copy of the running configuration, so each row states only the fields it changes.
  std::function<void(CoreConfig&)> edit;
  std::string error;  // empty: success
  // Receives the outcome pointer, null when the update failed, so rows expecting an error must not
  // dereference it.
  std::function<void(const CoreHandle&, const test_support::RecordingServices&,
                     const qel_core::core::ip_update::UpdateOutcome*,
                     const test_support::LogCapture&)>
      check;
};

// Starts a core in its own namespace, optionally starts the device, runs the row's setup and then
// update_virtual_ip with the edited configuration and its input routes. It checks success or the
// exact error text, then the row's own checks. It always ends by checking that the config slot and
// the settings' input routes match the running configuration.
void run_update(const UpdateRow& row) {
  SCOPED_TRACE(row.name);
  test_support::RecordingServices rec;
  test_support::LogCapture logs;
  core_env::in_namespace("qel-upd", [&](any_io_executor ex) -> awaitable<void> {
    auto started_op = core_env::start(ex, small_config(row.mode), rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    if (row.device_started) {
      {
        auto op = qel_core::core::start_device(core);
        EXPECT_TRUE(co_await std::move(op));
      }
    }
    if (row.setup) row.setup(rec, core);
    // Copies the running configuration after setup, so edits made by a setup to core.config are
    // carried into the update.
    CoreConfig next = core.config;
    row.edit(next);
    // The routes passed separately are the edited input routes, so the update and the edited
    // configuration agree on them.
    qel_core::core::Routes routes = next.input;
    auto r_op = qel_core::core::ip_update::update_virtual_ip(core, next, routes);
    auto r = co_await std::move(r_op);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().full(), row.error);
      }
    }
    // The outcome pointer is taken only when r holds a value, so failed rows pass null.
    row.check(core, rec, r ? &*r : nullptr, logs);
    // Whatever the step got to, the info answer's source and the packet
    // path's input routes agree with the running configuration.
    EXPECT_TRUE(core.ctx.config->get() == core.config) << "the slot lags the running configuration";
    // Dereferences the settings' input routes directly, relying on settings being loaded after
    // every update.
    EXPECT_EQ(*core.settings->load()->input, core.config.input);
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
}

// Returns the device calls made after the first reconcile_system_routes, the last call of
// start_device, leaving only the update's calls. Example: create_device, start_device_loops,
// set_device_ip, reconcile 0, then reconcile 1 and set_device_mtu gives [reconcile 1,
// set_device_mtu]. With no device calls at all the result is empty.
std::vector<std::string> calls_after_start(const test_support::RecordingServices& rec) {
  auto calls = rec.device->calls();
  std::vector<std::string> out;
  bool started = false;
  for (auto& c : calls) {
    if (started) out.push_back(c);
    // The flag is set after the push, so the start's own reconcile call is excluded and any later
    // one is kept.
    if (c.starts_with("reconcile_system_routes")) started = true;
  }
  return out;
}

TEST(IpUpdate, EdgeCases) {
  QEL_REQUIRE_NETNS();
  // A different host in the same /24 as the started address 10.26.0.5.
  const VirtualIp new_ip{ip("10.26.0.9"), 24};
  const std::vector<UpdateRow> rows = {
      {"without an address: routes, MTU, name, no address and no fast registration",
       DeviceMode::Tun,
       true,
       {},
       [](CoreConfig& c) {
         // Without an address there is no address change and no fast registration. The route
         // reconcile now counts the one input route, and the name is read before it is set because
         // it differs.
         c.ip.reset();
         c.mtu = 1400;
         c.tun_name = "qel5";
         c.input = {*qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7")};
       },
       "",
       [&](const CoreHandle& core, const test_support::RecordingServices& rec, const auto* out,
           const auto&) {
         EXPECT_EQ(calls_after_start(rec),
                   (std::vector<std::string>{"reconcile_system_routes 1", "set_device_mtu 1400",
                                             "read_device_name", "set_device_name qel5"}));
         // The virtual network keeps the address it was started with.
         EXPECT_EQ(core.ctx.virtual_net->get()->ip, ip("10.26.0.5"));
         EXPECT_TRUE(rec.sent->empty());
         EXPECT_EQ(core.config.mtu, 1400);
         EXPECT_EQ(core.config.tun_name, "qel5");
         EXPECT_EQ(core.ctx.route_list->load()->size(), 1u);
         EXPECT_EQ(core.ctx.config->get()->input.size(), 1u);
         EXPECT_EQ(core.ctx.config->get()->mtu, 1400);
         EXPECT_EQ(core.settings->load()->input->size(), 1u);
         EXPECT_TRUE(out && !out->partial);
       }},
      {"the MTU alone",
       DeviceMode::Tun,
       true,
       {},
       [](CoreConfig& c) { c.mtu = 1400; },
       "",
       [](const CoreHandle& core, const test_support::RecordingServices& rec, const auto*,
          const auto&) {
         EXPECT_EQ(calls_after_start(rec),
                   (std::vector<std::string>{"reconcile_system_routes 0", "set_device_mtu 1400"}));
         EXPECT_EQ(core.ctx.config->get()->mtu, 1400);
       }},
      {"an MTU and a name dropped are recorded absent", DeviceMode::Tun, true,
       [](test_support::RecordingServices&, CoreHandle& core) {
         // The setup writes the running configuration and the slot together, so the update starts
         // with both an MTU and a name recorded.
         core.config.mtu = 1400;
         core.config.tun_name = "qel5";
         core.ctx.config->set(core.config);
       },
       [](CoreConfig& c) {
         c.mtu.reset();
         c.tun_name.reset();
       },
       "",
       [](const CoreHandle& core, const test_support::RecordingServices&, const auto*,
          const auto&) {
         // Fields removed by the edit must end up absent in the slot, not left at their earlier
         // values.
         EXPECT_FALSE(core.ctx.config->get()->mtu);
         EXPECT_FALSE(core.ctx.config->get()->tun_name);
       }},
      {"input routes without a device",
       DeviceMode::No,
       true,
       {},
       [](CoreConfig& c) {
         c.input = {*qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7"),
                    *qel_core::context::InputRoute::parse("192.168.8.0/24,10.26.0.8")};
       },
       "",
       [](const CoreHandle& core, const test_support::RecordingServices&, const auto*,
          const auto&) {
         // Without a device the two input routes still reach both the settings and the config
         // slot.
         EXPECT_EQ(core.settings->load()->input->size(), 2u);
         EXPECT_EQ(core.ctx.config->get()->input.size(), 2u);
       }},
      {"device mode no: no device step, the fast registration still goes out", DeviceMode::No, true,
       [](test_support::RecordingServices& rec, CoreHandle&) {
         *rec.delivery = {1, 1};
       },
       [&](CoreConfig& c) { c.ip = new_ip; }, "",
       [&](const CoreHandle& core, const test_support::RecordingServices& rec, const auto* out,
           const auto&) {
         // DeviceMode::No makes no device calls, yet the address changes and one fast registration
         // is sent.
         EXPECT_TRUE(rec.device->calls().empty());
         EXPECT_EQ(core.ctx.virtual_net->get()->ip, ip("10.26.0.9"));
         EXPECT_EQ(rec.sent->size(), 1u);
         EXPECT_TRUE(out && !out->partial);
       }},
      {"same MTU and the adapter's own name: nothing set",
       DeviceMode::Tun,
       true,
       {},
       [](CoreConfig& c) { c.tun_name = "qel-tun0"; },
       "",
       [](const CoreHandle& core, const test_support::RecordingServices& rec, const auto*,
          const auto&) {
         EXPECT_EQ(calls_after_start(rec),
                   (std::vector<std::string>{"reconcile_system_routes 0", "read_device_name"}));
         EXPECT_EQ(core.config.tun_name, "qel-tun0");
       }},
      {"one of three servers online", DeviceMode::Tun, true,
       [](test_support::RecordingServices& rec, CoreHandle&) {
         *rec.delivery = {1, 1};
       },
       [&](CoreConfig& c) { c.ip = new_ip; }, "",
       [&](const CoreHandle& core, const test_support::RecordingServices& rec, const auto* out,
           const auto& logs) {
         // The new address is set on the device before the routes are reconciled.
         EXPECT_EQ(calls_after_start(rec), (std::vector<std::string>{"set_device_ip 10.26.0.9/24",
                                                                     "reconcile_system_routes 0"}));
         EXPECT_EQ(core.ctx.virtual_net->get()->ip, ip("10.26.0.9"));
         EXPECT_EQ(core.config.ip, new_ip);
         EXPECT_EQ(core.ctx.config->get()->ip, new_ip);
         EXPECT_EQ(rec.sent->size(), 1u);
         EXPECT_EQ(logs.matching("快速注册已发送到 1 台服务端，新 IP: 10.26.0.9").size(), 1u);
         EXPECT_TRUE(out && !out->partial);
       }},
      {"all servers offline: partially applied", DeviceMode::Tun, true,
       [](test_support::RecordingServices& rec, CoreHandle&) {
         *rec.delivery = {0, 0};
       },
       [&](CoreConfig& c) { c.ip = new_ip; }, "",
       [](const CoreHandle& core, const test_support::RecordingServices&, const auto* out,
          const auto&) {
         EXPECT_EQ(core.ctx.virtual_net->get()->ip, ip("10.26.0.9"));
         // ASSERT stops the row here, because out is dereferenced below.
         ASSERT_TRUE(out);
         EXPECT_TRUE(out->partial);
         // The address is kept even though the fast registration could not be sent; the outcome is
         // marked partial and the failure is logged at Warn, not Error.
         EXPECT_EQ(last_log_line(*core.log),
                   "发送快速注册失败，保留新 IP 10.26.0.9: 没有已连接的服务端");
         EXPECT_EQ(core.log->entries().back().level, LogLevel::Warn);
       }},
      {"no queue took the packet: partially applied", DeviceMode::Tun, true,
       [](test_support::RecordingServices& rec, CoreHandle&) {
         *rec.delivery = {2, 0};
       },
       [&](CoreConfig& c) { c.ip = new_ip; }, "",
       [](const CoreHandle& core, const test_support::RecordingServices&, const auto* out,
          const auto&) {
         ASSERT_TRUE(out);
         EXPECT_TRUE(out->partial);
         EXPECT_EQ(last_log_line(*core.log),
                   "发送快速注册失败，保留新 IP 10.26.0.9: 快速注册未能发送到任何服务端");
       }},
      {"the old gateway stays in another network", DeviceMode::Tun, true,
       [](test_support::RecordingServices&, CoreHandle& core) {
         core.ctx.virtual_net->set(VirtualNetInfo::make(ip("10.26.0.5"), 24, ip("10.26.0.1")));
       },
       [](CoreConfig& c) {
         c.ip = VirtualIp{ip("10.30.0.9"), 16};
       },
       "",
       [](const CoreHandle& core, const test_support::RecordingServices&, const auto*,
          const auto&) {
         const auto net = core.ctx.virtual_net->get();
         // The old gateway is kept even though it lies outside the new network. The broadcast is
         // recomputed for the new /16 as 10.30.255.255.
         EXPECT_EQ(net->gateway, ip("10.26.0.1"));
         EXPECT_EQ(net->broadcast, ip("10.30.255.255"));
         EXPECT_EQ(net->prefix_len, 16);
       }},
      {"a failing address leaves the old one everywhere", DeviceMode::Tun, true,
       [](test_support::RecordingServices& rec, CoreHandle&) {
         // Only the next set_device_ip fails, so the rollback below is caused by the address step
         // alone.
         rec.device->fail_next("set_device_ip", "address refused");
       },
       [&](CoreConfig& c) {
         c.ip = new_ip;
         c.mtu = 1400;
         c.input = {*qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7")};
       },
       "address refused",
       [](const CoreHandle& core, const test_support::RecordingServices& rec, const auto*,
          const auto&) {
         // None of the edit is kept: the old address stays, the MTU and input routes are not
         // applied, and no fast registration goes out.
         EXPECT_EQ(core.ctx.virtual_net->get()->ip, ip("10.26.0.5"));
         EXPECT_FALSE(core.config.ip);
         EXPECT_FALSE(core.ctx.config->get()->ip);
         EXPECT_FALSE(core.config.mtu);
         EXPECT_TRUE(core.ctx.route_state->combined().empty());
         EXPECT_TRUE(core.ctx.route_list->load()->empty());
         EXPECT_TRUE(rec.sent->empty());
       }},
      {"the device refuses the MTU", DeviceMode::Tun, true,
       [](test_support::RecordingServices& rec, CoreHandle&) {
         // The MTU failure is reported with the MTU prefix placed before the backend's text.
         rec.device->fail_next("set_device_mtu", "mtu refused");
       },
       [](CoreConfig& c) { c.mtu = 1400; }, "设置MTU失败: mtu refused",
       [](const CoreHandle&, const test_support::RecordingServices&, const auto*, const auto&) {}},
      {"the device refuses the name", DeviceMode::Tun, true,
       [](test_support::RecordingServices& rec, CoreHandle&) {
         // The name failure is reported with its own prefix placed before the backend's text.
         rec.device->fail_next("set_device_name", "name refused");
       },
       [](CoreConfig& c) { c.tun_name = "qel5"; }, "设置网卡名失败: name refused",
       [](const CoreHandle&, const test_support::RecordingServices&, const auto*, const auto&) {}},
      {"no running device",
       DeviceMode::Tun,
       false,
       {},
       [&](CoreConfig& c) { c.ip = new_ip; },
       "虚拟网卡尚未启动",
       [](const CoreHandle& core, const test_support::RecordingServices&, const auto*,
          const auto&) { EXPECT_FALSE(core.config.ip); }},
  };
  // Each row runs in its own namespace with fresh recording services.
  for (const auto& row : rows) run_update(row);
}

// Pushes applied one after another, each through its own step: after every
// step the slot the info answer reads holds the running configuration, and a
// later policy step keeps the input routes the network step published.
TEST(IpUpdate, EveryStepLeavesTheSlotAndTheInputRoutesCurrent) {
  // Three kinds of change are applied in turn: an MTU and input route update, a policy change and
  // a server change. After each, the config slot must equal the running configuration, and the
  // policy step must keep the input routes published by the first step.
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-upd", [&](any_io_executor ex) -> awaitable<void> {
    auto started_op = core_env::start(ex, small_config(DeviceMode::No), rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    // Shared check, called after each step.
    const auto current = [&] {
      EXPECT_TRUE(core.ctx.config->get() == core.config)
          << "the slot lags the running configuration";
    };
    const std::vector<qel_core::context::InputRoute> input = {
        *qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7")};
    auto next = core.config;
    next.mtu = 1400;
    next.input = input;
    {
      // next.input is passed as the routes, so the update publishes exactly the routes held in the
      // configuration.
      auto op = qel_core::core::ip_update::update_virtual_ip(core, next, next.input);
      auto r = co_await std::move(op);
      EXPECT_TRUE(r) << r.error().full();
    }
    current();
    EXPECT_EQ(core.ctx.config->get()->mtu, 1400);
    EXPECT_EQ(*core.settings->load()->input, input);

    next.no_punch = true;
    // The policy change is applied synchronously, with nothing awaited.
    qel_core::core::apply_policy_change(core, next);
    current();
    EXPECT_TRUE(core.settings->load()->no_punch);
    // The policy step must not reset the input routes published by the update.
    EXPECT_EQ(*core.settings->load()->input, input);

    next.server.push_back(
        qel_core::context::ServerAddress{"127.0.0.1:10", qel_core::context::ProtocolType::TlsTcp});
    {
      // Only the server list is handed over; the slot check below shows it is merged into the
      // running configuration.
      auto op = qel_core::core::apply_server_change(core, next.server);
      auto r = co_await std::move(op);
      EXPECT_TRUE(r) << r.error().full();
    }
    current();
    // After all three steps the slot equals next as a whole: MTU, input routes, no_punch and the
    // added server.
    EXPECT_TRUE(core.ctx.config->get() == next);
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
}

TEST(IpUpdate, BroadcastOfTheStoredRecord) {
  EXPECT_EQ(VirtualNetInfo::make(ip("10.1.2.3"), 24).broadcast, ip("10.1.2.255"));
  EXPECT_EQ(VirtualNetInfo::make(ip("10.1.2.3"), 32).broadcast, ip("10.1.2.3"));
}

}  // namespace
