// Repeated starts and stops of an instance that really registers with a
// server: every cycle opens the TLS connection, registers, and must give
// back every descriptor it opened, the server's side of each connection
// included.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core_env.h"
#include "qel_core/context/server_address.h"
#include "qel_core/core/network_info.h"
#include "qel_core/core_wiring.h"
#include "support/test_server/test_server.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using core_env::fd_count;
using namespace std::chrono_literals;

// Polls `pred` on the runtime (without blocking its threads) until it holds
// or `limit` passes.
template <class P>
awaitable<bool> eventually(any_io_executor ex, P pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return pred();
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// What each open descriptor is, for the failure message.
std::string fd_listing() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + " -> " +
           std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

TEST(CoreStartCycles, HundredRegistrationsWithALiveServerLeaveNoDescriptor) {
  QEL_REQUIRE_NETNS();
  // The server's listener threads are made inside the namespace, so they
  // listen on its loopback.
  std::optional<qel_test::TestServer> server;
  core_env::in_namespace(
      "qel-cycle-srv",
      [&](any_io_executor ex) -> awaitable<void> {
        co_await core_env::warm_up(ex);
        auto config = core_env::small_config();
        auto addr = qel_core::context::parse_server_address(server->tls_tcp_url());
        EXPECT_TRUE(addr);
        if (!addr) co_return;
        config.server = {*addr};
        config.cert_mode = qel_core::context::CertMode::finger(server->cert().fingerprint);
        config.cert_mode_configured = true;
        config.tunnel_port = 4210;
        qel_core::core::NetworkInfo info(config, qel_core::InstanceLog::create("cycles"),
                                         qel_core::wired_core_services());
        co_await core_env::warm_up(ex);
        const int before = fd_count();
        const std::string before_listing = fd_listing();
        std::string counts;  // after each cycle, for the failure message
        for (int i = 0; i < 100; ++i) {
          auto r_op = info.start_core(config);
          auto r = co_await std::move(r_op);
          EXPECT_TRUE(r) << "start " << i << ": " << r.error().full();
          if (!r) break;
          auto d_op = info.start_device();
          auto d = co_await std::move(d_op);
          EXPECT_TRUE(d) << "registration " << i << ": " << d.error().full();
          if (d) {
            EXPECT_TRUE(server->network().contains(d->ip)) << "cycle " << i;
          }
          {
            auto op = info.stop();
            co_await std::move(op);
          }
          // The next registration must meet a server that saw this one go.
          auto gone_op = eventually(ex, [&] { return server->online_count() == 0; });
          const bool gone = co_await std::move(gone_op);
          EXPECT_TRUE(gone) << "cycle " << i;
          if (!d || !gone) break;
          counts += " " + std::to_string(fd_count());
        }
        // The server closes its side of the last connection on its own threads.
        auto settled_op = eventually(ex, [&] { return fd_count() == before; });
        co_await std::move(settled_op);
        EXPECT_EQ(fd_count(), before) << "before:\n"
                                      << before_listing << "after:\n"
                                      << fd_listing() << "per cycle:" << counts;
      },
      [&] { server.emplace(); });
  server.reset();
}

}  // namespace
