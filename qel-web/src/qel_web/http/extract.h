#pragma once
// Extractors: turn a request's query string or JSON body into a record before
// the handler runs. A request that does not fit is answered here, in plain
// text, and never reaches the handler.
//
// A record type T provides
//   static base::Result<T> from_query(const QueryPairs&);     // for with_query
//   static base::Result<T> from_json(const nlohmann::json&);  // for with_json
// whose error describes the fault ("missing field `file_name`").

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "qel_web/http/message.h"
#include "qel_web/http/router.h"
#include "qel_web/pool_work.h"

namespace qel_web::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One application/x-www-form-urlencoded key or value decoded ("+" is a
// blank, %XX a byte; an invalid escape is kept as written).
std::string form_decode(std::string_view s);

// application/x-www-form-urlencoded decoding of a whole query.
// Fails on text that is not UTF-8 once decoded.
base::Result<QueryPairs> decode_query(std::string_view query);

// The value of a field that may appear at most once: nullptr when absent,
// the fault "duplicate field `name`" when repeated.
base::Result<const std::string*> single_field(const QueryPairs& pairs, std::string_view name);

// True for application/json and application/<anything>+json.
bool is_json_content_type(const Request& req);

// Parses a JSON body; objects whose members repeat are refused. The error is
// the response to send.
std::expected<nlohmann::json, Response> parse_json_body(const Request& req);

// 400 "Failed to deserialize query string: <why>".
Response query_rejection(const base::Error& why);
// 422 "Failed to deserialize the JSON body into the target type: <why>".
Response json_shape_rejection(const base::Error& why);

template <class T>
std::expected<T, Response> extract_query(const Request& req) {
  auto pairs = decode_query(req.query());
  if (!pairs) return std::unexpected(query_rejection(pairs.error()));
  auto rec = T::from_query(*pairs);
  if (!rec) return std::unexpected(query_rejection(rec.error()));
  return std::move(*rec);
}

template <class T>
std::expected<T, Response> extract_json(const Request& req) {
  auto doc = parse_json_body(req);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto rec = T::from_json(*doc);
  if (!rec) return std::unexpected(json_shape_rejection(rec.error()));
  return std::move(*rec);
}

// A handler taking the record decoded from the query string.
template <class T, class F>
Service with_query(F f) {
  return [f = std::move(f)](Request& req) -> boost::asio::awaitable<Response> {
    auto rec = extract_query<T>(req);
    if (!rec) co_return std::move(rec.error());
    // Made outside the co_await: g++ 12 may destroy temporaries of a co_await
    // expression (here the record passed by value) twice.
    auto task = f(std::move(*rec));
    co_return co_await std::move(task);
  };
}

// Bodies up to this size are read where the request runs, on an executor
// thread: 0.5 to 1.6 ms at this size, by shape, and a request of the page
// a few kilobytes. A larger one (2 MiB at most: 60 to 210 ms) is read on the
// blocking pool, since its cost is the client's to choose
// (bench/json_body_bench.cpp).
inline constexpr std::size_t kInlineJsonBytes = 16 * 1024;

// A handler taking the record decoded from the JSON body.
template <class T, class F>
Service with_json(F f) {
  return [f = std::move(f)](Request& req) -> boost::asio::awaitable<Response> {
    std::optional<std::expected<T, Response>> rec;
    if (req.body.size() <= kInlineJsonBytes) {
      rec.emplace(extract_json<T>(req));
    } else {
      // The request outlives the call: its connection waits for this handler.
      auto op = on_pool([&req] { return extract_json<T>(req); });
      rec.emplace(co_await std::move(op));
    }
    if (!*rec) co_return std::move(rec->error());
    auto task = f(std::move(**rec));
    co_return co_await std::move(task);
  };
}

// Field readers for from_json: the fault text names the field.
base::Result<std::string> json_string_field(const nlohmann::json& obj, std::string_view name);
base::Result<std::optional<std::string>> json_optional_string_field(const nlohmann::json& obj,
                                                                    std::string_view name);
// "invalid type: ..., expected struct Name" unless `doc` is an object.
base::Result<void> expect_object(const nlohmann::json& doc, std::string_view name);

}  // namespace qel_web::http
