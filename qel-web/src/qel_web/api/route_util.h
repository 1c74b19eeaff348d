#pragma once
// Turns a handler's envelope into the HTTP answer.

#include <boost/asio/awaitable.hpp>

#include "qel_web/api_response.h"
#include "qel_web/http/message.h"
#include "qel_web/pool_work.h"

namespace qel_web::api {

inline boost::asio::awaitable<http::Response> respond(boost::asio::awaitable<ApiResponse> handler) {
  auto r = co_await std::move(handler);
  co_return r.into_response();
}

// For an answer that carries a file's text or a server's: written as JSON
// on the blocking pool.
inline boost::asio::awaitable<http::Response> respond_on_pool(
    boost::asio::awaitable<ApiResponse> handler) {
  auto r = co_await std::move(handler);
  auto render = on_pool([r = std::move(r)] { return r.into_response(); });
  co_return co_await std::move(render);
}

}  // namespace qel_web::api
