/*
 * Builds the HTTP service stack. A bearer-token gate wraps the API routes, and a fallback serves
 * asset files without that gate. A CORS layer adds headers to every answer and answers OPTIONS
 * itself. The outermost layer times each request and writes one redacted, length-bounded log line.
 * Each layer is a function that returns an http::Service lambda owning the next service, so
 * build_app alone fixes the order: log, then CORS, then the router.
 */
#include "qel_web/service_http.h"

#include <fmt/format.h>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "qel_web/api_response.h"
#include "qel_web/assets.h"
#include "qel_web/http/extract.h"

namespace qel_web {
namespace {

const base::log::Logger& service_http_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

// Every byte pair is visited and its XOR ORed into diff, so the time taken depends on the length
// only, not on where the first difference lies; a length mismatch returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// Only tab and printable ASCII (0x20 to 0x7E) pass; any other control byte or any byte above 0x7E
// makes the header count as absent.
bool readable_header_value(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// The scheme match is case-sensitive: "Bearer abc" with token "abc" compares substr(7) == "abc"
// and passes, while "bearer abc" is refused.
bool token_accepted(const http::Request& req, std::string_view token) {
  if (token.empty()) return false;
  const std::string* value = req.header("authorization");
  if (!value || !readable_header_value(*value)) return false;
  std::string_view v = *value;
  constexpr std::string_view kPrefix = "Bearer ";
  if (!v.starts_with(kPrefix)) return false;
  return constant_time_equal(v.substr(kPrefix.size()), token);
}

// Zero-pads value to digits places, then drops trailing zeros: fraction(500000, 9) gives
// "000500000", then "0005", then ".0005"; fraction(0, 9) trims to "" and returns "".
std::string fraction(uint64_t value, int digits) {
  auto s = fmt::format("{:0{}}", value, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? std::string{} : "." + s;
}

void add_cors_headers(http::Response& r) {
  r.set_header("access-control-allow-origin", "*");
  // Added beside any Vary of the answer itself (a ".gz" file has one).
  r.headers.push_back(
      {"vary", "origin, access-control-request-method, access-control-request-headers"});
}

}  // namespace

// The check runs before inner, so a refused request never reaches its route.
http::Service auth_middleware(std::string token, http::Service inner) {
  return [token = std::move(token),
          inner = std::move(inner)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    if (!token_accepted(req, token))
      co_return ApiResponse::error("访问令牌无效或已过期").into_response(401);
    co_return co_await inner(req);
  };
}

// Negative durations clamp to 0 and give "0ns". For 1'500'000 ns, s is 0 and n reaches the
// millisecond branch: "1" plus fraction(500000, 6), which trims to ".5", gives "1.5ms". For
// 2'000'000'000 ns, fraction(0, 9) is empty, giving "2s".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  auto total = static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0));
  uint64_t s = total / 1'000'000'000;
  uint64_t n = total % 1'000'000'000;
  if (s > 0) return fmt::format("{}{}s", s, fraction(n, 9));
  if (n >= 1'000'000) return fmt::format("{}{}ms", n / 1'000'000, fraction(n % 1'000'000, 6));
  if (n >= 1'000) return fmt::format("{}{}\u00b5s", n / 1'000, fraction(n % 1'000, 3));
  return fmt::format("{}ns", n);
}

// Copies the query piece by piece, keeping order, separators and empty pieces.
// "/x?a=1&token=abc&b" becomes "/x?a=1&token=***&b". A bare "token" with no '=' is kept as it
// stands.
std::string redact_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  auto query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    auto key = piece.substr(0, eq);
    // Compared as the query decoder sees it, so "%74oken" is hidden too.
    if (eq != std::string_view::npos && http::form_decode(key) == "token") {
      // The key is written as received, so "%74oken=abc" is logged as "%74oken=***".
      out += key;
      out += "=***";
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

// text[limit] exists because size > limit. The loop steps back over continuation bytes (10xxxxxx)
// so the cut lands on a lead byte. For "ab€x" with limit 4, where € spans bytes 2 to 4, end moves
// from 4 to 2 and "ab" is kept.
std::string cut_for_log(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  auto total = text.size();
  // Not inside a UTF-8 sequence.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += fmt::format("...[cut, {} bytes]", total);
  return text;
}

http::Service log_request_middleware(http::Service inner) {
  return [inner = std::move(inner)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto start = std::chrono::steady_clock::now();
    // Method and target are copied before inner runs, so the line shows them as received whatever
    // inner does with the non-const request.
    std::string method = req.method;
    std::string target = req.target;
    http::Response res = co_await inner(req);
    // Checked first so redaction, truncation and formatting cost nothing when info is off; the
    // time covers the whole inner call.
    if (service_http_log()->should_log(spdlog::level::info)) {
      auto took = std::chrono::steady_clock::now() - start;
      // The server's stop cancels a request it will not answer: its line
      // shows no status that no client received.
      auto cancel = co_await boost::asio::this_coro::cancellation_state;
      if (cancel.cancelled() != boost::asio::cancellation_type::none) {
        SPDLOG_LOGGER_INFO(service_http_log(), "Request: {} {} | Ended by the stop | Took: {}",
                           cut_for_log(method, kLoggedMethodBytes),
                           cut_for_log(redact_target(target), kLoggedTargetBytes),
                           format_elapsed(took));
      } else {
        SPDLOG_LOGGER_INFO(service_http_log(), "Request: {} {} | Status: {} {} | Took: {}",
                           cut_for_log(method, kLoggedMethodBytes),
                           cut_for_log(redact_target(target), kLoggedTargetBytes), res.status,
                           http::reason_phrase(res.status), format_elapsed(took));
      }
    }
    co_return res;
  };
}

http::Service cors_layer(http::Service inner) {
  return [inner = std::move(inner)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    // OPTIONS is answered without calling inner, so a preflight never meets the token check, which
    // sits inside this layer.
    if (req.method == "OPTIONS") {
      http::Response r;
      r.status = 200;
      add_cors_headers(r);
      r.set_header("access-control-allow-methods", "*");
      r.set_header("access-control-allow-headers", "*");
      co_return r;
    }
    http::Response r = co_await inner(req);
    add_cors_headers(r);
    co_return r;
  };
}

boost::asio::awaitable<http::Response> handle_version() {
  co_return ApiResponse::success(std::string(kVersion)).into_response();
}

boost::asio::awaitable<http::Response> handle_runtime(bool desktop_mode) {
  co_return ApiResponse::success(desktop_mode ? "desktop_web" : "standalone_web").into_response();
}

http::Router api_router() {
  http::Router api;
  api.get("/api/version", [](http::Request&) { return handle_version(); });
  // This router always passes false, so its runtime route reports "standalone_web".
  api.get("/api/runtime", [](http::Request&) { return handle_runtime(false); });
  return api;
}

http::Service build_app(http::Router api, std::string token) {
  // The layer goes on api before the merge, so only the API routes get the token check; the
  // fallback added to app stays open.
  api.layer([token](http::Service inner) { return auth_middleware(token, std::move(inner)); });
  http::Router app;
  app.merge(std::move(api));
  app.fallback([](http::Request& req) { return serve_asset(req.target); });
  return log_request_middleware(cors_layer(std::move(app).into_service()));
}

}  // namespace qel_web
