// What the network manager compares a running instance with: the delivery
// and the inbound routes its core was built from, so that nothing published
// between the core's start and the manager's first wait is lost; and how its
// listener ends when the subscription closes.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/sleep.h"
#include "qel-web/join_link.h"
#include "qel-web/temp_cwd.h"
#include "qel_core/context/subscription_link.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/network_info.h"
#include "qel_core/core/route_list.h"
#include "qel_core/managed_config/config_manager.h"
#include "qel_web/api/instance_api.h"
#include "qel_web/instances/core_network.h"
#include "qel_web/instances/runtime_change.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/netns_util.h"
#include "support/test_server/test_server.h"

namespace qel_web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel_core::context::InputRoute;
using qel_core::context::ManagedConfigUpdate;
using qel_core::core::Routes;
using qel_core::managed_config::ConfigManager;

// Builds a delivery from a revision and its TOML text only; the network code is the same in every
// one, so two deliveries differ only in those two fields.
ManagedConfigUpdate delivery(uint64_t revision, std::string toml) {
  ManagedConfigUpdate u;
  u.revision = revision;
  u.toml = std::move(toml);
  u.config.network_code = "m-net";
  return u;
}

InputRoute peer_route(uint8_t third, uint8_t gw) {
  return InputRoute{base::Ipv4(10, 26, 0, gw), base::Ipv4Net(base::Ipv4(192, 168, third, 0), 24)};
}

TEST(RuntimeChangeSources, DifferFromWhatTheCoreRuns) {
  const auto one = delivery(1, "mtu = 1300\n");
  const auto one_again = delivery(1, "mtu = 1280\n");  // the same revision sent anew
  const auto two = delivery(2, "mtu = 1300\n");
  const Routes ab = {peer_route(1, 2), peer_route(2, 3)};
  // These are ab's routes reversed, with one repeated. The second row expects no difference, so
  // routes must be compared as a set, not as a sequence.
  const Routes ba_dup = {peer_route(2, 3), peer_route(1, 2), peer_route(2, 3)};
  const Routes a = {peer_route(1, 2)};
  // held is what the subscription source holds now; running is the delivery the core was built
  // from, or null if there is none; source and published are the two route lists being compared.
  struct Row {
    const char* name;
    std::optional<ManagedConfigUpdate> held;
    const ManagedConfigUpdate* running;
    Routes source;
    Routes published;
    bool differ;
  };
  // With no delivery held, only the route sets decide. A held delivery differs if nothing is
  // running, or if its revision or its TOML differs from the running one. The sixth row shows that
  // content counts even when the revisions match. Matching deliveries still differ if the routes
  // do.
  const Row rows[] = {
      {"plain, same routes", std::nullopt, nullptr, ab, ab, false},
      {"plain, routes in another order with a duplicate", std::nullopt, nullptr, ba_dup, ab, false},
      {"plain, a route more", std::nullopt, nullptr, ab, a, true},
      {"the delivery it was built from", one, &one, ab, ab, false},
      {"a newer delivery", two, &one, ab, ab, true},
      {"the same revision with other content", one_again, &one, ab, ab, true},
      {"a delivery, none built from", one, nullptr, ab, ab, true},
      {"the delivery it runs, routes changed", one, &one, a, ab, true},
  };
  // Each failing row is reported under its name.
  for (const auto& row : rows) {
    EXPECT_EQ(sources_differ_from_core(row.held, row.running, row.source, row.published),
              row.differ)
        << row.name;
  }
}

// The listener of a server-managed instance ends with "subscription source
// closed" once the subscription is released.
TEST(RuntimeChangeSources, ListenerEndsWhenTheSubscriptionCloses) {
  test_support::IoRunner io;
  // A subscription link is all ConfigManager::start needs here; the fixture server is not used.
  auto link = qel_core::context::parse_subscription_link(qel_web_test::kJoinLink);
  ASSERT_TRUE(link) << link.error().full();
  auto logs = std::make_shared<qel_core::LogManager>();
  // The coroutine returns the full text of whatever ended next_change, so the check can compare it
  // as a string.
  auto ended = io.run([&]() -> boost::asio::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto manager = ConfigManager::start(ex, *link);
    auto net =
        core_network_factory()(qel_core::context::CoreConfig{}, logs->get_or_create("s"), manager);
    auto applier = core_change_applier();
    // Releasing the manager before the first wait means next_change finds the source already
    // closed, instead of waiting for a push that never comes.
    manager->release();
    auto change = co_await applier->next_change(*net);
    co_return change ? std::string("a change") : change.error().full();
  });
  EXPECT_EQ(ended, "subscription source closed");
}

// A server-managed file whose join this test server answers, with device
// mode "no"; the core opens a raw ICMPv4 socket, so this needs root.
class ChangeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core opens a raw ICMPv4 socket, so without root the test stops here.
    QEL_REQUIRE_ROOT("the core's raw ICMPv4 socket");
    qel_test::TestServerOptions options;
    // Only the TLS-over-TCP listener is needed, because push() names tls_tcp_url as the only
    // server.
    options.wss = false;
    options.quic = false;
    server_.emplace(options);
  }

  // The join's configuration of `rev`: this server, punching off, `extra`.
  qel_test::ConfigPush push(uint64_t rev, std::string_view extra) {
    qel_test::ConfigPush p;
    p.revision = rev;
    // no_punch turns punching off, and `extra` goes last so each test can add its own keys;
    // push(2, "mtu = 1279\n"), for example, appends one mtu line.
    p.toml = "server = [\"" + server_->tls_tcp_url() + "\"]\ncert_mode = \"" +
             server_->cert_mode_text() + "\"\nno_punch = true\n" + std::string(extra);
    p.managed_ip = base::Ipv4(10, 26, 0, 7);
    p.managed_device_name = "window";
    return p;
  }
  // Saves qel_config/`file` following the join `join_id` at revision 1.
  void save_joined(const std::string& file, const std::string& join_id,
                   std::string_view first_extra = {}) {
    // A fixed 32-byte key. The join is registered before the file that links to it is written, so
    // the instance's first join is answered at revision 1.
    std::array<uint8_t, 32> key;
    key.fill(0x3c);
    server_->add_join({join_id, key, "m-net", "m-dev", push(1, first_extra)});
    fs::create_directories("qel_config");
    qel_web_test::spit("qel_config/" + file,
                       "subscription = \"" + server_->join_link(join_id) +
                           "\"\nnetwork_code = \"local\"\ndevice_mode = \"no\"\n");
  }
  // Returns the log messages recorded under `file`, in the order they were logged.
  static std::vector<std::string> lines(const AppState& state, const std::string& file) {
    std::vector<std::string> out;
    for (auto& e : state.logs->entries(file)) out.push_back(e.message);
    return out;
  }

  // Declared before server_, so the server is destroyed first and the temporary working directory,
  // which holds qel_config, outlives it.
  qel_web_test::TempCwd cwd_;
  std::optional<qel_test::TestServer> server_;
};

// A push and a new inbound route list that arrive after the core started
// but before the manager first waits are both applied.
TEST_F(ChangeWindow, PushAndRoutesBeforeTheFirstWaitAreApplied) {
  auto& server = *server_;
  save_joined("w.toml", "win");
  const InputRoute learned = peer_route(77, 9);
  // Atomic, because the hook sets it on an io thread while the test thread polls it.
  std::atomic<bool> hooked{false};
  InstanceTimings timings;
  // This runs after the core has started but before the manager first waits. It makes both changes
  // inside that window and does not return until each has been seen.
  timings.before_first_change_wait = [&](InstanceNetwork& net) -> boost::asio::awaitable<void> {
    auto* info = core_network_info(net);
    auto manager = std::dynamic_pointer_cast<ConfigManager>(info->managed());
    // Revision 2 is pushed and polled for every 5 ms until the manager's source holds it, so the
    // push has certainly arrived before the first wait.
    server.push_join("win", push(2, "compress = true\n"));
    for (;;) {
      auto held = manager->source().borrow();
      if (held && held->revision == 2) break;
      co_await base::async::sleep(5ms);
    }
    // A learned route is published the same way, and the hook waits until the route source shows
    // it.
    info->core()->ctx.route_state->set_peer_routes({learned});
    auto routes = info->route_source();
    for (;;) {
      auto now = routes.borrow();
      if (std::find(now.begin(), now.end(), learned) != now.end()) break;
      co_await base::async::sleep(5ms);
    }
    hooked = true;
  };
  // Three io threads, so the instance and the api calls can run side by side.
  test_support::IoRunner io(3);
  auto state = AppState::create(core_network_factory(), timings);
  auto started = io.run([&] { return api::handle_start(state, FileReq{"w.toml"}); });
  ASSERT_EQ(started.code, 0) << started.msg;

  auto lines = [&] { return ChangeWindow::lines(state, "w.toml"); };
  auto has_line = [&](std::string_view prefix) {
    auto l = lines();
    return std::any_of(l.begin(), l.end(), [&](const auto& s) { return s.starts_with(prefix); });
  };
  // The change checks below mean anything only once the hook has made both changes inside the
  // window.
  ASSERT_TRUE(support::eventually([&] { return hooked.load(); }, 30s, 10ms))
      << nlohmann::json(lines()).dump();
  // The first line shows the push was applied and the next shows the route change was; each is
  // waited for separately.
  EXPECT_TRUE(support::eventually([&] { return has_line("已应用策略类配置变更"); }, 30s, 10ms))
      << nlohmann::json(lines()).dump();
  EXPECT_TRUE(support::eventually([&] { return has_line("已应用网络变更"); }, 30s, 10ms))
      << nlohmann::json(lines()).dump();
  auto snapshot =
      std::dynamic_pointer_cast<CoreSnapshot>(state.instances->running_snapshot_of("w.toml"));
  ASSERT_NE(snapshot, nullptr);
  // The running snapshot's published route list must include the route learned inside the window.
  auto published = snapshot->ctx.route_list->load();
  ASSERT_NE(published, nullptr);
  EXPECT_NE(std::find(published->begin(), published->end(), learned), published->end());
  EXPECT_TRUE(support::eventually(
      [&] {
        // Parsing without exceptions yields a discarded value for a missing or partly written
        // file; is_object() then fails and the poll retries.
        auto j = nlohmann::json::parse(qel_web_test::slurp("qel_config/.managed/w.toml.json"),
                                       nullptr, false);
        // The persisted state must show revision 2 applied, with its compress key in the last good
        // configuration.
        return j.is_object() && j["applied_revision"] == 2 && j["last_good_config"].is_object() &&
               j["last_good_config"]["compress"] == true;
      },
      30s, 10ms))
      << qel_web_test::slurp("qel_config/.managed/w.toml.json");
  auto stopped = io.run([&] { return api::handle_stop(state, FileReq{"w.toml"}); });
  EXPECT_EQ(stopped.code, 0) << stopped.msg;
}

// A push the instance refuses stays held in the subscription source; a route
// change after it still applies, on the delivery that runs, and the refused
// revision stays recorded as failed.
TEST_F(ChangeWindow, RoutesAfterARefusedPushApplyOnTheRunningDelivery) {
  // Revision 1 sets mtu 1300, which the instance accepts.
  save_joined("r.toml", "ref", "mtu = 1300\n");
  test_support::IoRunner io(3);
  auto state = AppState::create(core_network_factory());
  ASSERT_EQ(io.run([&] { return api::handle_start(state, FileReq{"r.toml"}); }).code, 0);
  auto lines = [&] { return ChangeWindow::lines(state, "r.toml"); };
  auto count = [&](std::string_view prefix) {
    auto l = lines();
    return std::count_if(l.begin(), l.end(), [&](const auto& s) { return s.starts_with(prefix); });
  };
  // Parsed without exceptions, so an unreadable file reads as a non-object and the poll keeps
  // going.
  auto state_file = [] {
    return nlohmann::json::parse(qel_web_test::slurp("qel_config/.managed/r.toml.json"), nullptr,
                                 false);
  };
  // Waits until revision 1 is both running and recorded as applied, so the later push is a runtime
  // change.
  ASSERT_TRUE(support::eventually(
      [&] {
        auto j = state_file();
        return state.instances->status("r.toml") == InstanceStatus::Running && j.is_object() &&
               j["applied_revision"] == 1;
      },
      30s, 10ms))
      << nlohmann::json(lines()).dump();

  // Revision 2 sets mtu 1279. The expected message below refuses it because it is under the floor
  // of 1280.
  server_->push_join("ref", push(2, "mtu = 1279\n"));
  ASSERT_TRUE(support::eventually([&] { return state_file()["failed_revision"] == 2; }, 30s, 10ms))
      << qel_web_test::slurp("qel_config/.managed/r.toml.json");
  // Exactly one failure line: the refused revision is tried once, not retried.
  EXPECT_EQ(count("应用运行期变化失败: 快照 MTU 1279 低于下限 1280"), 1);

  auto snapshot =
      std::dynamic_pointer_cast<CoreSnapshot>(state.instances->running_snapshot_of("r.toml"));
  ASSERT_NE(snapshot, nullptr);
  const InputRoute learned = peer_route(78, 9);
  // Learned routes are set on the running snapshot's own route state, after the refusal.
  snapshot->ctx.route_state->set_peer_routes({learned});
  ASSERT_TRUE(support::eventually(
      [&] {
        auto published = snapshot->ctx.route_list->load();
        return published &&
               std::find(published->begin(), published->end(), learned) != published->end();
      },
      30s, 10ms))
      << nlohmann::json(lines()).dump();
  // The route change is applied once, on the delivery still running.
  EXPECT_TRUE(support::eventually([&] { return count("已应用网络变更") == 1; }, 30s, 10ms))
      << nlohmann::json(lines()).dump();
  // Still one failure line, so the route change did not try revision 2 again.
  EXPECT_EQ(count("应用运行期变化失败"), 1) << nlohmann::json(lines()).dump();
  const auto j = state_file();
  // The state keeps revision 1 as applied and revision 2 as failed, with the refusal as the last
  // error.
  EXPECT_EQ(j["applied_revision"], 1) << j.dump();
  EXPECT_EQ(j["failed_revision"], 2) << j.dump();
  EXPECT_EQ(j["last_error"], "快照 MTU 1279 低于下限 1280，已拒绝应用") << j.dump();
  auto stopped = io.run([&] { return api::handle_stop(state, FileReq{"r.toml"}); });
  EXPECT_EQ(stopped.code, 0) << stopped.msg;
}

}  // namespace
}  // namespace qel_web
