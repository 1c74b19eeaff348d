// The fast re-registration's sends to the online servers: what each server
// that cannot take the packet reports, under the server outbound target.

#include <gtest/gtest.h>

#include "qel_core/core/core_context.h"
#include "qel_core/tunnel_core/server/connection.h"
#include "qel_core/tunnel_core/server/plugin.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server {
namespace {

TEST(FastRegistrationSend, ServersWithoutQueueOrWithAClosedOneAreWarnedAbout) {
  test_support::IoRunner io(1);
  test_support::LogCapture logs;
  auto plugin = make_server_plugin();
  core::CoreContext ctx = core::CoreContext::make();
  plugin->init_side(ctx);
  auto side = ctx.server;
  for (uint32_t id : {0u, 1u, 2u}) side->status->set_online(id, true);
  auto [open_tx, open_rx] = make_server_send_queue(4);
  auto [closed_tx, closed_rx] = make_server_send_queue(4);
  {
    auto gone = std::move(closed_rx);  // the connection task went away
  }
  ServerSet set;
  set.ids = {0, 1, 2};
  set.queues.emplace(0, open_tx);
  set.queues.emplace(2, closed_tx);
  set.status = side->status;
  side->servers.store(std::make_shared<const ServerSet>(std::move(set)));

  base::TransmissionBuffer packet(32);
  auto d = io.run(
      [&] { return plugin->send_to_online_servers(ctx, packet, std::chrono::milliseconds(2000)); });
  EXPECT_EQ(d.connected, 3u);
  EXPECT_EQ(d.reached, 1u);
  const std::string target = "qel_core::tunnel_core::server::outbound";
  auto missing = logs.matching("快速注册发送失败：未找到服务端 1 的发送通道");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("warning " + target), std::string::npos) << missing[0];
  auto closed = logs.matching("向服务端 2 发送快速注册失败: ");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find("warning " + target), std::string::npos) << closed[0];
}

}  // namespace
}  // namespace qel_core::tunnel_core::server
