/*
 * Tests how event script arguments are built, how a configured script path is trimmed, and how
 * es::run starts real shell scripts. The EventScriptRun fixture gives each process its own temp
 * directory, sends log output into a string stream, and writes recorder scripts that store their
 * argv. The work queued by es::run and es::run_device_event only proceeds when the fixture's
 * io_context is run. The checks then poll for the script's output file and scan /proc for zombie
 * children to confirm every started process was reaped.
 */
#include "qel_core/event_script.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/io_context.hpp>

#include "base/log.h"

namespace {

namespace fs = std::filesystem;
namespace es = qel_core::event_script;
using qel_core::context::DeviceMode;
using qel_core::protocol::VirtualNetInfo;

// This network has a gateway but no MTU or device name. The values show which defaults build_args
// fills in.
std::vector<std::string> device_example_args() {
  auto net = VirtualNetInfo::make(base::Ipv4(10, 26, 0, 2), 24, base::Ipv4(10, 26, 0, 1));
  return es::build_args(es::EventKind::DeviceApplied,
                        es::device_values(net, std::nullopt, std::nullopt));
}

TEST(EventScript, DeviceEventArguments) {
  EXPECT_EQ(device_example_args(),
            (std::vector<std::string>{"device_applied", "--ip", "10.26.0.2", "--prefix-length",
                                      "24", "--gateway", "10.26.0.1", "--broadcast", "10.26.0.255",
                                      "--mtu", "1380"}));
  auto net = VirtualNetInfo::make(base::Ipv4(10, 1, 2, 3), 16);
  EXPECT_EQ(es::build_args(es::EventKind::DeviceApplied,
                           es::device_values(net, 1400, std::string("qel tun"))),
            (std::vector<std::string>{"device_applied", "--ip", "10.1.2.3", "--prefix-length", "16",
                                      "--gateway", "-", "--broadcast", "10.1.255.255", "--mtu",
                                      "1400", "--tun-name", "qel tun"}));
  EXPECT_EQ(
      es::build_args(es::EventKind::Disconnected, es::disconnected_values("quic://1.2.3.4:29872")),
      (std::vector<std::string>{"disconnected", "--server", "quic://1.2.3.4:29872"}));
  EXPECT_EQ(
      es::build_args(es::EventKind::Reconnected, es::reconnected_values("tcp://s:1", std::nullopt)),
      (std::vector<std::string>{"reconnected", "--server", "tcp://s:1"}));
  // Passing a network adds four more values beyond the server, compared with the single value when
  // it is absent.
  EXPECT_EQ(es::reconnected_values("tcp://s:1", net).size(), 5u);
}

TEST(EventScript, PathIsTrimmedAndBlankMeansNone) {
  EXPECT_EQ(es::trimmed_non_empty(std::nullopt), std::nullopt);
  EXPECT_EQ(es::trimmed_non_empty(std::string("  \t ")), std::nullopt);
  // The ideographic space U+3000 and the trailing newline are trimmed as whitespace, while the
  // space inside the path is kept.
  EXPECT_EQ(es::trimmed_non_empty(std::string("\u3000 /opt/on event.sh\n")), "/opt/on event.sh");
}

// Scripts run for real: a shell script records its argv.
class EventScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing a
    // directory.
    dir_ = fs::temp_directory_path() / ("qel-event-script-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The current sinks are saved so TearDown can restore them after log_ has captured this test's
    // output.
    saved_sinks_ = base::log::sinks();
    base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
  }
  void TearDown() override {
    base::log::set_sinks(saved_sinks_);
    fs::remove_all(dir_);
  }

  // A script that writes its arguments, NUL-separated, to `out` (atomically).
  fs::path recorder(const std::string& name, const fs::path& out) {
    auto p = dir_ / name;
    // The script writes to a .tmp file and then renames it. wait_for_file returns as soon as the
    // path exists, so it never reads a half-written file.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '"
                     << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string()
                     << "'\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  static std::string wait_for_file(const fs::path& p) {
    // Polls about 10000 × 1 ms, roughly ten seconds. If the file never appears, reading it gives
    // an empty string and the comparison fails.
    for (int i = 0; i < 10000 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Children of this process that are zombies.
  static int zombie_children() {
    int n = 0;
    const std::string me = std::to_string(::getpid());
    // Entries in /proc that are not processes have no stat file, so getline fails and they are
    // skipped.
    for (auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      // The command name in parentheses may hold spaces or ')', so the last ')' is searched for.
      // The state and parent pid fields follow it after ") ".
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == me && state == "Z") ++n;
    }
    return n;
  }

  static bool no_zombie_left() {
    for (int i = 0; i < 10000; ++i) {
      if (zombie_children() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void run_io() {
    std::vector<std::jthread> threads;
    // The jthreads join when the vector goes out of scope, so run_io returns only after both
    // io_.run() calls have run out of work, including waiting for the started children.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io_.run(); });
  }

  std::string log_text() {
    // Loggers are flushed first so that buffered lines have reached log_ before it is read.
    spdlog::apply_all([](const base::log::Logger& l) { l->flush(); });
    return log_.str();
  }

  fs::path dir_;
  std::ostringstream log_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  boost::asio::io_context io_;
};

TEST_F(EventScriptRun, ScriptGetsTheExactArgumentsAndIsReaped) {
  auto out = dir_ / "argv";
  auto script = recorder("on event.sh", out);
  // Shell metacharacters, an empty value and a newline must reach the script as literal single
  // arguments. The expected bytes are build_args' output, with each argument followed by NUL.
  es::EventValues values = {{"server", "wss://user@host:443/path?a=1&b=2"},
                            {"note", "two words \"quoted\" 'single' $HOME `id` ; rm -rf * | x > y"},
                            {"empty", ""},
                            {"multi", "line1\nline2"}};
  es::run(io_.get_executor(), script.string(), es::EventKind::Reconnected, values);
  run_io();
  std::string expected;
  for (auto& a : es::build_args(es::EventKind::Reconnected, values)) expected += a + '\0';
  EXPECT_EQ(wait_for_file(out), expected);
  EXPECT_TRUE(no_zombie_left());
  // After a start, a line carrying the event name and the script path is logged.
  EXPECT_NE(log_text().find("事件脚本已触发: reconnected " + script.string()), std::string::npos)
      << log_text();
}

TEST_F(EventScriptRun, MissingOrNonExecutableScriptIsLoggedAndTheCallerGoesOn) {
  auto missing = (dir_ / "missing.sh").string();
  es::run(io_.get_executor(), missing, es::EventKind::Disconnected,
          es::disconnected_values("tcp://a:1"));
  auto plain = dir_ / "plain.sh";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  es::run(io_.get_executor(), plain.string(), es::EventKind::Disconnected,
          es::disconnected_values("tcp://a:1"));
  run_io();
  auto text = log_text();
  // The failure line ends with the system error text, which distinguishes a missing file from a
  // non-executable one.
  EXPECT_NE(text.find("事件脚本执行失败: " + missing + ": No such file or directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("事件脚本执行失败: " + plain.string() + ": Permission denied"),
            std::string::npos)
      << text;
  // Checked once, without polling: neither failed start leaves a child behind to reap.
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(EventScriptRun, NoDeviceEventWithoutDeviceOrAddress) {
  auto out = dir_ / "argv";
  auto script = recorder("dev.sh", out);
  auto net = VirtualNetInfo::make(base::Ipv4(10, 26, 0, 2), 24);
  // No script is started here: device mode No, a missing network, or no script path each suppress
  // the event, and nothing is logged.
  es::run_device_event(io_.get_executor(), script.string(), DeviceMode::No, net, std::nullopt,
                       std::nullopt);
  es::run_device_event(io_.get_executor(), script.string(), DeviceMode::Tun, std::nullopt,
                       std::nullopt, std::nullopt);
  es::run_device_event(io_.get_executor(), std::nullopt, DeviceMode::Tun, net, std::nullopt,
                       std::nullopt);
  EXPECT_EQ(log_text().find("事件脚本"), std::string::npos);  // nothing started, nothing logged
  // Tap mode with a network and a path does start the script, and its first argument is
  // "device_applied".
  es::run_device_event(io_.get_executor(), script.string(), DeviceMode::Tap, net, 1500,
                       std::nullopt);
  run_io();
  EXPECT_EQ(wait_for_file(out).substr(0, 15), std::string("device_applied\0", 15));
  EXPECT_TRUE(no_zombie_left());
}

// The management token never reaches a script; the rest of the environment does.
TEST_F(EventScriptRun, ScriptDoesNotSeeTheTokenVariable) {
  auto out = dir_ / "env";
  auto script = dir_ / "env.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s|%s' \"${QEL_WEB_TOKEN-unset}\" "
                           "\"$QEL_EVENT_TEST_VISIBLE\" \"$PATH\" > '"
                        << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '"
                        << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("QEL_WEB_TOKEN", "management-token", 1);
  ::setenv("QEL_EVENT_TEST_VISIBLE", "visible value", 1);
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  // A snapshot of what es::script_environment gives, taken while both variables are still set.
  auto env = es::script_environment();
  // Both variables are unset before io_ runs, yet the script still sees the visible one. So the
  // child's environment is fixed no later than this call.
  es::run(io_.get_executor(), script.string(), es::EventKind::Disconnected, {});
  ::unsetenv("QEL_WEB_TOKEN");
  ::unsetenv("QEL_EVENT_TEST_VISIBLE");
  run_io();
  // "unset" comes from the shell's ${...-unset} default, so the token variable is absent rather
  // than empty, while PATH matches the parent's.
  EXPECT_EQ(wait_for_file(out), "unset|visible value|" + path);
  EXPECT_TRUE(no_zombie_left());
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("QEL_WEB_TOKEN=")) << e;
  EXPECT_NE(std::find(env.begin(), env.end(), "QEL_EVENT_TEST_VISIBLE=visible value"), env.end());
}

// A script that does not end does not hold up the next event.
TEST_F(EventScriptRun, ALongRunningScriptDoesNotDelayTheNext) {
  auto pidfile = dir_ / "pid";
  auto slow = dir_ / "slow.sh";
  // exec replaces the shell with sleep under the same pid, so the pid written by $$ is the process
  // the kill below ends.
  std::ofstream(slow) << "#!/bin/sh\necho $$ > '" << pidfile.string() << ".tmp'\nmv '"
                      << pidfile.string() << ".tmp' '" << pidfile.string() << "'\nexec sleep 600\n";
  fs::permissions(slow, fs::perms::owner_all);
  auto out = dir_ / "argv";
  auto fast = recorder("fast.sh", out);
  es::run(io_.get_executor(), slow.string(), es::EventKind::Disconnected, {});
  es::run(io_.get_executor(), fast.string(), es::EventKind::Disconnected, {});
  // This thread runs io_ while the test waits. It returns only once the slow script has been
  // killed and reaped.
  std::jthread runner([this] { io_.run(); });
  EXPECT_EQ(wait_for_file(out), std::string("disconnected\0", 13));
  // stoi stops at the trailing newline that echo wrote.
  pid_t slow_pid = std::stoi(wait_for_file(pidfile));
  ::kill(slow_pid, SIGTERM);  // the waiting task then reaps it
  // join returns once io_ has no work left, which requires the slow child to have been waited for.
  runner.join();
  EXPECT_TRUE(no_zombie_left());
}

}  // namespace
