// The event script on a lost and a regained server connection, and what the
// script and the log may show of a server entry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server_node.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using qel_test::Knobs;
using qel_test::LinkKind;
using qel_test::TestServer;

// A script that appends its arguments, one call per line, to a file.
class RecordingScript {
 public:
  RecordingScript() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qel-events-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    script_ = dir_ / "event.sh";
    out_ = dir_ / "calls.txt";
    std::ofstream(script_) << "#!/bin/sh\necho \"$@\" >> '" << out_.string() << "'\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  ~RecordingScript() { std::filesystem::remove_all(dir_); }
  std::string path() const { return script_.string(); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool wait_call(const std::string& line) const {
    return ServerNode::eventually([&] {
      auto c = calls();
      return std::find(c.begin(), c.end(), line) != c.end();
    });
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_, script_, out_;
};

class EventsOverLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(EventsOverLinks, LostAndRegainedConnectionFireTheScript) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer server;
  RecordingScript script;
  NodeOptions o;
  o.servers = {&server};
  o.link = GetParam();
  o.event_script = script.path();
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  const std::string url = GetParam() == LinkKind::Wss ? server.wss_url() : server.tls_tcp_url();
  const std::string reconnected = "reconnected --server " + url +
                                  " --ip 10.26.0.2 --prefix-length 24 --gateway 10.26.0.1"
                                  " --broadcast 10.26.0.255";
  // The listener goes away with its connections, then comes back on its port.
  server.stop_listener(GetParam());
  ASSERT_TRUE(script.wait_call("disconnected --server " + url));
  server.start_listener(GetParam());
  ASSERT_TRUE(script.wait_call(reconnected));
  ASSERT_TRUE(node.wait_online(0));

  // A mute server: the silence ends the data loop.
  const size_t before = script.calls().size();
  Knobs mute;
  mute.muted = true;
  server.set_knobs(mute);
  ASSERT_TRUE(ServerNode::eventually(
      [&] { return !logs.matching("Error on data_handle_loop: timeout").empty(); }));
  ASSERT_TRUE(ServerNode::eventually([&] { return script.calls().size() > before; }));
  EXPECT_EQ(script.calls()[before], "disconnected --server " + url);
  server.set_knobs(Knobs{});
  ASSERT_TRUE(ServerNode::eventually([&] {
    auto c = script.calls();
    return std::count(c.begin(), c.end(), reconnected) >= 2;
  }));
}

INSTANTIATE_TEST_SUITE_P(ServerEvents, EventsOverLinks,
                         ::testing::Values(LinkKind::TlsTcp, LinkKind::Wss), [](const auto& info) {
                           return info.param == LinkKind::TlsTcp ? std::string("Tls")
                                                                 : std::string("Wss");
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
    auto addr = parse_server_address(c.entry);
    ASSERT_TRUE(addr);
    EXPECT_EQ(server_display(*addr), c.shown);
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
