// The instance start in a namespace of its own: the order of its steps, the
// peer endpoint sockets, failures that leave nothing open, and repeated
// starts and stops on a fixed port.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/async/channel.h"
#include "core_env.h"
#include "qel_core/core/network_info.h"
#include "support/log_capture.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using core_env::fd_count;
using core_env::small_config;
using qel_core::context::DeviceMode;
using qel_core::core::CoreHandle;

// True when any line contains needle as a substring.
bool contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Starts once per device mode against recording plug-ins and compares the calls they logged, in
// order, against the expected start sequence.
TEST(CoreStartOrder, PlugInsAreCalledInStartOrder) {
  QEL_REQUIRE_NETNS();
  const std::vector<std::string> expected = {"server.init_side",
                                             "peer.init_side",
                                             "server.create_records",
                                             "peer.spawn_peer_tasks",
                                             "data.make_send_context",
                                             "peer.spawn_gossip_tasks",
                                             "data.parity_sender",
                                             "nat.spawn_nat_tasks",
                                             "tunnel.boot",
                                             "data.make_inbound",
                                             "peer.spawn_tunnel_acceptor",
                                             "server.spawn_registration"};
  for (DeviceMode mode : {DeviceMode::Tun, DeviceMode::No}) {
    SCOPED_TRACE(mode == DeviceMode::Tun ? "tun" : "no");
    // A fresh recorder for each mode, so each run's call log starts empty.
    test_support::RecordingServices rec;
    core_env::in_namespace("qel-order", [&](any_io_executor ex) -> awaitable<void> {
      auto started_op = core_env::start(ex, small_config(mode), rec.services());
      auto started = co_await std::move(started_op);
      EXPECT_TRUE(started.handle) << started.handle.error().full();
      if (!started.handle) co_return;
      auto& h = **started.handle;
      // Device inputs exist only in Tun mode.
      EXPECT_EQ(h.has_device_inputs(), mode == DeviceMode::Tun);
      // The route watch, the FEC worker and the two child-group sentinels at least.
      EXPECT_GE(started.group->task_count(), 3u);
      {
        // Shutdown takes the handle by move; afterwards the group the start ran on must have
        // stopped.
        auto op = CoreHandle::shutdown(std::move(*started.handle));
        co_await std::move(op);
      }
      EXPECT_TRUE(started.group->is_stopped());
    });
    // Two calls follow the start order; the checks below expect the two clear_tables calls among
    // the logged lines.
    EXPECT_EQ(rec.log->names().size(), expected.size() + 2);
    auto names = rec.log->names();
    // Cut to the length of the start order so that a count mismatch still shows which calls ran
    // first.
    names.resize(std::min(names.size(), expected.size()));
    EXPECT_EQ(names, expected);
    const auto lines = rec.log->lines();
    EXPECT_TRUE(contains(lines, "server.create_records servers=1 server_group=1 endpoint=0"));
    EXPECT_TRUE(contains(lines, "peer.spawn_peer_tasks endpoint=1"));
    EXPECT_TRUE(contains(lines, "nat.spawn_nat_tasks internal_nat=1 nat_group=1 fec=1"));
    // The boot gets a device sender only in Tun mode.
    EXPECT_TRUE(contains(lines, mode == DeviceMode::Tun
                                    ? "tunnel.boot device_tx=1 internal_nat=1"
                                    : "tunnel.boot device_tx=0 internal_nat=1"));
    EXPECT_TRUE(contains(lines, "server.spawn_registration config=1 registration=1"));
    EXPECT_TRUE(contains(lines, "server.clear_tables"));
    EXPECT_TRUE(contains(lines, "peer.clear_tables"));
  }
}

// A socket held by the test: v6-only so it takes only the IPv6 side of a port.
struct Held {
  std::optional<asio::ip::udp::socket> udp;
  std::optional<asio::ip::tcp::acceptor> tcp;
};

// Binds UDP and, when tcp is set, a listening TCP acceptor on the given IPv6 address and port.
// Because v6_only keeps the IPv4 side free, the instance's IPv6 binds on that port fail while its
// IPv4 binds succeed. Each step throws on failure, and the sockets stay bound for as long as the
// returned Held lives.
Held hold_v6(any_io_executor ex, const char* addr, uint16_t port, bool tcp) {
  Held h;
  const auto a = asio::ip::make_address(addr);
  h.udp.emplace(ex);
  h.udp->open(asio::ip::udp::v6());
  h.udp->set_option(asio::ip::v6_only(true));
  h.udp->bind({a, port});
  if (tcp) {
    h.tcp.emplace(ex);
    h.tcp->open(asio::ip::tcp::v6());
    h.tcp->set_option(asio::ip::v6_only(true));
    h.tcp->bind({a, port});
    h.tcp->listen();
  }
  return h;
}

// Without a configured port, the start opens four endpoints on one kernel-chosen port, in the
// order TCP IPv4, TCP IPv6, then two UDP.
TEST(CoreStartSockets, WithoutAPortEverySocketSharesOne) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-sock", [&](any_io_executor ex) -> awaitable<void> {
    auto started_op = core_env::start(ex, small_config(), rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle) << started.handle.error().full();
    if (!started.handle) co_return;
    const auto local = (*started.handle)->ctx.local_endpoints->get();
    EXPECT_EQ(local.size(), 4u);
    for (const auto& [addr, kind] : local) {
      // The kind and address are printed on failure to show which socket differs.
      EXPECT_EQ(addr.port(), local.front().first.port()) << kind << " " << base::to_string(addr);
      EXPECT_NE(addr.port(), 0);
    }
    // Checked only at the expected size, so the indexing stays in range.
    if (local.size() == 4) {
      EXPECT_EQ(local[0].second, "TCP");
      EXPECT_TRUE(local[0].first.address().is_v4());
      EXPECT_EQ(local[1].second, "TCP");
      EXPECT_TRUE(local[1].first.address().is_v6());
      EXPECT_EQ(local[2].second, "UDP");
      EXPECT_EQ(local[3].second, "UDP");
    }
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
}

TEST(CoreStartSockets, FixedPortWithIPv6RefusedRunsOnIPv4) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  test_support::LogCapture logs;
  core_env::in_namespace("qel-sock", [&](any_io_executor ex) -> awaitable<void> {
    // held must live through the start, or the IPv6 side of port 4000 would be free again.
    auto held = hold_v6(ex, "::", 4000, true);
    auto config = small_config();
    config.tunnel_port = 4000;
    auto started_op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle) << started.handle.error().full();
    if (!started.handle) co_return;
    const auto local = (*started.handle)->ctx.local_endpoints->get();
    // Only the IPv4 TCP and UDP endpoints remain, both on the fixed port.
    EXPECT_EQ(local.size(), 2u);
    for (const auto& [addr, kind] : local) {
      EXPECT_TRUE(addr.address().is_v4());
      EXPECT_EQ(addr.port(), 4000);
    }
    {
      auto op = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(op);
    }
  });
  // Each fallback is logged exactly once: once for the main socket and once for the TCP listener.
  EXPECT_EQ(logs.matching("IPv6 main socket unavailable, falling back to IPv4 only: ").size(), 1u);
  EXPECT_EQ(logs.matching("IPv6 TCP listener unavailable, using IPv4 only: ").size(), 1u);
}

TEST(CoreStartSockets, GivenIPv6AddressThatFailsFailsTheStart) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-sock", [&](any_io_executor ex) -> awaitable<void> {
    // Only UDP on ::1 is held. An IPv6 address given outright gets no IPv4 fallback, so the start
    // must fail with EADDRINUSE.
    auto held = hold_v6(ex, "::1", 4000, false);
    // Counting starts after warm_up, so the runtime's own descriptors are not mistaken for leaks.
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    auto config = small_config();
    config.tunnel_addr = {*base::parse_socket_addr("[::1]:4000")};
    auto started_op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_FALSE(started.handle);
    if (started.handle) co_return;
    EXPECT_TRUE(started.handle.error().is_os(EADDRINUSE)) << started.handle.error().full();
    EXPECT_EQ(fd_count(), before);
    // With no handle to shut down, the test stops the group itself.
    started.group->shutdown();
  });
}

TEST(CoreStartFailures, MtuAboveTheLimitStartsNothing) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-fail", [&](any_io_executor ex) -> awaitable<void> {
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    auto config = small_config();
    config.mtu = 1501;
    auto started_op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_FALSE(started.handle);
    if (started.handle) co_return;
    // Refused before any task or socket is made, after only the two init_side calls recorded
    // below.
    EXPECT_EQ(started.handle.error().full(), "MTU is too large (Maximum mtu: 1500)");
    // Zero tasks: the failed start handed the group nothing to run.
    EXPECT_EQ(started.group->task_count(), 0u);
    EXPECT_EQ(fd_count(), before);
  });
  EXPECT_EQ(rec.log->names(), (std::vector<std::string>{"server.init_side", "peer.init_side"}));
}

TEST(CoreStartFailures, MtuBelowTheLimitLeavesOnlyTheRouteWatch) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  test_support::LogCapture logs;
  core_env::in_namespace("qel-fail", [&](any_io_executor ex) -> awaitable<void> {
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    auto config = small_config();
    config.mtu = 1279;
    // lo is bound before the MTU step that fails here, which the log check after the run confirms.
    config.outbound_interface = "lo";
    auto started_op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_FALSE(started.handle);
    if (started.handle) co_return;
    // 1279 is refused by the later MTU step, not by the first checks that refused 1501.
    EXPECT_EQ(started.handle.error().full(),
              "MTU 必须 >= 1280（P2P 栈 IPv6 MTU 下限），当前配置: 1279");
    // The route watch at most (it also ends by itself once the failed
    // start's route state is gone).
    EXPECT_LE(started.group->task_count(), 1u);
    EXPECT_EQ(fd_count(), before);
    started.group->shutdown();
    {
      auto op = started.group->wait_stopped();
      co_await std::move(op);
    }
    EXPECT_TRUE(started.group->is_stopped());
  });
  EXPECT_EQ(logs.matching("绑定出口网卡: lo").size(), 1u);
  EXPECT_EQ(rec.log->names(), (std::vector<std::string>{"server.init_side", "peer.init_side"}));
}

// Drops CAP_NET_RAW from the calling thread's effective set; threads it
// starts afterwards inherit that.
void drop_net_raw() {
  // Capability version 3 uses two 32-bit data words. CAP_NET_RAW / 32 picks the word and
  // CAP_NET_RAW % 32 the bit, e.g. 13 is word 0, bit 13.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  // Only the effective set is cleared; the permitted set keeps the bit.
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

TEST(CoreStartFailures, WithoutRawSocketRightsTheFixedPortIsFreeAtOnce) {
  QEL_REQUIRE_NETNS();
  for (DeviceMode mode : {DeviceMode::No, DeviceMode::Tun}) {
    test_support::RecordingServices rec;
    // drop_net_raw is passed as the before step, so it runs before the runtime starts and every
    // runtime thread lacks CAP_NET_RAW.
    core_env::in_namespace(
        "qel-fail",
        [&](any_io_executor ex) -> awaitable<void> {
          co_await core_env::warm_up(ex);
          const int before = fd_count();
          auto config = small_config(mode);
          config.tunnel_port = 4100;
          auto started_op = core_env::start(ex, config, rec.services());
          auto started = co_await std::move(started_op);
          EXPECT_FALSE(started.handle);
          if (started.handle) co_return;
          // The raw ICMP socket fails when the start reaches it, with the OS error text appended.
          EXPECT_EQ(started.handle.error().full(),
                    "new Socket RAW ICMPV4 failed: Operation not permitted (os error 1)");
          EXPECT_EQ(fd_count(), before);
          boost::system::error_code ec;
          asio::ip::udp::socket u(ex);
          u.open(asio::ip::udp::v4(), ec);
          // Binding both UDP and TCP on 4100 right away shows the failed start closed its sockets
          // on the fixed port at once.
          if (!ec) u.bind({asio::ip::address_v4::any(), 4100}, ec);
          EXPECT_FALSE(ec) << ec.message();
          asio::ip::tcp::acceptor t(ex);
          t.open(asio::ip::tcp::v4(), ec);
          if (!ec) t.bind({asio::ip::address_v4::any(), 4100}, ec);
          EXPECT_FALSE(ec) << ec.message();
          started.group->shutdown();
        },
        drop_net_raw);
  }
}

TEST(CoreStartFailures, FixedPortHeldElsewhereFailsAndLeavesNothingOpen) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-fail", [&](any_io_executor ex) -> awaitable<void> {
    // The IPv4 UDP side of 4300 is taken before warm_up, so it is already included in before.
    asio::ip::udp::socket held(ex, {asio::ip::udp::v4(), 4300});
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    auto config = small_config();
    config.tunnel_port = 4300;
    auto op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(op);
    EXPECT_FALSE(started.handle);
    if (started.handle) co_return;
    // The bind failure comes back as an OS error, not only as text.
    EXPECT_TRUE(started.handle.error().is_os(EADDRINUSE)) << started.handle.error().full();
    EXPECT_EQ(fd_count(), before);
    started.group->shutdown();
  });
}

TEST(CoreStartFailures, FailedBootClosesWhatTheStartOpened) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  *rec.boot_failure = "Tcp port mapping Failed to bind to 127.0.0.1:1";
  core_env::in_namespace("qel-fail", [&](any_io_executor ex) -> awaitable<void> {
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    auto config = small_config(DeviceMode::Tun);
    config.tunnel_port = 4400;
    auto op = core_env::start(ex, config, rec.services());
    auto started = co_await std::move(op);
    EXPECT_FALSE(started.handle);
    if (started.handle) co_return;
    EXPECT_EQ(started.handle.error().full(), "Tcp port mapping Failed to bind to 127.0.0.1:1");
    EXPECT_EQ(fd_count(), before);
    // The constructor throws if 4400 is still bound, so this also checks that the port was
    // released.
    asio::ip::udp::socket again(ex, {asio::ip::udp::v4(), 4400});
    started.group->shutdown();
  });
  const auto names = rec.log->names();
  // Nothing is recorded after the failed boot.
  EXPECT_EQ(names.back(), "tunnel.boot");
}

// Awaits a start that the test cancels; reaching the line after the await means the start returned
// instead of being cancelled.
awaitable<void> start_and_record(any_io_executor ex, qel_core::context::CoreConfig config,
                                 qel_core::core::CoreServices services,
                                 std::shared_ptr<qel_core::core::TaskGroup> group) {
  auto source = std::make_shared<base::async::WatchSender<qel_core::core::Routes>>(
      base::async::watch<qel_core::core::Routes>({}).first);
  auto op =
      qel_core::core::Core::start(std::move(config), group, qel_core::InstanceLog::create("cancel"),
                                  source, std::move(services));
  auto r = co_await std::move(op);
  ADD_FAILURE() << "the start was not cancelled: " << (r ? "started" : r.error().full());
  (void)ex;
}

TEST(CoreStartFailures, CancelledStartClosesWhatItOpened) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  // tunnel.boot is made to block, so the start is still pending when the cancellation arrives.
  rec.boot_blocks->store(true);
  core_env::in_namespace("qel-fail", [&](any_io_executor ex) -> awaitable<void> {
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    auto config = small_config(DeviceMode::Tun);
    config.tunnel_port = 4500;
    auto group = qel_core::core::TaskGroup::create(ex);
    asio::cancellation_signal cancel;
    // Capacity 1, so the completion handler's single try_send never has to wait.
    auto [tx, rx] = base::async::channel<bool>(1);
    asio::co_spawn(ex, start_and_record(ex, config, rec.services(), group),
                   asio::bind_cancellation_slot(cancel.slot(), [tx](std::exception_ptr e) mutable {
                     // Sends true when the coroutine ended by an exception, which is how the
                     // cancellation ends it.
                     tx.try_send(e != nullptr);
                   }));
    // Yields until the boot is recorded, so the cancellation hits the start inside the blocked
    // boot.
    while (rec.log->names().empty() || rec.log->names().back() != "tunnel.boot") {
      co_await test_async::yield();
    }
    // Terminal cancellation ends the start coroutine, which must close everything it opened so
    // far.
    cancel.emit(asio::cancellation_type::terminal);
    auto ended = co_await rx.receive();
    EXPECT_TRUE(ended.value_or(false));  // ended by the cancellation
    EXPECT_EQ(fd_count(), before);
    // Throws if port 4500 is still bound.
    asio::ip::udp::socket again(ex, {asio::ip::udp::v4(), 4500});
    group->shutdown();
  });
}

TEST(CoreStartCycles, HundredStartsAndStopsOnAFixedPortLeaveNoDescriptor) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-cycle", [&](any_io_executor ex) -> awaitable<void> {
    co_await core_env::warm_up(ex);
    auto config = small_config();
    config.tunnel_port = 4200;
    qel_core::core::NetworkInfo info(config, qel_core::InstanceLog::create("cycles"),
                                     rec.services());
    // NetworkInfo is made before this second warm_up, so whatever it opens is already included in
    // before.
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    // Each cycle reuses port 4200, so a stop that left it bound would fail the next start.
    for (int i = 0; i < 100; ++i) {
      auto r_op = info.start_core(config);
      auto r = co_await std::move(r_op);
      EXPECT_TRUE(r) << "start " << i << ": " << r.error().full();
      if (!r) break;
      {
        auto op = info.stop();
        co_await std::move(op);
      }
    }
    // Across all hundred cycles, every start and stop must give back all its descriptors.
    EXPECT_EQ(fd_count(), before);
  });
}

}  // namespace
