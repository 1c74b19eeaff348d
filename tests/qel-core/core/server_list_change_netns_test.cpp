// Moving a running instance to another server list: removed servers' tasks
// stop, new ones start under fresh ids, kept ones keep their connection and
// status throughout. Real test servers on the namespace's loopback.

#include <gtest/gtest.h>

#include <optional>

#include "core_env.h"
#include "qel_core/context/server_address.h"
#include "qel_core/core/change_runtime.h"
#include "qel_core/core/network_info.h"
#include "qel_core/core_wiring.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_server/test_server.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using qel_core::context::ServerAddress;
using qel_core::core::CoreHandle;

// The instance's virtual address; s1->links(kNode) later counts the test server's links from this
// node.
const base::Ipv4 kNode(10, 26, 0, 7);

// The parse result is dereferenced without a check, so only URLs the parser accepts may be passed;
// every caller here passes a test server's own URL.
ServerAddress address_of(const std::string& url) {
  return *qel_core::context::parse_server_address(url);
}

// Returns true only when a status entry exists for the id and marks it online, so an id whose
// entry was removed reads as offline.
bool online(const CoreHandle& core, uint32_t id) {
  auto s = core.ctx.server->status->get(id);
  return s && s->online;
}

// Returns the server ids in list order, read from the currently published server snapshot.
std::vector<uint32_t> ids(const CoreHandle& core) { return core.ctx.server->servers.load()->ids; }

// The frames a test server recorded as bare serve as its registration count; comparing the count
// before and after a list change shows whether a kept connection registered again.
size_t registrations(const qel_test::TestServer& s) {
  return s.count_frames([](const qel_test::RecordedFrame& f) { return f.bare; });
}

// Matches an entry whose message equals the text exactly, not one that merely contains it.
bool instance_log_has(const qel_core::InstanceLog& log, const std::string& text) {
  for (const auto& e : log.entries()) {
    if (e.message == text) return true;
  }
  return false;
}

awaitable<base::Result<void>> change(CoreHandle& core, std::vector<ServerAddress> servers) {
  auto op = qel_core::core::apply_server_change(core, std::move(servers));
  co_return co_await std::move(op);
}

// The three test servers are created by the second lambda given to in_namespace and destroyed
// after it returns. The coroutine dereferences all three, so they must already exist when it runs.
TEST(ServerListChange, KeptServersStayOnlineRemovedStopNewStart) {
  QEL_REQUIRE_NETNS();
  test_support::LogCapture logs;
  std::optional<qel_test::TestServer> s1, s2, s3;
  core_env::in_namespace(
      "qel-srvlist",
      [&](any_io_executor) -> awaitable<void> {
        auto config = core_env::small_config();
        const auto a1 = address_of(s1->tls_tcp_url());
        const auto a2 = address_of(s2->tls_tcp_url());
        const auto a3 = address_of(s3->tls_tcp_url());
        // The first two servers get ids 0 and 1 in this order, which the online checks and the
        // later reorder to {1, 0} rely on.
        config.server = {a1, a2};
        config.ip = qel_core::context::VirtualIp{kNode, 24};
        auto log = qel_core::InstanceLog::create("srvlist");
        qel_core::core::NetworkInfo info(config, log, qel_core::wired_core_services());
        {
          auto op = info.start_core(config);
          auto r = co_await std::move(op);
          EXPECT_TRUE(r) << r.error().full();
          // Without a started core, info.core() below would have nothing to refer to, so the test
          // ends here.
          if (!r) co_return;
        }
        {
          auto op = info.start_device();
          auto r = co_await std::move(op);
          EXPECT_TRUE(r) << r.error().full();
        }
        auto& core = *info.core();
        EXPECT_TRUE(support::eventually([&] { return online(core, 0) && online(core, 1); }));
        // The baseline is taken after both servers are online; an equal count later proves s1's
        // kept link never registered again.
        const size_t s1_regs = registrations(*s1);

        // Order only: nothing stops or starts, the views follow the order.
        {
          std::vector<ServerAddress> list{a2, a1};
          auto r = co_await change(core, std::move(list));
          EXPECT_TRUE(r);
        }
        // Ids follow the address, not the position: swapping a1 and a2 swaps their ids.
        EXPECT_EQ(ids(core), (std::vector<uint32_t>{1, 0}));
        EXPECT_TRUE(online(core, 0) && online(core, 1)) << "kept servers keep their status";
        EXPECT_TRUE(logs.matching("已停止服务端连接任务").empty());
        EXPECT_TRUE(logs.matching("已为新增服务端创建连接任务").empty());
        EXPECT_TRUE(instance_log_has(*log, "已应用服务端地址变更"));

        // S2 out, S3 in: S2's task stops (id 1), S3 gets id 2; S1 stays online.
        {
          std::vector<ServerAddress> list{a1, a3};
          auto r = co_await change(core, std::move(list));
          EXPECT_TRUE(r);
        }
        EXPECT_TRUE(online(core, 0)) << "a kept server is not reset to offline";
        // a2's id 1 is retired and a3 takes the next unused id, 2, while a1 keeps 0.
        EXPECT_EQ(ids(core), (std::vector<uint32_t>{0, 2}));
        EXPECT_EQ(logs.matching("已停止服务端连接任务: 1 " + qel_core::context::server_display(a2))
                      .size(),
                  1u);
        EXPECT_EQ(
            logs.matching("已为新增服务端创建连接任务: 2 " + qel_core::context::server_display(a3))
                .size(),
            1u);
        EXPECT_TRUE(support::eventually([&] { return online(core, 2); }));
        EXPECT_TRUE(support::eventually([&] { return s2->online_count() == 0; }))
            << "the removed server saw the node go";
        EXPECT_FALSE(core.ctx.server->status->get(1)) << "no status left for a removed server";
        // The removed server's rpc entry is gone as well as its status.
        EXPECT_EQ(core.ctx.server->rpc.load()->count(1), 0u);
        EXPECT_EQ(s1->links(kNode), 1u);
        EXPECT_EQ(registrations(*s1), s1_regs) << "the kept connection never registered again";
        EXPECT_EQ(core.config.server, (std::vector<ServerAddress>{a1, a3}));

        // The same address over another transport is another server.
        auto a1_wss = address_of(s1->wss_url());
        {
          std::vector<ServerAddress> list{a1_wss, a3};
          auto r = co_await change(core, std::move(list));
          EXPECT_TRUE(r);
        }
        // s1 over wss is a different server from s1 over TLS/TCP, so id 0 is dropped and s1
        // rejoins as 3, while a3 keeps 2.
        EXPECT_EQ(ids(core), (std::vector<uint32_t>{3, 2}));
        EXPECT_TRUE(support::eventually([&] { return online(core, 3); }));
        EXPECT_TRUE(online(core, 2));

        // A server that leaves and comes back gets a new id.
        {
          std::vector<ServerAddress> list{a1_wss, a3, a2};
          auto r = co_await change(core, std::move(list));
          EXPECT_TRUE(r);
        }
        // a2 rejoins as 4, not under its old id 1; ids are not reused here.
        EXPECT_EQ(ids(core), (std::vector<uint32_t>{3, 2, 4}));
        EXPECT_TRUE(support::eventually([&] { return online(core, 4); }));

        // With the instance's tasks stopped nothing changes.
        core.group->shutdown();
        {
          std::vector<ServerAddress> list{a1};
          auto r = co_await change(core, std::move(list));
          // Once the group is shut down the change is refused with an error, and config.server
          // keeps the last list that was applied.
          EXPECT_FALSE(r);
          if (!r) {
            EXPECT_EQ(r.error().full(), "服务端连接任务已停止，无法应用地址变更");
          }
        }
        EXPECT_EQ(core.config.server, (std::vector<ServerAddress>{a1_wss, a3, a2}));
        auto op = info.stop();
        co_await std::move(op);
      },
      [&] {
        s1.emplace();
        s2.emplace();
        s3.emplace();
      });
  // The servers are destroyed only after in_namespace returns, so they outlive the instance and
  // its stop.
  s1.reset();
  s2.reset();
  s3.reset();
}

}  // namespace
