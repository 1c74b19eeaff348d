// A stop of qel2 ends within seconds whatever an HTTP client is doing: a
// request body that never completes, a configuration list over many files,
// a join-link preview toward a server that never answers. Requests in
// progress get the server's grace; a second signal ends it at once.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/blocking.h"
#include "qel-web/http_client.h"
#include "qel-web/join_link.h"
#include "qel2/qel2_process.h"
#include "qel_web/http/server.h"
#include "support/eventually.h"

namespace stop_test {
namespace {

using namespace std::chrono_literals;
using namespace qel2_test;
using test_http::Conn;
using test_http::raw_request;

constexpr const char* kToken = "stop-token-0123456789abcdef";

// The whole stop as the README promises it: the server's grace and the
// unwind after it, then the blocking pool's bound for its work already begun
// as the process ends; after a second signal the pool's bound alone. Each
// with room for a loaded machine. The stop that waited for the requests took
// far longer (a stalled body 29 s, a list over large files 17 s and more,
// saves of configurations slow to parse 8 s and more), except for a preview
// toward a silent server (its 10 s connect limit): the log line of the grace
// and the unanswered client tell that one apart.
constexpr auto kRoom = 3s;
const auto kStopBound = qel_web::http::ServerTimings{}.stop_grace +
                        qel_web::http::ServerTimings{}.stop_unwind + base::async::kEndWait + kRoom;
const auto kSecondSignalBound = base::async::kEndWait + kRoom;

std::vector<std::pair<std::string, std::string>> auth() {
  return {{"Authorization", std::string("Bearer ") + kToken}};
}

// A TCP listener on 127.0.0.1 that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return port_; }
  // Takes a connection that is waiting; false when there is none.
  bool accept_one() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    held_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;
};

enum class Work { HalfSentHead, StalledBody, ConfigList, PreviewToSilentServer };

struct Scenario {
  const char* what;
  Work work;
  bool service;  // --service instead of the console mode
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.what; }

// One qel2 in a directory of its own, stopped and timed.
class StopRun {
 protected:
  void launch(bool service) {
    std::vector<std::string> args{"--addr", "127.0.0.1:0", "--token", kToken};
    if (service) args.insert(args.begin(), "--service");
    proc_.emplace(dir_.path(), std::move(args));
    auto port = proc_->wait_listening();
    ASSERT_TRUE(port) << proc_->out() << proc_->err();
    port_ = *port;
  }

  // Sends `sig` and returns how long the process took to end; its exit code
  // lands in `exit_`.
  std::chrono::milliseconds signal_and_time(int sig) {
    const auto signalled = std::chrono::steady_clock::now();
    exit_ = proc_->signal_and_wait(sig);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 signalled);
  }

  // Up to three attempts: launch qel2, let `begin` start the work, then
  // `then`. Either returns false when the attempt proves nothing (a machine
  // that stalled through what the test needed to come first): the process
  // is let go, and the scenario starts again.
  template <class Begin, class Then>
  void attempts(bool service, Begin begin, Then then) {
    for (int attempt = 1;; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(launch(service));
      bool proves = false;
      ASSERT_NO_FATAL_FAILURE(proves = begin() && then());
      if (proves) return;
      proc_.reset();
      ASSERT_LT(attempt, 3) << "no attempt proved anything (what had to come first came\n"
                               "late in each: a machine that stalled, or a fault)";
    }
  }

  // SIGTERM; true once the grace runs, for a second signal to come while it
  // still does: false when the machine stalled for half of it before the
  // test saw the first signal taken.
  bool first_signal() {
    const auto grace = qel_web::http::ServerTimings{}.stop_grace;
    const auto first = std::chrono::steady_clock::now();
    ::kill(proc_->pid(), SIGTERM);
    // The listener closes at the first signal; only then is the next one a
    // second signal rather than the same pending one.
    EXPECT_TRUE(support::eventually([&] {
      Conn probe(port_, 1s);
      return !probe.connected() || probe.closed_by_peer();
    }));
    return std::chrono::steady_clock::now() - first < grace / 2;
  }

  TempDir dir_;
  std::optional<Qel2> proc_;
  uint16_t port_ = 0;
  Exit exit_;
};

class Qel2Stop : public ::testing::TestWithParam<Scenario>, protected StopRun {
 protected:
  // Starts the work on `client_` and returns once it is in progress.
  void begin(Work work) {
    client_.emplace(port_, 60s);
    switch (work) {
      case Work::HalfSentHead: {
        // A request answered first: the server has taken the connection.
        ASSERT_TRUE(client_->send(raw_request("GET", "/api/version", auth())));
        ASSERT_TRUE(client_->read_reply());
        ASSERT_TRUE(client_->send("POST /api/config HTTP/1.1\r\nHost: x\r\nConte"));
        break;
      }
      case Work::StalledBody: {
        // The interim answer shows the head was read and the body is awaited.
        ASSERT_TRUE(
            client_->send("POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                          "Expect: 100-continue\r\n\r\n"));
        auto interim = client_->read_reply();
        ASSERT_TRUE(interim);
        ASSERT_EQ(interim->status, 100);
        ASSERT_TRUE(client_->send("{"));
        break;
      }
      case Work::ConfigList: {
        const auto before = bytes_read(proc_->pid());
        ASSERT_TRUE(client_->send(raw_request("GET", "/api/config/list", auth())));
        // Once the first file is in, the list is at work on the others.
        ASSERT_TRUE(support::eventually(
            [&] { return bytes_read(proc_->pid()) - before >= int64_t(kFileBytes); }, 60s));
        break;
      }
      case Work::PreviewToSilentServer: {
        const auto body =
            nlohmann::json{{"subscription", qel_web_test::join_link_to(silent_.port())}}.dump();
        auto headers = auth();
        headers.emplace_back("Content-Type", "application/json");
        ASSERT_TRUE(client_->send(raw_request("POST", "/api/subscription/preview", headers, body)));
        ASSERT_TRUE(support::eventually([&] { return silent_.accept_one(); }, 60s));
        break;
      }
    }
  }

  // A folder of many configuration files that each take a moment to parse
  // (one file linked under many names: quick to make, read in full each
  // time). The parse of one file cannot be interrupted, so each stays well
  // below the blocking pool's bound, even under the sanitizers: the stop is
  // then seen between two files.
  void fill_config_folder() {
    const auto folder = dir_.path() / "qel_config";
    fs::create_directories(folder);
    {
      std::ofstream out(folder / "big0.toml", std::ios::binary);
      out << "config_name = \"big\"\n";
      const std::string line = "#" + std::string(78, 'c') + "\n";
      for (std::size_t n = 0; n < kFileBytes; n += line.size()) out << line;
    }
    for (int i = 1; i < kFiles; ++i)
      fs::create_hard_link(folder / "big0.toml", folder / ("big" + std::to_string(i) + ".toml"));
  }

  static constexpr std::size_t kFileBytes = std::size_t(4) << 20;
  static constexpr int kFiles = 512;

  std::optional<Conn> client_;
  SilentServer silent_;
};

TEST_P(Qel2Stop, ASigtermEndsTheRequestAfterTheGraceAndTheProcessWithZero) {
  const auto& s = GetParam();
  if (s.work == Work::ConfigList) fill_config_folder();
  ASSERT_NO_FATAL_FAILURE(launch(s.service));
  ASSERT_NO_FATAL_FAILURE(begin(s.work));
  const auto took = signal_and_time(SIGTERM);
  EXPECT_EQ(exit_.code, 0) << exit_.err;
  EXPECT_LT(took, kStopBound) << exit_.out;
  const auto grace = qel_web::http::ServerTimings{}.stop_grace;
  EXPECT_NE(exit_.out.find("open connections are closed after the " +
                           std::to_string(grace.count()) + " ms grace"),
            std::string::npos)
      << exit_.out;
  EXPECT_FALSE(client_->read_reply()) << "the request was ended, not answered";
  std::cout << s.what << ": exit " << took.count() << " ms after SIGTERM\n";
}

// A second stop signal while the requests in progress have their grace ends
// it at once.
TEST_P(Qel2Stop, ASecondSignalEndsTheGraceAtOnce) {
  const auto& s = GetParam();
  if (s.work == Work::ConfigList) fill_config_folder();
  ASSERT_NO_FATAL_FAILURE(attempts(
      s.service,
      [&] {
        begin(s.work);
        return true;
      },
      [&] { return first_signal(); }));
  const auto took = signal_and_time(SIGINT);
  EXPECT_EQ(exit_.code, 0) << exit_.err;
  EXPECT_LT(took, kSecondSignalBound) << exit_.out;
  EXPECT_NE(exit_.out.find("open connections are closed at a second stop request"),
            std::string::npos)
      << exit_.out;
  std::cout << s.what << ": exit " << took.count() << " ms after the second signal\n";
}

INSTANTIATE_TEST_SUITE_P(
    InProgress, Qel2Stop,
    ::testing::Values(Scenario{"a request head half sent", Work::HalfSentHead, false},
                      Scenario{"a request body still arriving", Work::StalledBody, false},
                      Scenario{"a request body still arriving, service", Work::StalledBody, true},
                      Scenario{"a slow configuration list", Work::ConfigList, false},
                      Scenario{"a join-link preview toward a silent server",
                               Work::PreviewToSilentServer, false}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// Configurations slow to parse at work when the stop comes: two starts,
// which would keep the two executor threads busy were parses run there, and
// three saves. Parses run on the blocking pool: the API answers while they
// do, and the stop ends the process within its bound, the pool's bound
// included; after a second signal within that alone.
class Qel2StopParses : public ::testing::TestWithParam<bool>, protected StopRun {
 protected:
  static constexpr int kStarts = 2;
  static constexpr int kSaves = 3;
  // Small enough that the parse trees a sanitizer's exit scans stay modest.
  static constexpr std::size_t kStartBytes = std::size_t(1) << 19;
  static constexpr std::size_t kSaveBytes = std::size_t(1) << 18;

  // Valid TOML of `bytes`: many keys no reader knows, each holding arrays
  // nested ten deep, the slowest shape of its size found.
  static std::string slow_text(std::size_t bytes, std::string text) {
    for (int i = 0; text.size() < bytes; ++i) text += fmt::format("x{}=[[[[[[[[[[]]]]]]]]]]\n", i);
    return text;
  }
  static std::string start_name(int i) { return fmt::format("start{}.toml", i); }

  std::vector<std::pair<std::string, std::string>> json_auth() const {
    auto h = auth();
    h.emplace_back("Content-Type", "application/json");
    return h;
  }

  // Starts the work; false when a start's parse ended before the API
  // answered, which proves nothing.
  bool begin() {
    const auto folder = dir_.path() / "qel_config";
    // No server and no address: refused right after the parse, nothing runs.
    for (int i = 0; i < kStarts; ++i)
      write_file(folder / start_name(i), slow_text(kStartBytes, "network_code = \"n\"\n"));
    const auto before = bytes_read(proc_->pid());
    for (int i = 0; i < kStarts; ++i) {
      const auto r = test_http::request(port_, "POST", "/api/start", json_auth(),
                                        nlohmann::json{{"file_name", start_name(i)}}.dump());
      EXPECT_TRUE(r && r->body.find(R"("code":0)") != std::string::npos);
    }
    // Both files read: their parses have begun.
    EXPECT_TRUE(support::eventually(
        [&] { return bytes_read(proc_->pid()) - before >= int64_t(kStarts * kStartBytes); }, 60s));
    const auto version = test_http::request(port_, "GET", "/api/version", auth());
    EXPECT_TRUE(version && version->status == 200);
    for (int i = 0; i < kStarts; ++i) {
      const auto log =
          test_http::request(port_, "GET", "/api/instance/logs?file_name=" + start_name(i), auth());
      // Its keys are named once the parse is over.
      if (!log || log->body.find("unknown key") != std::string::npos) return false;
    }
    saves_.clear();
    for (int i = 0; i < kSaves; ++i) {
      const auto config =
          slow_text(kSaveBytes, "network_code = \"s\"\nserver = [\"tcp://127.0.0.1:1\"]\n");
      const auto body =
          nlohmann::json{{"file_name", fmt::format("save{}.toml", i)}, {"config", config}}.dump();
      saves_.push_back(std::make_unique<Conn>(port_, 60s));
      EXPECT_TRUE(saves_.back()->send(raw_request("POST", "/api/config", json_auth(), body)));
    }
    return true;
  }

  std::vector<std::unique_ptr<Conn>> saves_;
};

TEST_P(Qel2StopParses, TheApiAnswersWhileTheyRunAndTheStopEndsWithinItsBound) {
  const bool second_signal = GetParam();
  ASSERT_NO_FATAL_FAILURE(attempts(
      false, [&] { return begin(); }, [&] { return !second_signal || first_signal(); }));
  const auto took = signal_and_time(second_signal ? SIGINT : SIGTERM);
  EXPECT_EQ(exit_.code, 0) << exit_.err;
  EXPECT_LT(took, second_signal ? kSecondSignalBound : kStopBound) << exit_.out;
  std::cout << "parses in progress: exit " << took.count() << " ms after the "
            << (second_signal ? "second signal" : "SIGTERM") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Stop, Qel2StopParses, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "SecondSignal" : "Sigterm");
                         });

}  // namespace
}  // namespace stop_test
