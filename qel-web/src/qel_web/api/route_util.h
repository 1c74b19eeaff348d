#pragma once
// Turns a handler's envelope into the HTTP answer.

#include <boost/asio/awaitable.hpp>

#include "qel_web/api_response.h"
#include "qel_web/http/message.h"

namespace qel_web::api {

inline boost::asio::awaitable<http::Response> respond(boost::asio::awaitable<ApiResponse> handler) {
  auto r = co_await std::move(handler);
  co_return r.into_response();
}

}  // namespace qel_web::api
