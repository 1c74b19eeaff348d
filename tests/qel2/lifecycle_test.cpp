// An instance's life through the qel2 program: the binary in a temporary
// directory, the in-process test relay server on loopback, device mode "no".
// The core opens a raw ICMPv4 socket, so these tests need root.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qel-web/http_client.h"
#include "qel2/qel2_process.h"
#include "qel_core/tls/client_config.h"
#include "support/test_certs.h"
#include "support/test_server/test_server.h"

namespace lifecycle_test {
namespace {

using namespace qel2_test;
using test_http::request;

constexpr const char* kToken = "lifecycle-token-0123456789";

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the core's raw ICMPv4 socket";
    qel_test::TestServerOptions options;
    options.wss = false;
    server_.emplace(options);
  }

  // Punching off: with no STUN server configured a core asks the built-in
  // public ones, and these tests talk to loopback only.
  static constexpr const char* kLoopbackOnly = "no_punch = true\n";

  std::string config(const std::string& network, const std::string& extra = "") {
    return "network_code = \"" + network + "\"\nserver = [\"" + server_->tls_tcp_url() +
           "\"]\ndevice_mode = \"no\"\n" + kLoopbackOnly + extra;
  }

  void launch(std::vector<std::string> extra = {}, std::optional<fs::path> where = {}) {
    std::vector<std::string> args{"--addr", "127.0.0.1:0", "--token", kToken};
    for (auto& a : extra) args.push_back(a);
    proc_.emplace(where.value_or(dir_.path()), std::move(args));
    auto port = proc_->wait_listening();
    ASSERT_TRUE(port) << proc_->out() << proc_->err();
    port_ = *port;
  }

  nlohmann::json call(std::string_view method, std::string target, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> h{
        {"Authorization", std::string("Bearer ") + kToken}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    auto r = request(port_, method, target, h, body);
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json post(const std::string& route, const std::string& name) {
    return call("POST", route, nlohmann::json{{"file_name", name}}.dump());
  }
  std::string status(const std::string& name) {
    auto r = call("GET", "/api/start/status?file_name=" + name);
    return r.is_object() ? r["data"]["status"].get<std::string>() : "";
  }
  std::vector<std::string> log_lines(const std::string& name) {
    std::vector<std::string> out;
    auto r = call("GET", "/api/instance/logs?file_name=" + name);
    if (r.is_object())
      for (auto& e : r["data"]) out.push_back(e["message"].get<std::string>());
    return out;
  }
  template <class P>
  bool eventually(P pred, int rounds = 1000) {
    for (int i = 0; i < rounds; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }
  // The process's internet sockets that are not the management API's: what
  // `ss -tuap` would list for it, read from /proc (its own namespace's tables),
  // as "proto local -> remote state state" lines (hexadecimal, as the kernel shows them).
  std::vector<std::string> sockets_besides_http() {
    std::set<std::string> inodes;
    const auto fd_dir = fs::path("/proc") / std::to_string(proc_->pid()) / "fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
      auto target = fs::read_symlink(e.path(), ec);
      auto t = target.string();
      if (!ec && t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    std::vector<std::string> out;
    const auto net_dir = fs::path("/proc") / std::to_string(proc_->pid()) / "net";
    for (const char* proto : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
      std::istringstream table(read_file(net_dir / proto));
      std::string line;
      std::getline(table, line);  // the header
      while (std::getline(table, line)) {
        std::istringstream row(line);
        std::vector<std::string> f;
        for (std::string w; row >> w;) f.push_back(w);
        if (f.size() < 10 || !inodes.contains(f[9])) continue;
        const auto& local = f[1];
        auto local_port = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16);
        bool http = std::string_view(proto).starts_with("tcp") && local_port == port_;
        if (!http)
          out.push_back(std::string(proto) + " " + local + " -> " + f[2] + " state " + f[3]);
      }
    }
    return out;
  }
  bool in_output(const std::string& needle) {
    return eventually([&] { return proc_->out().find(needle) != std::string::npos; });
  }
  void save(const std::string& name, const std::string& text) {
    auto r =
        call("POST", "/api/config", nlohmann::json{{"file_name", name}, {"config", text}}.dump());
    ASSERT_TRUE(r.is_object());
    ASSERT_EQ(r["code"], 0) << r.dump();
  }

  TempDir dir_;
  std::optional<qel_test::TestServer> server_;
  std::optional<Qel2> proc_;
  uint16_t port_ = 0;
};

TEST_F(Lifecycle, StartRestartStopAndAutoStart) {
  launch();
  save("a.toml", config("lc"));
  auto started = post("/api/start", "a.toml");
  EXPECT_EQ(started.dump(), R"({"code":0,"data":null,"msg":"success"})");
  ASSERT_TRUE(eventually([&] { return status("a.toml") == "running"; }))
      << proc_->out() << nlohmann::json(log_lines("a.toml")).dump();
  // In this order, the registration reported once.
  auto lines = log_lines("a.toml");
  // The test server hands out .2 first.
  const std::string ip_line = "注册成功 10.26.0.2/24";
  const std::vector<std::string> want{"启动配置: a.toml", "读取配置文件", "解析配置文件内容",
                                      ip_line, "device_mode=no，不创建虚拟网卡"};
  auto at = lines.begin();
  for (const auto& w : want) {
    at = std::find(at, lines.end(), w);
    ASSERT_NE(at, lines.end()) << w << " in " << nlohmann::json(lines).dump();
  }
  EXPECT_EQ(lines.front(), want.front());
  EXPECT_EQ(lines.back(), want.back());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ip_line), 1);
  // Recorded right after the instance is marked running.
  EXPECT_TRUE(
      eventually([&] { return read_file(dir_.path() / "qel_current_config.txt") == "a.toml"; }));
  auto eff = call("GET", "/api/instance/config?file_name=a.toml");
  ASSERT_TRUE(eff.is_object());
  EXPECT_TRUE(eff["data"].get<std::string>().starts_with(
      "# 当前生效配置（本地配置与服务端下发合并后的结果）\n"));

  EXPECT_EQ(post("/api/restart", "a.toml")["code"], 0);
  ASSERT_TRUE(eventually([&] { return status("a.toml") == "running"; }));
  EXPECT_EQ(post("/api/stop", "a.toml")["code"], 0);
  EXPECT_EQ(read_file(dir_.path() / "qel_current_config.txt"), "");
  EXPECT_TRUE(in_output("Network manager stopped."));

  EXPECT_EQ(post("/api/start", "a.toml")["code"], 0);
  ASSERT_TRUE(
      eventually([&] { return read_file(dir_.path() / "qel_current_config.txt") == "a.toml"; }));
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
  EXPECT_EQ(read_file(dir_.path() / "qel_current_config.txt"), "a.toml")
      << "the end of the process leaves the record as it was";

  launch();
  EXPECT_TRUE(in_output("Auto starting QEL with config: qel_config/a.toml"));
  EXPECT_TRUE(eventually([&] { return status("a.toml") == "running"; }));
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);

  write_file(dir_.path() / "elsewhere/c.toml", config("other"));
  launch({"--conf", "elsewhere/c.toml"});
  EXPECT_TRUE(eventually([&] { return status("c.toml") == "running"; }));
  EXPECT_EQ(status("a.toml"), "stopped");
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

TEST_F(Lifecycle, ConflictRemovalAndDeleteRefusal) {
  launch();
  save("a.toml", config("lc"));
  save("b.toml", config("lc"));
  ASSERT_EQ(post("/api/start", "a.toml")["code"], 0);
  ASSERT_TRUE(eventually([&] { return status("a.toml") == "running"; }));
  ASSERT_EQ(server_->clients("lc").size(), 1u);
  ASSERT_EQ(post("/api/start", "b.toml")["code"], 0);
  EXPECT_TRUE(
      in_output("启动 QEL 实例 b.toml 失败: 启动冲突：与同服务器同组网的实例都未指定 "
                "device_id，缺省会使用相同的本机标识"));
  EXPECT_TRUE(eventually([&] { return status("b.toml") == "stopped"; }));
  EXPECT_EQ(server_->clients("lc").size(), 1u) << "the refused start never registered";
  EXPECT_EQ(status("a.toml"), "running");
  EXPECT_EQ(call("DELETE", "/api/instance?file_name=b.toml")["code"], 0);
  EXPECT_EQ(call("DELETE", "/api/instance?file_name=b.toml")["msg"], "实例不存在");
  EXPECT_EQ(call("DELETE", "/api/instance?file_name=a.toml")["msg"], "实例正在运行，不能移除");
  EXPECT_EQ(call("DELETE", "/api/config?file_name=a.toml")["msg"], "此配置已被使用，不能删除");
  EXPECT_EQ(post("/api/stop", "a.toml")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

TEST_F(Lifecycle, StopDuringTheRegistrationWait) {
  qel_test::RegistrationKnobs never;
  never.answer = qel_test::RegistrationKnobs::Answer::Never;
  server_->set_registration_knobs(never);
  launch();
  save("a.toml", config("lc"));
  ASSERT_EQ(post("/api/start", "a.toml")["code"], 0);
  ASSERT_TRUE(eventually([&] {
    return server_->count_frames([](const qel_test::RecordedFrame& f) { return f.bare; }) > 0;
  }));
  EXPECT_EQ(post("/api/stop", "a.toml")["code"], 0);
  EXPECT_TRUE(in_output("启动 QEL 实例 a.toml 失败: 启动任务在返回结果前退出"));
  EXPECT_EQ(status("a.toml"), "stopped");
  auto lines = log_lines("a.toml");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "启动中断"), lines.end());
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

TEST_F(Lifecycle, RegistrationThatNeverComesEndsTheStartAndItsCore) {
  qel_test::RegistrationKnobs never;
  never.answer = qel_test::RegistrationKnobs::Answer::Never;
  server_->set_registration_knobs(never);
  launch();
  save("a.toml", config("lc"));
  ASSERT_EQ(post("/api/start", "a.toml")["code"], 0);
  // While the start waits, its core's connection shows (the check below sees sockets).
  EXPECT_TRUE(eventually([&] { return !sockets_besides_http().empty(); }));
  // The start gives up after its 30 s limit.
  EXPECT_TRUE(eventually(
      [&] {
        return proc_->out().find("启动 QEL 实例 a.toml 失败: 启动网络实例超时") !=
               std::string::npos;
      },
      3500));
  EXPECT_EQ(status("a.toml"), "stopped");
  auto registrations = [&] {
    return server_->count_frames([](const qel_test::RecordedFrame& f) { return f.bare; });
  };
  auto before = registrations();
  // A core left behind would try again within its 5 s retry interval.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(registrations(), before) << "the stopped core registers no more";
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] {
    left = sockets_besides_http();
    return left.empty();
  })) << "sockets left besides the management API: "
      << testing::PrintToString(left);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// The standard certificate check with SSL_CERT_FILE naming a sparse file of a
// terabyte: the first registration attempt fails at once with an error naming
// the variable and the file, and the node runs on: the next attempt follows
// on its schedule and, the file now holding the server's CA, registers.
TEST_F(Lifecycle, ATrustFileOverTheLimitIsNamedAtTheAttemptAndTheNodeRunsOn) {
  const auto pki = test_support::make_test_pki();
  qel_test::TestServerOptions options;
  options.wss = false;
  options.quic = false;
  options.cert = pki.leaf;
  server_.reset();
  server_.emplace(options);
  const auto roots = dir_.path() / "roots.pem";
  std::ofstream(roots).close();
  fs::resize_file(roots, uintmax_t(1) << 40);
  test_support::ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", roots.c_str());
  launch();
  save("a.toml", config("lc", "cert_mode = \"standard\"\n"));
  ASSERT_EQ(post("/api/start", "a.toml")["code"], 0);

  const std::string named = "cannot read SSL_CERT_FILE=" + roots.string() +
                            ": larger than the limit of 16777216 bytes (1099511627776 bytes)";
  // The failed attempts, one line each.
  const auto failed = [&] {
    std::vector<std::string> lines;
    std::istringstream out(proc_->out());
    for (std::string line; std::getline(out, line);)
      if (line.find("connect/register failed") != std::string::npos) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(eventually([&] { return !failed().empty(); })) << proc_->out();
  EXPECT_NE(failed().front().find(named), std::string::npos) << proc_->out();
  EXPECT_TRUE(server_->clients("lc").empty());

  // The CA in its place, whole at once.
  std::ofstream(roots.string() + ".new") << pki.ca.cert_pem;
  fs::rename(roots.string() + ".new", roots);
  EXPECT_TRUE(eventually([&] { return status("a.toml") == "running"; })) << proc_->out();
  EXPECT_EQ(server_->clients("lc").size(), 1u);
  const auto stopped = proc_->signal_and_wait(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// The CPU time this thread has used so far.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// SIGTERM while a connection attempt builds its trust store ends the process
// with status 0 each time, well within the 2 s a service manager is promised.
// With the system's roots (a build of some 70 ms) the signal comes as the
// attempt starts; with a bundle of some 6,000 certificates within the size
// limit (seconds of parsing) it comes once the bundle has been read, while
// its certificates are parsed. The build is then abandoned, not waited for:
// what the process spends after the signal is a small part of what the build
// costs. And no pool thread may be inside OpenSSL as the exit handlers clean
// it up (that showed as crashes and hangs).
TEST_F(Lifecycle, ASigtermDuringATrustStoreBuildEndsTheProcessCleanly) {
  const auto pki = test_support::make_test_pki();
  const auto bundle = dir_.path() / "bundle.pem";
  {
    std::ofstream out(bundle);
    for (size_t size = 0; size < 9'000'000; size += pki.ca.cert_pem.size()) out << pki.ca.cert_pem;
  }
  const auto bundle_size = static_cast<int64_t>(fs::file_size(bundle));
  // What the whole build costs, here: CPU time, which load does not stretch.
  const double build_started = thread_cpu_seconds();
  ASSERT_TRUE(qel_core::tls::standard_client_config({bundle.string(), std::nullopt, "", ""}));
  const double build_cpu = thread_cpu_seconds() - build_started;
  test_support::ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
  struct Scenario {
    const char* what;
    bool bundle;
  };
  constexpr int kRuns = 10;
  // Generous beside the 2 s promised: the runs share the machine with other
  // tests, and a missed stop shows as a crash, a hang or the CPU time below.
  constexpr auto kBound = std::chrono::seconds(10);
  for (const Scenario scenario : {Scenario{"the system's roots, as the attempt starts", false},
                                  Scenario{"a large bundle, while it is parsed", true}}) {
    SCOPED_TRACE(scenario.what);
    test_support::ScopedEnv cert_file("SSL_CERT_FILE", scenario.bundle ? bundle.c_str() : nullptr);
    std::vector<double> exit_ms;
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      // A directory each: a node killed in an earlier run would start its
      // instance again on its own.
      const auto where = dir_.path() / (std::string(scenario.bundle ? "bundle-" : "system-") +
                                        std::to_string(run));
      fs::create_directories(where);
      ASSERT_NO_FATAL_FAILURE(launch({}, where));
      ASSERT_NO_FATAL_FAILURE(save("a.toml", config("lc", "cert_mode = \"standard\"\n")));
      const int64_t before = bytes_read(proc_->pid());
      ASSERT_EQ(post("/api/start", "a.toml")["code"], 0);
      if (scenario.bundle) {
        ASSERT_TRUE(eventually([&] { return bytes_read(proc_->pid()) - before >= bundle_size; }));
      }
      const double cpu_at_signal = proc_->cpu_seconds_so_far();
      const auto signalled = std::chrono::steady_clock::now();
      const auto stopped = proc_->signal_and_wait(SIGTERM);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - signalled;
      EXPECT_EQ(stopped.code, 0) << stopped.err;
      EXPECT_LT(took, kBound);
      if (scenario.bundle) {
        EXPECT_LT(stopped.cpu_seconds - cpu_at_signal, build_cpu / 2)
            << "the build went on after the signal (the whole build takes " << build_cpu
            << " s of CPU)";
      }
      exit_ms.push_back(took.count());
    }
    std::sort(exit_ms.begin(), exit_ms.end());
    std::cout << scenario.what << ": exit after SIGTERM in " << exit_ms.front() << " to "
              << exit_ms.back() << " ms (median " << exit_ms[exit_ms.size() / 2]
              << " ms); the whole build takes " << build_cpu << " s of CPU\n";
  }
}

}  // namespace
}  // namespace lifecycle_test
