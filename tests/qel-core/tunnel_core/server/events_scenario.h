#pragma once
// What the event-script tests share, whether the server runs in this process
// or as the qel-test-server program: a script that records its calls, and the
// scenario of a lost, regained, muted and unmuted server connection.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "server_node.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server::testing {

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
  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_, script_, out_;
};

// How a test drives its server: the node's entry, the server going away with
// its connections and coming back on its port, and silence on and off.
struct EventsServer {
  std::string url;
  std::function<void()> go_down;
  std::function<void()> come_back;
  std::function<void(bool)> mute;
};

// Runs the node given by `options` (its event script set here) against
// `server`: "disconnected" when the server goes, "reconnected" with the
// network when it is back; a muted server ends the data loop on time-out,
// unmuted it is reached again. `calls`, when given, receives every call of
// the script.
inline void lost_and_regained(test_support::IoRunner& runner, NodeOptions options,
                              const EventsServer& server, test_support::LogCapture& logs,
                              std::vector<std::string>* calls = nullptr) {
  RecordingScript script;
  struct Out {
    const RecordingScript& script;
    std::vector<std::string>* calls;
    ~Out() {
      if (calls) *calls = script.calls();
    }
  } out{script, calls};
  options.event_script = script.path();
  ServerNode node(runner, options);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  const std::string disconnected = "disconnected --server " + server.url;
  const std::string reconnected = "reconnected --server " + server.url +
                                  " --ip 10.26.0.2 --prefix-length 24 --gateway 10.26.0.1"
                                  " --broadcast 10.26.0.255";
  server.go_down();
  ASSERT_TRUE(script.wait_call(disconnected));
  server.come_back();
  ASSERT_TRUE(script.wait_call(reconnected));
  ASSERT_TRUE(node.wait_online(0));

  // A mute server: the silence ends the data loop.
  const size_t before = script.calls().size();
  server.mute(true);
  ASSERT_TRUE(ServerNode::eventually(
      [&] { return !logs.matching("Error on data_handle_loop: timeout").empty(); }));
  ASSERT_TRUE(ServerNode::eventually([&] { return script.calls().size() > before; }));
  EXPECT_EQ(script.calls()[before], disconnected);
  server.mute(false);
  ASSERT_TRUE(ServerNode::eventually([&] {
    auto c = script.calls();
    return std::count(c.begin(), c.end(), reconnected) >= 2;
  }));
}

}  // namespace qel_core::tunnel_core::server::testing
