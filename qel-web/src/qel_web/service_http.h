#pragma once
// The management service's HTTP front: the access-token check, the request
// log, the cross-origin layer, the routes that need no instance state, and the
// assembly of the application router.

#include <chrono>
#include <string>
#include <string_view>

#include "qel_web/http/router.h"

namespace qel_web {

// Lets a request through only with "Authorization: Bearer <token>" (the first
// such header, compared in constant time); otherwise 401 with the envelope
// {"code":-1,"msg":"访问令牌无效或已过期","data":null}. An empty token admits nobody.
http::Service auth_middleware(std::string token, http::Service inner);

// One info line per answered request, target `qel_web::service_http`:
// "Request: GET /api/version | Status: 200 OK | Took: 1.5ms". Values of
// `token=` in the query are written as "***". Method and target are cut to
// a bounded length, so that long targets cannot rotate the log history away.
http::Service log_request_middleware(http::Service inner);

inline constexpr std::size_t kLoggedMethodBytes = 32;
inline constexpr std::size_t kLoggedTargetBytes = 1024;

// `text` when it has at most `limit` bytes; else its first bytes (not ending
// inside a UTF-8 sequence) and "...[cut, N bytes]" with the full length.
std::string cut_for_log(std::string text, std::size_t limit);

// Any origin, method and header; answers every OPTIONS request itself.
http::Service cors_layer(http::Service inner);

// 1.5ms, 2s, 12.345µs, 800ns.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The request target with the values of `token` query parameters hidden (the
// key compared once form-decoded).
std::string redact_target(std::string_view target);

// GET /api/version: "2.0.11".
boost::asio::awaitable<http::Response> handle_version();
// GET /api/runtime: "desktop_web" with the flag, else "standalone_web".
boost::asio::awaitable<http::Response> handle_runtime(bool desktop_mode);

// The API routes served by this program. Routes that need the instance state
// are added here as their handlers arrive.
http::Router api_router();

// The application: request log, then CORS, then either the token check and
// an API route, or the web UI files for every other path (no token).
http::Service build_app(http::Router api, std::string token);

}  // namespace qel_web
