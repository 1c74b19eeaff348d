#pragma once
// Runs the application service of the management API in-process on a
// loopback port, with extra routes that echo what the extractors decoded.

#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "qel-web/http_client.h"
#include "qel_web/api_response.h"
#include "qel_web/http/extract.h"
#include "qel_web/http/server.h"
#include "qel_web/service_http.h"

namespace qel_web_test {

// The bearer token build_app is given; auth() sends it, and requests without it can be turned
// away.
inline constexpr const char* kToken = "test-token-0123456789abcdef";

// Collects formatted lines; read under the sink's own lock, since the
// server's threads log while a test reads.
class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under the sink's mutex, so a test can read while server threads log.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // base_sink calls this with mutex_ already held, so appends never overlap text().
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

class ServerFixture : public ::testing::Test {
 protected:
  // `more_routes` adds a test's own routes to the API router.
  void start(qel_web::http::ServerTimings timings = {}, qel_web::http::ServerLimits limits = {},
             const std::function<void(qel_web::http::Router&)>& more_routes = {}) {
    namespace http = qel_web::http;
    log_sink_ = std::make_shared<TextSink>();
    // Each line is the logger name, a bar, then the message, which is why tests search for text
    // such as "| Ended by the stop |".
    log_sink_->set_pattern("%n|%v");
    base::log::set_sinks({log_sink_});
    spdlog::set_level(spdlog::level::info);

    http::Router api = qel_web::api_router();
    // Each echo route answers with the field its extractor decoded, so a test sees what the query
    // or JSON became.
    api.get("/api/echo_query",
            http::with_query<qel_web::FileReq>(
                [](qel_web::FileReq r) -> boost::asio::awaitable<http::Response> {
                  co_return qel_web::ApiResponse::success(r.file_name).into_response();
                }));
    api.post("/api/echo_json",
             http::with_json<qel_web::FileReq>(
                 [](qel_web::FileReq r) -> boost::asio::awaitable<http::Response> {
                   co_return qel_web::ApiResponse::success(r.file_name).into_response();
                 }));
    api.post("/api/echo_save",
             http::with_json<qel_web::SaveConfigReq>(
                 [](qel_web::SaveConfigReq r) -> boost::asio::awaitable<http::Response> {
                   nlohmann::ordered_json d;
                   // A missing file_name becomes JSON null, which keeps it apart from an empty
                   // string.
                   d["file_name"] = r.file_name ? nlohmann::ordered_json(*r.file_name) : nullptr;
                   d["config"] = r.config;
                   co_return qel_web::ApiResponse::success(d).into_response();
                 }));
    // Always throws, to show how the app answers a handler that fails.
    api.get("/api/throws", [](http::Request&) -> boost::asio::awaitable<http::Response> {
      throw std::runtime_error("handler failed");
      co_return http::Response{};
    });
    // The test's routes are added last, before build_app wraps the router with the token.
    if (more_routes) more_routes(api);
    auto app = qel_web::build_app(std::move(api), kToken);
    // Port 0 lets the system choose; the real port is read back into port_.
    auto bound =
        http::Server::bind(ctx_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0},
                           std::move(app), timings, limits);
    ASSERT_TRUE(bound.has_value()) << bound.error().full();
    server_ = *bound;
    port_ = server_->local_endpoint().port();
    // The future is taken before run() is spawned, so stop_and_wait() can wait on it.
    auto fut = done_.get_future();
    run_result_ = std::move(fut);
    boost::asio::co_spawn(ctx_, server_->run(), [this](std::exception_ptr e, base::Result<void> r) {
      // An exception from run() becomes an error result, so the promise is still set once.
      if (e) r = base::fail(base::ErrorKind::Other, "exception");
      done_.set_value(std::move(r));
    });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  // Stops the server and waits until every connection is gone.
  base::Result<void> stop_and_wait() {
    // stopped_ keeps TearDown from stopping again. get() blocks until run() returns and can be
    // called only once.
    server_->stop();
    stopped_ = true;
    return run_result_.get();
  }

  void TearDown() override {
    // server_ is null when start() was never called or failed to bind.
    if (server_ && !stopped_) (void)stop_and_wait();
    // run() has returned by now, so stopping the context lets each thread's ctx_.run() end before
    // the join.
    ctx_.stop();
    for (auto& t : threads_) t.join();
    // Detaches the sink so later logging does not go to this fixture's sink.
    base::log::set_sinks({});
  }

  std::string log_text() { return log_sink_->text(); }

  std::vector<std::pair<std::string, std::string>> auth() const {
    return {{"Authorization", std::string("Bearer ") + kToken}};
  }

  boost::asio::io_context ctx_;
  std::vector<std::thread> threads_;
  std::shared_ptr<qel_web::http::Server> server_;
  std::promise<base::Result<void>> done_;
  std::future<base::Result<void>> run_result_;
  bool stopped_ = false;
  uint16_t port_ = 0;
  std::shared_ptr<TextSink> log_sink_;
};

}  // namespace qel_web_test
