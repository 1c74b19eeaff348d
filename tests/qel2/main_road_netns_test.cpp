// The main road end to end: three namespaces (server, A, B) joined by veth
// pairs, the test relay server in its own namespace and one qel-test-node
// process in A and in B, each started from one configuration file. Traffic
// crosses the TUN devices, the nodes and the relay as it does for a user.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns_topology.h"
#include "support/netns_util.h"

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace main_road_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file in binary. A missing file gives an empty string, which the polling loops
// treat as "not yet".
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates whatever the file held before.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using support::eventually;

using TempDir = ::support::TempDir;

// A program run in a namespace (`ip netns exec` replaces itself with the
// program, so the pid is the program's); output goes to files.
class Process {
 public:
  // The argument strings are built before fork, so the child only redirects and execs.
  Process(const std::string& ns, std::vector<std::string> args, const fs::path& log) : log_(log) {
    std::vector<std::string> argv_s{"ip", "netns", "exec", ns};
    for (auto& a : args) argv_s.push_back(std::move(a));
    std::vector<char*> argv;
    // These pointers into argv_s stay valid because argv_s is not changed again.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string log_s = log.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // In the child, stdin comes from /dev/null and stdout and stderr both go to the log, then
      // the program is exec'd. Status 127 marks a failed exec.
      int o = ::open(log_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Only a process not yet reaped is stopped: SIGTERM first, then SIGKILL and a blocking waitpid
  // after 10 s, so no zombie is left behind.
  ~Process() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(10s)) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
      }
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string output() const { return read_file(log_); }

  // The status is cached once reaped. A normal exit gives its code, and death by signal gives 128
  // + signal number; for example, SIGTERM (15) gives 143.
  std::optional<int> poll_exit() {
    if (code_) return code_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_)
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return code_;
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    // The result of eventually is ignored; code_ stays empty if the limit passes while the program
    // still runs.
    eventually([&] { return poll_exit().has_value(); }, limit);
    return code_;
  }
  // Tests expect 0 here, so the program must exit cleanly on SIGTERM.
  std::optional<int> terminate() {
    ::kill(pid_, SIGTERM);
    return wait_exit();
  }
  // The first line starting with "ready " (waits while the program runs).
  std::optional<std::string> wait_ready() {
    // Each poll rereads the whole log from the start. The wait ends once a "ready " line exists or
    // the program has exited; nullopt means no ready line was seen.
    std::optional<std::string> line;
    eventually([&] {
      std::istringstream in(output());
      for (std::string l; std::getline(in, l);)
        if (l.rfind("ready ", 0) == 0) line = l;
      return line.has_value() || poll_exit().has_value();
    });
    return line;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

std::string field(const std::string& line, const std::string& key) {
  const std::regex re(key + "=([^ /]+)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : std::string();
}

// The server's address on va and on vb; each node's namespace reaches only its own one.
constexpr const char* kServerA = "10.98.1.1";
constexpr const char* kServerB = "10.98.2.1";

// The three namespaces, the server and the two nodes' files.
class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    // srv(), a() and b() index namespaces_ as 0, 1 and 2, so this order must not change.
    for (const char* role : {"road-s", "road-a", "road-b"}) {
      auto ns = support::NetNs::create(role);
      ASSERT_TRUE(ns) << ns.error().full();
      namespaces_.push_back(std::move(*ns));
    }
    const auto& s = srv().name();
    // Each veth pair puts road0 in a node's namespace and its peer in the server's. Both nodes can
    // use the name road0 because link names are per namespace.
    ASSERT_EQ(support::run_command({"ip", "link", "add", "road0", "netns", a().name(), "type",
                                    "veth", "peer", "name", "va", "netns", s}),
              0);
    ASSERT_EQ(support::run_command({"ip", "link", "add", "road0", "netns", b().name(), "type",
                                    "veth", "peer", "name", "vb", "netns", s}),
              0);
    // The server ends take .1 of each /24 and the nodes take .2 below, so A and B share no subnet
    // and only reach each other through the tunnel.
    for (auto args :
         std::vector<std::vector<std::string>>{{"addr", "add", "10.98.1.1/24", "dev", "va"},
                                               {"addr", "add", "10.98.2.1/24", "dev", "vb"},
                                               {"link", "set", "va", "up"},
                                               {"link", "set", "vb", "up"}}) {
      auto r = srv().ip(args);
      ASSERT_TRUE(r) << r.error().full();
    }
    for (auto [ns, addr] : {std::pair{&a(), "10.98.1.2/24"}, std::pair{&b(), "10.98.2.2/24"}}) {
      auto r = ns->ip({"addr", "add", addr, "dev", "road0"});
      ASSERT_TRUE(r) << r.error().full();
      r = ns->ip({"link", "set", "road0", "up"});
      ASSERT_TRUE(r) << r.error().full();
    }
    // Control socket the server answers "clients" queries on; clients() uses it.
    socket_ = dir_.path() / "control.sock";
    // Listens on TLS, WSS and QUIC, so each transport instantiation finds its port open.
    server_ = std::make_unique<Process>(
        s,
        std::vector<std::string>{QEL_TEST_SERVER_BINARY, "--listen", "0.0.0.0", "--tls", "29872",
                                 "--wss", "29873", "--quic", "29874", "--control",
                                 socket_.string()},
        dir_.path() / "server.log");
    auto ready = server_->wait_ready();
    ASSERT_TRUE(ready) << server_->output();
  }

  const support::NetNs& srv() const { return namespaces_[0]; }
  const support::NetNs& a() const { return namespaces_[1]; }
  const support::NetNs& b() const { return namespaces_[2]; }

  // "tcp://…" (TLS), "wss://…" or "quic://…" for the server address seen
  // from a node.
  static std::string server_url(const std::string& scheme, const char* addr) {
    const char* port = scheme == "wss" ? ":29873" : scheme == "quic" ? ":29874" : ":29872";
    return scheme + "://" + addr + port;
  }

  // Writes `name`.toml and starts a node from it.
  std::unique_ptr<Process> start_node(const support::NetNs& ns, const std::string& name,
                                      const std::string& toml) {
    // Config and log are named after `name`, so reusing a name in one test overwrites both.
    const auto conf = dir_.path() / (name + ".toml");
    write_file(conf, toml);
    return std::make_unique<Process>(
        ns.name(), std::vector<std::string>{QEL_TEST_NODE_BINARY, conf.string(), "--threads", "2"},
        dir_.path() / (name + ".log"));
  }

  // Both nodes get the same network_code "road" and differ only in device_id and server address.
  static std::string base_toml(const std::string& url, const std::string& device) {
    return "network_code = \"road\"\nserver = [\"" + url + "\"]\ndevice_id = \"" + device + "\"\n";
  }

  // Pings until one answer comes (bounded).
  static bool pings(const support::NetNs& from, const std::string& to) {
    // One ping with a 1 s wait per try, retried until eventually's default limit.
    return eventually([&] { return from.exec({"ping", "-c", "1", "-W", "1", to}) == 0; });
  }

  std::string clients() const { return support::unix_command(socket_, "clients road"); }

  // Declared before server_, so the server process is stopped before the directory holding its log
  // and socket goes.
  TempDir dir_;
  std::vector<support::NetNs> namespaces_;
  fs::path socket_;
  std::unique_ptr<Process> server_;
};

// The MainRoad fixture, parameterized by transport scheme.
class MainRoadTransport : public MainRoad, public ::testing::WithParamInterface<std::string> {};

TEST_P(MainRoadTransport, NodesPingEachOtherAndTheGatewayThroughTun) {
  const auto scheme = GetParam();
  const auto events = dir_.path() / "events-a";
  const auto script = dir_.path() / "event.sh";
  // The hook appends its arguments as one line to events-a, so the test can read what node A
  // announced.
  write_file(script, "#!/bin/sh\necho \"$@\" >> " + events.string() + "\n");
  // Without execute permission the node could not run the script.
  fs::permissions(script, fs::perms::owner_all);

  auto node_a = start_node(a(), "a",
                           base_toml(server_url(scheme, kServerA), "node-a") + "event_script = \"" +
                               script.string() + "\"\n");
  auto node_b = start_node(b(), "b", base_toml(server_url(scheme, kServerB), "node-b"));
  auto ready_a = node_a->wait_ready();
  auto ready_b = node_b->wait_ready();
  ASSERT_TRUE(ready_a) << node_a->output();
  ASSERT_TRUE(ready_b) << node_b->output();
  // Each node's virtual address comes from its ready line; the two must differ.
  const auto ip_a = field(*ready_a, "ip");
  const auto ip_b = field(*ready_b, "ip");
  ASSERT_NE(ip_a, ip_b);

  EXPECT_TRUE(pings(a(), ip_b)) << node_a->output();
  EXPECT_TRUE(pings(b(), ip_a)) << node_b->output();
  EXPECT_TRUE(pings(a(), "10.26.0.1"));

  ASSERT_TRUE(
      eventually([&] { return read_file(events).find("device_applied") != std::string::npos; }));
  const auto line = read_file(events);
  // The device_applied event must carry A's address followed by another argument, and an MTU of
  // 1380.
  EXPECT_NE(line.find("device_applied --ip " + ip_a + " "), std::string::npos) << line;
  EXPECT_NE(line.find("--mtu 1380"), std::string::npos) << line;

  // Status 0 shows each node shut down cleanly on SIGTERM.
  EXPECT_EQ(node_a->terminate(), 0) << node_a->output();
  EXPECT_EQ(node_b->terminate(), 0) << node_b->output();
}

// One instantiation per transport, each under its own suite prefix.
INSTANTIATE_TEST_SUITE_P(Tls, MainRoadTransport, ::testing::Values(std::string("tcp")));
INSTANTIATE_TEST_SUITE_P(Wss, MainRoadTransport, ::testing::Values(std::string("wss")));
INSTANTIATE_TEST_SUITE_P(Quic, MainRoadTransport, ::testing::Values(std::string("quic")));

TEST_F(MainRoad, InputRouteReachesANetworkBehindAPeerAndGoesOnStop) {
  // 192.168.77.1 sits on a link in B's namespace (a veth pair there); B lets it out, A routes
  // the network through B.
  for (auto args : std::vector<std::vector<std::string>>{
           {"link", "add", "road77", "type", "veth", "peer", "name", "road77p"},
           {"addr", "add", "192.168.77.1/24", "dev", "road77"},
           {"link", "set", "road77p", "up"},
           {"link", "set", "road77", "up"}}) {
    auto r = b().ip(args);
    ASSERT_TRUE(r) << r.error().full();
  }

  auto node_b = start_node(b(), "b",
                           base_toml(server_url("tcp", kServerB), "node-b") +
                               "ip = \"10.26.0.20\"\noutput = [\"192.168.77.0/24\"]\n");
  auto ready_b = node_b->wait_ready();
  ASSERT_TRUE(ready_b) << node_b->output();
  ASSERT_EQ(field(*ready_b, "ip"), "10.26.0.20");
  auto node_a = start_node(a(), "a",
                           base_toml(server_url("tcp", kServerA), "node-a") +
                               "input = [\"192.168.77.0/24,10.26.0.20\"]\n");
  ASSERT_TRUE(node_a->wait_ready()) << node_a->output();

  // A's kernel routes for that network; empty output means none.
  auto routes = [&] {
    std::string out;
    a().exec({"ip", "route", "show", "192.168.77.0/24"}, &out);
    return out;
  };
  EXPECT_TRUE(eventually([&] { return routes().find("192.168.77.0/24") != std::string::npos; }))
      << routes();
  EXPECT_TRUE(pings(a(), "192.168.77.1")) << node_a->output() << node_b->output();

  EXPECT_EQ(node_a->terminate(), 0) << node_a->output();
  // Checked right after A has exited: its route must already be gone, while B still runs.
  EXPECT_EQ(routes().find("192.168.77.0/24"), std::string::npos) << routes();
  EXPECT_EQ(node_b->terminate(), 0) << node_b->output();
}

TEST_F(MainRoad, DeletedDeviceEndsTheNodeAndTheServerSeesItOffline) {
  auto node_b = start_node(b(), "b", base_toml(server_url("tcp", kServerB), "node-b"));
  auto ready_b = node_b->wait_ready();
  ASSERT_TRUE(ready_b) << node_b->output();
  const auto ip_b = field(*ready_b, "ip");
  const auto dev = field(*ready_b, "dev");
  // The server's client list marks a virtual address as "<ip>:on" or "<ip>:off"; B must first show
  // as online.
  ASSERT_TRUE(eventually([&] { return clients().find(ip_b + ":on") != std::string::npos; }))
      << clients();

  // Deletes B's TUN device, named on its ready line, from outside the node.
  ASSERT_TRUE(b().ip({"link", "delete", dev}));
  // Waits up to 20 s by default; B must exit by itself with a non-zero status.
  const auto code = node_b->wait_exit();
  ASSERT_TRUE(code) << node_b->output();
  EXPECT_NE(*code, 0) << node_b->output();
  // After the node dies, the server must mark its address offline.
  EXPECT_TRUE(eventually([&] { return clients().find(ip_b + ":off") != std::string::npos; }))
      << clients();
}

}  // namespace
}  // namespace main_road_test
