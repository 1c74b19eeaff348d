// A stop never leaves a change of the stored configurations half made. A
// save that gives a subscribed file another join link, a detach and a
// delete are each cut by a second stop signal at a sweep of moments from
// the request's arrival to its answer, and by the end of the grace at a
// few: every time, the file and its subscription record agree afterwards
// (a record only beside the file of its link), a change answered with
// success is whole, and after a restart the status never shows another
// link's revisions. Where the cut lands varies from run to run; what is
// checked holds wherever it lands.

#include <signal.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/blocking.h"
#include "qel-web/http_client.h"
#include "qel-web/join_link.h"
#include "qel2/qel2_process.h"
#include "qel_web/http/server.h"
#include "support/eventually.h"

namespace stop_changes_test {
namespace {

using namespace std::chrono_literals;
using namespace qel2_test;
using Clock = std::chrono::steady_clock;
using test_http::Conn;
using test_http::raw_request;

constexpr const char* kToken = "stop-changes-token-0123456789";
constexpr uint64_t kRevision = 7;  // the old link's record names it
const std::string kOldLink = qel_web_test::join_link_to(443, "old-join");
const std::string kNewLink = qel_web_test::join_link_to(443, "new-join");

// A second signal cuts at once; the process then waits only for the
// blocking pool's work already begun (a parse, a change's file operations),
// with room for a loaded machine.
const auto kSecondSignalBound = base::async::kEndWait + 3s;

// Keys no reader knows, so that each parse of the file and of the saved
// text takes a moment and the sweep's moments spread over the request.
std::string padding() {
  std::string out;
  for (int i = 0; i < 1500; ++i) out += fmt::format("pad{} = [[[[[1]]]]]\n", i);
  return out;
}

std::string followed(const std::string& link) {
  return "subscription = \"" + link + "\"\nnetwork_code = \"local\"\ndevice_mode = \"no\"\n" +
         padding();
}

// The record the old link's instance left when it ran revision 7.
std::string old_record() {
  const std::string applied =
      "network_code = \"m-net\"\nserver = [\"tcp://127.0.0.1:443\"]\nip = \"10.26.0.7/24\"\n"
      "subscription = \"" +
      kOldLink + "\"\n";
  return nlohmann::json{{"version", 1},
                        {"remote_toml", "mtu = 1300\n"},
                        {"target_revision", kRevision},
                        {"acknowledged_revision", kRevision},
                        {"applied_revision", kRevision},
                        {"last_good_toml", applied},
                        {"last_good_config", nullptr},
                        {"last_good_content_sha256", nullptr},
                        {"failed_revision", nullptr},
                        {"last_error", nullptr}}
      .dump();
}

enum class Change { Save, Detach, Delete };

struct Op {
  const char* name;
  Change change;
};
void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

// What the configuration file follows, as it reads afterwards.
enum class Follows { OldLink, NewLink, NoLink, NoFile };

struct Store {
  Follows file = Follows::NoFile;
  bool record = false;
};

std::string describe(const Store& s) {
  static const char* const kFollows[] = {"the old link", "the new link", "no link", "no file"};
  return fmt::format("a file of {}, {}", kFollows[static_cast<int>(s.file)],
                     s.record ? "a record" : "no record");
}

class StopChanges : public ::testing::TestWithParam<Op> {
 protected:
  fs::path config() const { return dir_.path() / "qel_config" / "a.toml"; }
  fs::path record() const { return dir_.path() / "qel_config" / ".managed" / "a.toml.json"; }

  void prepare() {
    fs::remove_all(dir_.path() / "qel_config");
    write_file(config(), followed(kOldLink));
    write_file(record(), old_record());
  }

  uint16_t launch() {
    proc_.emplace(dir_.path(),
                  std::vector<std::string>{"--addr", "127.0.0.1:0", "--token", kToken});
    auto port = proc_->wait_listening();
    EXPECT_TRUE(port) << proc_->out() << proc_->err();
    return port.value_or(0);
  }

  std::vector<std::pair<std::string, std::string>> auth(bool json) const {
    std::vector<std::pair<std::string, std::string>> h{
        {"Authorization", std::string("Bearer ") + kToken}};
    if (json) h.emplace_back("Content-Type", "application/json");
    return h;
  }

  std::string request_bytes(Change change) const {
    switch (change) {
      case Change::Save: {
        const auto body =
            nlohmann::json{{"file_name", "a.toml"}, {"config", followed(kNewLink)}}.dump();
        return raw_request("POST", "/api/config", auth(true), body);
      }
      case Change::Detach:
        return raw_request("POST", "/api/subscription/detach", auth(true),
                           R"({"file_name":"a.toml"})");
      case Change::Delete:
        return raw_request("DELETE", "/api/config?file_name=a.toml", auth(false));
    }
    return {};
  }

  Store store() const {
    Store s;
    s.record = fs::exists(record());
    if (!fs::exists(config())) return s;
    const auto text = read_file(config());
    s.file = text.find(kOldLink) != std::string::npos   ? Follows::OldLink
             : text.find(kNewLink) != std::string::npos ? Follows::NewLink
                                                        : Follows::NoLink;
    return s;
  }

  // The store agrees with itself, with the answer, and, after a restart,
  // with the status. False when the store does not agree with itself.
  bool check(bool succeeded, Change change) {
    const auto s = store();
    const bool agrees = !s.record || s.file == Follows::OldLink;
    EXPECT_TRUE(agrees) << describe(s) << ": a record beside a file not of its link";
    if (succeeded) {
      const Follows whole = change == Change::Save     ? Follows::NewLink
                            : change == Change::Detach ? Follows::NoLink
                                                       : Follows::NoFile;
      EXPECT_EQ(s.file, whole) << describe(s) << " after a success";
      EXPECT_FALSE(s.record) << describe(s) << " after a success";
    }
    if (s.file == Follows::OldLink || s.file == Follows::NewLink) {
      const auto port = launch();
      const auto reply =
          test_http::request(port, "GET", "/api/subscription/status?file_name=a.toml", auth(false));
      const auto status = reply ? nlohmann::json::parse(reply->body, nullptr, false) : nullptr;
      const uint64_t shown = s.record && s.file == Follows::OldLink ? kRevision : 0;
      EXPECT_TRUE(status.is_object() && status["data"].is_object() &&
                  status["data"]["applied_revision"] == shown)
          << describe(s) << ": the status after a restart " << (reply ? reply->body : "none");
      EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
    }
    return agrees;
  }

  // The change without a stop: how long from the request's arrival to its
  // answer, whole.
  Clock::duration calibrate(Change change) {
    prepare();
    Conn c(launch());
    EXPECT_TRUE(c.send(request_bytes(change)));
    const auto sent = Clock::now();
    const auto reply = c.read_reply();
    const auto took = Clock::now() - sent;
    EXPECT_TRUE(reply && reply->body.find(R"("code":0)") != std::string::npos)
        << (reply ? reply->body : "no answer");
    EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
    EXPECT_TRUE(check(true, change));
    return took;
  }

  static bool success(const std::optional<test_http::Reply>& reply) {
    return reply && reply->status == 200 && reply->body.find(R"("code":0)") != std::string::npos;
  }

  TempDir dir_;
  std::optional<Qel2> proc_;
};

long long micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::vector<Clock::duration> moments(Clock::duration answer, int count) {
  // Somewhat past the answer, for a machine slower than at the calibration.
  std::vector<Clock::duration> out;
  for (int i = 0; i < count; ++i) out.push_back(answer * 3 / 2 * i / (count - 1));
  return out;
}

// SIGTERM and at once SIGINT, `offset` after the request was sent: the
// second signal ends the grace, and the change with it wherever it is.
TEST_P(StopChanges, ASecondSignalAtAnyMomentLeavesTheStoreWholeOrAsItWas) {
  const auto change = GetParam().change;
  const auto answer = calibrate(change);
  ASSERT_FALSE(HasFailure());
  int inconsistent = 0, answered = 0;
  const auto points = moments(answer, 16);
  for (const auto offset : points) {
    SCOPED_TRACE(fmt::format("signals {} us after the request", micros(offset)));
    prepare();
    Conn c(launch());
    ASSERT_TRUE(c.send(request_bytes(change)));
    // The race's offset, not a wait for a condition.
    std::this_thread::sleep_until(Clock::now() + offset);
    ::kill(proc_->pid(), SIGTERM);
    ::kill(proc_->pid(), SIGINT);
    const auto signalled = Clock::now();
    const auto reply = c.read_reply();
    const auto exit = proc_->wait_exit();
    EXPECT_EQ(exit.code, 0) << exit.err;
    EXPECT_LT(Clock::now() - signalled, kSecondSignalBound) << exit.out;
    answered += success(reply);
    inconsistent += !check(success(reply), change);
  }
  std::cout << GetParam().name << ": " << inconsistent << " of " << points.size()
            << " points left a record beside a file not of its link (" << answered
            << " answered; the answer took " << micros(answer) << " us without a stop)\n";
}

// One SIGTERM, and the request's last byte sent `offset` before its grace
// ends: the grace's end cuts the change, wherever it is.
TEST_P(StopChanges, TheGracesEndAtAnyMomentLeavesTheStoreWholeOrAsItWas) {
  const auto change = GetParam().change;
  const auto answer = calibrate(change);
  ASSERT_FALSE(HasFailure());
  const auto grace = qel_web::http::ServerTimings{}.stop_grace;
  int inconsistent = 0;
  const auto points = moments(answer, 3);
  for (const auto offset : points) {
    SCOPED_TRACE(fmt::format("the request whole {} us before the grace ends", micros(offset)));
    prepare();
    const auto port = launch();
    Conn c(port);
    // A request answered first: the server has taken the connection.
    ASSERT_TRUE(c.send(raw_request("GET", "/api/version", auth(false))));
    ASSERT_TRUE(c.read_reply());
    // Begun, so that it is in progress when the stop comes.
    const auto bytes = request_bytes(change);
    ASSERT_TRUE(c.send(std::string_view(bytes).substr(0, bytes.size() - 1)));
    ::kill(proc_->pid(), SIGTERM);
    const auto signalled = Clock::now();
    // The listener closes as the grace begins.
    ASSERT_TRUE(support::eventually([&] {
      Conn probe(port, 1s);
      return !probe.connected() || probe.closed_by_peer();
    }));
    std::this_thread::sleep_until(signalled + grace - offset);  // the race's offset
    // A machine that stalls the test may send it after the grace ended: the
    // cut then came before the request was whole, a moment like any other.
    (void)c.send(std::string_view(bytes).substr(bytes.size() - 1));
    const auto reply = c.read_reply();
    EXPECT_EQ(proc_->wait_exit().code, 0);
    inconsistent += !check(success(reply), change);
  }
  std::cout << GetParam().name << ", the grace's end: " << inconsistent << " of " << points.size()
            << " points left a record beside a file not of its link\n";
}

INSTANTIATE_TEST_SUITE_P(Changes, StopChanges,
                         ::testing::Values(Op{"a save to another link", Change::Save},
                                           Op{"a detach", Change::Detach},
                                           Op{"a delete", Change::Delete}),
                         [](const auto& info) {
                           switch (info.param.change) {
                             case Change::Save:
                               return std::string("SaveToAnotherLink");
                             case Change::Detach:
                               return std::string("Detach");
                             case Change::Delete:
                               return std::string("Delete");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace stop_changes_test
