// The event script on a lost and a regained server connection, and what the
// script and the log may show of a server entry.
#include <gtest/gtest.h>

#include "events_scenario.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using qel_test::Knobs;
using qel_test::LinkKind;
using qel_test::TestServer;

class EventsOverLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(EventsOverLinks, LostAndRegainedConnectionFireTheScript) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions o;
  o.servers = {&server};
  o.link = GetParam();
  EventsServer target;
  target.url = server.url(GetParam());
  target.go_down = [&] { server.stop_listener(GetParam()); };
  target.come_back = [&] { server.start_listener(GetParam()); };
  target.mute = [&](bool on) {
    Knobs k;
    k.muted = on;
    server.set_knobs(k);
  };
  lost_and_regained(runner, o, target, logs);
}

INSTANTIATE_TEST_SUITE_P(ServerEvents, EventsOverLinks,
                         ::testing::Values(LinkKind::TlsTcp, LinkKind::Wss, LinkKind::Quic),
                         [](const auto& info) {
                           return info.param == LinkKind::TlsTcp ? std::string("Tls")
                                  : info.param == LinkKind::Wss  ? std::string("Wss")
                                                                 : std::string("Quic");
                         });

TEST(ServerEventsDisplay, UserInfoOfAListUrlIsNeverShown) {
  const struct {
    const char* entry;
    const char* shown;
  } cases[] = {
      {"dynamic://https://u:secret@lists.example/servers",
       "dynamic://https://lists.example/servers"},
      {"dynamic://https://secret@lists.example", "dynamic://https://lists.example"},
      {"dynamic://servers.example", "dynamic://servers.example"},
      {"tcp://10.0.0.1:29872", "tcp://10.0.0.1:29872"},
      {"wss://relay.example:443", "wss://relay.example:443"},
  };
  for (const auto& c : cases) {
    auto addr = context::parse_server_address(c.entry);
    ASSERT_TRUE(addr);
    EXPECT_EQ(server_display(*addr), c.shown);
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
