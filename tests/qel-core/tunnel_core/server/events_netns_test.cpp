// The event script against the qel-test-server program in a namespace of its
// own: the server process killed and started again on its ports and
// certificate, then muted and unmuted over its control socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "events_scenario.h"
#include "support/netns_util.h"
#include "support/test_certs.h"
#include "support/test_server/test_server_process.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using qel_test::LinkKind;
using qel_test::TestServerProcess;

class EventsWithServerProcess : public ::testing::TestWithParam<LinkKind> {};

TEST_P(EventsWithServerProcess, KilledAndRestartedServerFiresTheScript) {
  QEL_REQUIRE_NETNS();
  ASSERT_TRUE(std::filesystem::exists(TestServerProcess::program_path()))
      << "qel-test-server is not built next to the test executable";
  auto ns = support::NetNs::create("qel-events");
  ASSERT_TRUE(ns) << ns.error().full();
  // The node's threads and the server process both live in the namespace.
  const bool entered = ns->run_inside([&] {
    test_support::LogCapture logs;
    const auto cert = test_support::make_self_signed();
    TestServerProcess process(cert.cert_pem, cert.key_pem);
    ASSERT_TRUE(process.start()) << process.ready_line();
    test_support::IoRunner runner(4);
    const auto kind = GetParam();
    const std::string url =
        kind == LinkKind::Wss    ? "wss://127.0.0.1:" + std::to_string(process.wss_port())
        : kind == LinkKind::Quic ? "quic://127.0.0.1:" + std::to_string(process.quic_port())
                                 : "tcp://127.0.0.1:" + std::to_string(process.tls_port());
    NodeOptions o;
    o.link = GetParam();
    // A second entry, a server list behind user info nothing may show.
    o.external = {ExternalServer{url, cert.fingerprint},
                  ExternalServer{"dynamic://https://u:secret@127.0.0.1:1/list", cert.fingerprint}};
    EventsServer target;
    target.url = url;
    target.go_down = [&] { process.kill(); };
    target.come_back = [&] { ASSERT_TRUE(process.start()) << process.ready_line(); };
    target.mute = [&](bool on) { EXPECT_EQ(process.control(on ? "mute on" : "mute off"), "ok"); };
    std::vector<std::string> calls;
    lost_and_regained(runner, o, target, logs, &calls);
    EXPECT_TRUE(logs.matching("secret").empty()) << logs.matching("secret").front();
    for (const auto& c : calls) EXPECT_EQ(c.find("secret"), std::string::npos) << c;
  });
  ASSERT_TRUE(entered);
}

INSTANTIATE_TEST_SUITE_P(ServerEvents, EventsWithServerProcess,
                         ::testing::Values(LinkKind::TlsTcp, LinkKind::Wss, LinkKind::Quic),
                         [](const auto& info) {
                           return info.param == LinkKind::TlsTcp ? std::string("Tls")
                                  : info.param == LinkKind::Wss  ? std::string("Wss")
                                                                 : std::string("Quic");
                         });

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
