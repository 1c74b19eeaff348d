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
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/blocking.h"
#include "qel-web/http_client.h"
#include "qel2/qel2_process.h"
#include "qel_web/http/server.h"
#include "support/bytes.h"
#include "support/eventually.h"

namespace stop_test {
namespace {

using namespace std::chrono_literals;
using namespace qel2_test;
using test_http::Conn;
using test_http::raw_request;

constexpr const char* kToken = "stop-token-0123456789abcdef";

// The whole stop: the server's grace and the unwind after it, then the
// blocking pool's own bound as the process ends, with room for a machine so
// loaded that it stalls for seconds (this was seen). The stop that waited
// for the requests took longer (a stalled body 29 s, a list over large
// files 17 s and more, 25 s for the one here), except for a preview toward
// a silent server (its 10 s connect limit): the log line of the grace and
// the unanswered client tell that one apart.
const auto kStopBound = qel_web::http::ServerTimings{}.stop_grace +
                        qel_web::http::ServerTimings{}.stop_unwind + base::async::kEndWait + 10s;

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

// A join link naming a plain TLS-over-TCP server at 127.0.0.1:port.
std::string join_link(uint16_t port) {
  const auto json =
      nlohmann::json{{"v", 2},
                     {"server", "tcp://127.0.0.1:" + std::to_string(port)},
                     {"cert_mode", "standard"},
                     {"join_id", "join"},
                     {"credential_key", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc"}}
          .dump();
  return "qel2://join/2/" + test_support::base64url_encode(std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

enum class Work { StalledBody, ConfigList, PreviewToSilentServer };

struct Scenario {
  const char* what;
  Work work;
  bool service;  // --service instead of the console mode
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.what; }

class Qel2Stop : public ::testing::TestWithParam<Scenario> {
 protected:
  void launch(bool service) {
    std::vector<std::string> args{"--addr", "127.0.0.1:0", "--token", kToken};
    if (service) args.insert(args.begin(), "--service");
    proc_.emplace(dir_.path(), std::move(args));
    auto port = proc_->wait_listening();
    ASSERT_TRUE(port) << proc_->out() << proc_->err();
    port_ = *port;
  }

  // Starts the work on `client_` and returns once it is in progress.
  void begin(Work work) {
    client_.emplace(port_, 60s);
    switch (work) {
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
        const auto body = nlohmann::json{{"subscription", join_link(silent_.port())}}.dump();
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

  // Sends `sig` and returns how long the process took to end; its exit code
  // lands in `exit_`.
  std::chrono::milliseconds signal_and_time(int sig) {
    const auto signalled = std::chrono::steady_clock::now();
    exit_ = proc_->signal_and_wait(sig);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 signalled);
  }

  static constexpr std::size_t kFileBytes = std::size_t(4) << 20;
  static constexpr int kFiles = 512;

  TempDir dir_;
  std::optional<Qel2> proc_;
  uint16_t port_ = 0;
  std::optional<Conn> client_;
  SilentServer silent_;
  Exit exit_;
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
  const auto grace = qel_web::http::ServerTimings{}.stop_grace;
  // The second signal must come while the grace still runs. A machine that
  // stalls for half of it before the test sees the first signal taken
  // leaves the attempt proving nothing: the process is let go, and the
  // scenario starts again, three times at most.
  for (int attempt = 1;; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(launch(s.service));
    ASSERT_NO_FATAL_FAILURE(begin(s.work));
    const auto first = std::chrono::steady_clock::now();
    ::kill(proc_->pid(), SIGTERM);
    // The listener closes at the first signal; only then is the next one a
    // second signal rather than the same pending one.
    ASSERT_TRUE(support::eventually([&] {
      Conn probe(port_, 1s);
      return !probe.connected() || probe.closed_by_peer();
    }));
    if (std::chrono::steady_clock::now() - first < grace / 2) break;
    (void)signal_and_time(SIGINT);
    ASSERT_LT(attempt, 3) << "the machine stalled through half the grace in every attempt";
  }
  const auto took = signal_and_time(SIGINT);
  EXPECT_EQ(exit_.code, 0) << exit_.err;
  EXPECT_LT(took, kStopBound) << exit_.out;
  EXPECT_NE(exit_.out.find("open connections are closed at a second stop request"),
            std::string::npos)
      << exit_.out;
  std::cout << s.what << ": exit " << took.count() << " ms after the second signal\n";
}

INSTANTIATE_TEST_SUITE_P(
    InProgress, Qel2Stop,
    ::testing::Values(Scenario{"a request body still arriving", Work::StalledBody, false},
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

}  // namespace
}  // namespace stop_test
