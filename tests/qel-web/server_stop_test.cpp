// The HTTP server's stop: requests in progress get a grace, then their
// handlers are cancelled and their connections closed, and run() returns
// within a bound whatever a client or a handler does.

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "base/async/blocking.h"
#include "base/async/stop.h"
#include "qel-web/server_fixture.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using namespace qel_web_test;
namespace http = qel_web::http;
using test_http::Conn;
using test_http::raw_request;

// Only ends a test that would otherwise hang; never what a test checks.
constexpr auto kHang = std::chrono::seconds(20);

// What the test routes report of their requests.
struct Probe {
  std::atomic<bool> entered{false};
  // The handler's wait ended by its cancellation.
  std::atomic<bool> cancelled{false};
  // The blocking call's stop token was requested.
  std::atomic<bool> blocking_saw_stop{false};
  // Lets /api/test/wait answer.
  base::async::StopSource release;
  // Lets the call of /api/test/stubborn return; it ignores its stop token.
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
};

void add_test_routes(http::Router& api, const std::shared_ptr<Probe>& probe) {
  api.get("/api/test/wait", [probe](http::Request&) -> boost::asio::awaitable<http::Response> {
    probe->entered = true;
    try {
      co_await probe->release.token().wait();
    } catch (const boost::system::system_error&) {
      probe->cancelled = true;
      throw;
    }
    co_return http::Response::text(200, "released");
  });
  api.get("/api/test/blocking", [probe](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto call = base::async::run_blocking([probe](const base::async::StopToken& stop) {
      probe->entered = true;
      // Held by the callback too: it may still be returning when this call
      // has gone on.
      auto stopped = std::make_shared<std::promise<void>>();
      auto seen = stopped->get_future();
      base::async::StopCallback on_stop(stop, [stopped] { stopped->set_value(); });
      seen.wait();
      probe->blocking_saw_stop = true;
      return 0;
    });
    co_await std::move(call);
    co_return http::Response::text(200, "done");
  });
  api.get("/api/test/stubborn", [probe](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto call = base::async::run_blocking([probe, unblocked = probe->unblocked] {
      probe->entered = true;
      unblocked.wait();
      return 0;
    });
    co_await std::move(call);
    co_return http::Response::text(200, "done");
  });
}

class ServerStop : public ServerFixture {
 protected:
  void start_with(http::ServerTimings t) {
    start(t, {}, [this](http::Router& api) { add_test_routes(api, probe_); });
  }

  // Starts a request on `c` and waits until its handler runs.
  void begin(Conn& c, const std::string& target) {
    ASSERT_TRUE(c.send(raw_request("GET", target, auth())));
    ASSERT_TRUE(support::eventually([&] { return probe_->entered.load(); }));
  }

  // The server's run() has returned (false: it still runs after kHang).
  bool ended() { return run_result_.wait_for(kHang) == std::future_status::ready; }

  void TearDown() override {
    probe_->unblock.set_value();
    ServerFixture::TearDown();
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

enum class Begun { Handler, Body, Head };

struct InProgress {
  const char* what;
  Begun begun;
  const char* target;  // the handler's route
  // What the request's own work must have seen of the stop.
  bool handler_cancelled;
  bool blocking_call_stopped;
  // A handler that returned after its cancellation is logged as ended.
  bool logged_as_ended;
};
void PrintTo(const InProgress& p, std::ostream* os) { *os << p.what; }

class RequestsInProgress : public ServerStop, public ::testing::WithParamInterface<InProgress> {};

// After the grace the request is ended: its connection closes without an
// answer, what its handler waits on is cancelled (a blocking call sees its
// stop token), and run() returns.
TEST_P(RequestsInProgress, AreEndedAfterTheGrace) {
  const auto& param = GetParam();
  http::ServerTimings t;
  t.stop_grace = 200ms;
  t.stop_unwind = kHang;  // ended requests unwind at once; nothing waits this out
  start_with(t);
  Conn c(port_);
  switch (param.begun) {
    case Begun::Handler:
      ASSERT_NO_FATAL_FAILURE(begin(c, param.target));
      break;
    case Begun::Body: {
      // The interim answer shows that the head was read and the body is awaited.
      ASSERT_TRUE(
          c.send("POST /api/echo_json HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                 "Expect: 100-continue\r\n\r\n"));
      auto interim = c.read_reply();
      ASSERT_TRUE(interim);
      ASSERT_EQ(interim->status, 100);
      ASSERT_TRUE(c.send("{"));
      break;
    }
    case Begun::Head:
      // A request answered first: the server has taken the connection. The
      // next one's first bytes are in; whether read yet or not, it is in
      // progress.
      ASSERT_TRUE(c.send(raw_request("GET", "/api/echo_query?x=1", auth())));
      ASSERT_TRUE(c.read_reply());
      ASSERT_TRUE(c.send("GET /api/echo_query HTTP/1.1\r\nHo"));
      break;
  }
  server_->stop();
  stopped_ = true;
  ASSERT_TRUE(ended());
  EXPECT_TRUE(run_result_.get().has_value());
  EXPECT_FALSE(c.read_reply()) << "no answer after the grace";
  EXPECT_EQ(probe_->cancelled.load(), param.handler_cancelled);
  EXPECT_EQ(probe_->blocking_saw_stop.load(), param.blocking_call_stopped);
  EXPECT_NE(log_text().find("stop: 1 open connections are closed after the 200 ms grace"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("failed"), std::string::npos) << log_text();
  // No answer was sent but the one to the request before, on the same connection.
  const auto log = log_text();
  std::size_t answers = 0;
  for (auto at = log.find("Status:"); at != std::string::npos; at = log.find("Status:", at + 1))
    ++answers;
  EXPECT_EQ(answers, param.begun == Begun::Head ? 1u : 0u) << log;
  EXPECT_EQ(log_text().find("| Ended by the stop |") != std::string::npos, param.logged_as_ended)
      << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RequestsInProgress,
    ::testing::Values(
        InProgress{"a request head half sent", Begun::Head, nullptr, false, false, false},
        InProgress{"a request body still arriving", Begun::Body, nullptr, false, false, false},
        InProgress{"a handler waiting", Begun::Handler, "/api/test/wait", true, false, false},
        InProgress{"a blocking call", Begun::Handler, "/api/test/blocking", false, true, true}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST_F(ServerStop, ARequestThatFinishesWithinTheGraceIsAnsweredAndTheConnectionCloses) {
  http::ServerTimings t;
  t.stop_grace = kHang * 3;  // longer than the test may take
  start_with(t);
  Conn c(port_);
  ASSERT_NO_FATAL_FAILURE(begin(c, "/api/test/wait"));
  server_->stop();
  stopped_ = true;
  // No new connection is taken during the grace.
  ASSERT_TRUE(support::eventually([&] {
    Conn late(port_, 1s);
    return !late.connected() || late.closed_by_peer();
  }));
  probe_->release.request_stop();
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "released");
  EXPECT_EQ(reply->header_or("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
  ASSERT_TRUE(ended());
  EXPECT_FALSE(probe_->cancelled);
  EXPECT_EQ(log_text().find("open connections are closed"), std::string::npos) << log_text();
}

// A connection that waits for its next request, none of whose bytes came,
// is closed by the stop at once, and holds nothing: run() returns without
// the grace.
TEST_F(ServerStop, AnIdleConnectionIsClosedAtOnce) {
  http::ServerTimings t;
  t.stop_grace = kHang * 3;  // longer than the test may take
  start_with(t);
  Conn c(port_);
  ASSERT_TRUE(c.send(raw_request("GET", "/api/echo_query?x=1", auth())));
  ASSERT_TRUE(c.read_reply());
  server_->stop();
  stopped_ = true;
  ASSERT_TRUE(ended());
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(log_text().find("open connections are closed"), std::string::npos) << log_text();
}

// A handler inside a call that ignores its stop token (a name look-up, say)
// does not hold the stop: run() returns after the grace and the unwind, and
// the call is left to finish on its own.
TEST_F(ServerStop, AHandlerThatCannotBeCancelledDoesNotHoldTheStop) {
  http::ServerTimings t;
  t.stop_grace = 100ms;
  t.stop_unwind = 100ms;
  start_with(t);
  Conn c(port_);
  ASSERT_NO_FATAL_FAILURE(begin(c, "/api/test/stubborn"));
  server_->stop();
  stopped_ = true;
  // The call returns only once the test lets it, after this.
  ASSERT_TRUE(ended());
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_NE(log_text().find("stop: 1 connections whose requests were ended are still unwinding "
                            "after 100 ms"),
            std::string::npos)
      << log_text();
}

// A second stop request ends the grace at once, and run() returns once the
// connections are cut, without waiting for their handlers to unwind: one
// that unwinds at once (a wait) is cancelled, one inside a call that
// ignores its stop token is left to the end of the process (the blocking
// pool's bound there).
class SecondStop : public ServerStop, public ::testing::WithParamInterface<const char*> {};

TEST_P(SecondStop, EndsTheGraceAtOnceAndWaitsForNoUnwind) {
  http::ServerTimings t;
  t.stop_grace = kHang * 3;   // only stop_now() can end it within the test
  t.stop_unwind = kHang * 3;  // nor may run() wait for the unwind
  start_with(t);
  Conn c(port_);
  ASSERT_NO_FATAL_FAILURE(begin(c, GetParam()));
  server_->stop();
  stopped_ = true;
  server_->stop_now();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(c.closed_by_peer());
  if (std::string_view(GetParam()) == "/api/test/wait") {
    EXPECT_TRUE(support::eventually([&] { return probe_->cancelled.load(); }));
  }
  EXPECT_NE(log_text().find("stop: 1 open connections are closed at a second stop request"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("still unwinding"), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Handlers, SecondStop,
                         ::testing::Values("/api/test/wait", "/api/test/stubborn"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Waiting"
                                                              : "InACallThatIgnoresItsToken");
                         });

}  // namespace
