// The management service's HTTP/1.1 server as a local client reaches it: the
// input is written as is over one loopback connection (then half-closed) to
// a running server whose routes take the API's records from the query string
// and the JSON body; the answer is read to its end. Request line, headers,
// lengths, chunked bodies, pipelined requests and the extractors all see the
// fuzzer's bytes.

#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <spdlog/sinks/null_sink.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "fuzz/fuzz_target.h"
#include "qel_web/api/subscription_api.h"
#include "qel_web/api_response.h"
#include "qel_web/http/extract.h"
#include "qel_web/http/server.h"

namespace asio = boost::asio;
using namespace qel_web;

namespace {

template <class T>
asio::awaitable<ApiResponse> echo(T) {
  co_return ApiResponse::success("ok");
}

class Served {
 public:
  Served() {
    base::log::set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    http::Router api;
    api.get("/api/file",
            http::with_query<FileReq>([](FileReq r) -> asio::awaitable<http::Response> {
              co_return ApiResponse::success(r.file_name).into_response();
            }));
    api.post("/api/file",
             http::with_json<FileReq>([](FileReq r) -> asio::awaitable<http::Response> {
               co_return ApiResponse::success(r.file_name).into_response();
             }));
    api.post("/api/save",
             http::with_json<SaveConfigReq>([](SaveConfigReq r) -> asio::awaitable<http::Response> {
               co_return ApiResponse::success(r.config).into_response();
             }));
    api.post("/api/clear",
             http::with_json<api::ClearOverridesReq>(
                 [](api::ClearOverridesReq r) -> asio::awaitable<http::Response> {
                   co_return ApiResponse::success(r.fields.value_or(std::vector<std::string>{}))
                       .into_response();
                 }));
    api.post("/api/preview", http::with_json<api::PreviewReq>(
                                 [](api::PreviewReq r) -> asio::awaitable<http::Response> {
                                   co_return ApiResponse::success(r.subscription).into_response();
                                 }));
    api.fallback([](http::Request& r) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, r.body);
    });
    http::ServerTimings timings;
    // A request held open by the fuzzer's bytes ends at the half-close; the
    // drain after a closing answer must not wait long.
    timings.linger = std::chrono::milliseconds(200);
    auto server =
        http::Server::bind(io_.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0},
                           std::move(api).into_service(), timings);
    if (!server) __builtin_trap();
    server_ = *server;
    endpoint_ = server_->local_endpoint();
    asio::co_spawn(io_, server_->run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // One connection: the bytes, the half-close, the answer to its end. The
  // client's calls are asynchronous: libFuzzer's timer signal (SIGALRM, once
  // a second under -timeout=1) is delivered to this thread, and a blocking
  // connect or read it lands in fails with EINTR, where the reactor retries.
  void exchange(std::span<const uint8_t> bytes) {
    boost::system::error_code connect_ec;
    asio::co_spawn(client_io_, client(endpoint_, bytes, connect_ec), asio::detached);
    client_io_.restart();
    client_io_.run();
    if (connect_ec) {
      // The listener is gone or stuck: a fault of the server, not of this input.
      std::fprintf(stderr, "connecting to the server failed: %s\n", connect_ec.message().c_str());
      __builtin_trap();
    }
  }

 private:
  static asio::awaitable<void> client(asio::ip::tcp::endpoint to, std::span<const uint8_t> bytes,
                                      boost::system::error_code& connect_ec) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(to, use_tuple);
    if (ec) {
      connect_ec = ec;
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (rec) break;
    }
  }

  asio::io_context io_;
  asio::io_context client_io_;
  std::shared_ptr<http::Server> server_;
  asio::ip::tcp::endpoint endpoint_;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the process: the server serves every input.
  static Served* served = new Served;
  served->exchange(fuzz::bytes(data, size));
  return 0;
}
