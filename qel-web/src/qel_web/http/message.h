#pragma once
// The server's own request and response records. Handlers, extractors and
// middleware see only these, so the HTTP library stays inside the server.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_web::http {

// Body limit of a request; longer bodies are not buffered (413 to the
// extractors that need the body).
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // path and query as received
  std::vector<Header> headers;
  std::string body;
  // The body was longer than kMaxBodyBytes and was not read.
  bool body_too_large = false;
  // The body could not be read for another reason.
  bool body_unreadable = false;

  // The path part of the target (before "?"), undecoded.
  std::string_view path() const;
  // The query after the first "?" (empty when there is none; see has_query).
  std::string_view query() const;
  bool has_query() const;
  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is this constant data instead of `body` (no copy).
  std::string_view static_body;
  bool use_static_body = false;

  std::string_view body_view() const { return use_static_body ? static_body : body; }
  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;

  static Response text(int status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json(int status, std::string body);
};

// "200 OK"-style reason phrase; "<unknown status code>" for codes without one.
std::string_view reason_phrase(int status);

bool iequals(std::string_view a, std::string_view b);

}  // namespace qel_web::http
