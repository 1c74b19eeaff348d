/*
 * Turns a request's query string or JSON body into values that record types read, and builds the
 * plain-text rejections sent instead. Query text goes through decode_query, which splits on '&'
 * and '=' and form-decodes each part; single_field then picks one value. A JSON body passes
 * parse_json_body, which checks the content type and the body flags, runs a DuplicateFinder pass
 * and then a full parse. The field readers and expect_object produce the fault text that
 * json_shape_rejection wraps.
 */
#include "qel_web/http/extract.h"

#include "base/utf8.h"

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/hex.h"

namespace qel_web::http {
namespace {

// Quotes scalars through dump, so the integer 3 gives "integer `3`" and the string x gives string
// "x" with dump's quotes; arrays and objects are named without their content.
std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The first member repeated in an object that no other object holds (the
// record's own object), found by the parser's event interface.
struct DuplicateFinder {
  using json = nlohmann::json;
  // Only objects raise this depth, not arrays, so an object directly inside a top-level array also
  // counts as depth 1.
  std::size_t objects = 0;                // open
  std::unordered_set<std::string> names;  // of the open object held by none
  std::optional<std::string> duplicate;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    // Each depth-1 object starts a fresh name set, so sibling objects in a top-level array may
    // share names.
    if (++objects == 1) names.clear();
    return true;
  }
  bool key(json::string_t& name) {
    // Only the first repeat is kept.
    if (objects == 1 && !duplicate && !names.insert(name).second) duplicate = name;
    return true;
  }
  bool end_object() {
    --objects;
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false stops the pass, and sax_parse then returns false, which makes parse_json_body
  // ignore `duplicate`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

// Invalid escapes are kept as written, like browsers do.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // '+' becomes a blank only when written literally; an encoded %2B stays a plus.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 &&
               base::hex_digit_value(s[i + 2]) >= 0) {
      // Both digits are checked first, so "%2" or "%zz" fall to the else branch and are copied as
      // written; "a+b%2Fc" gives "a b/c".
      out +=
          static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<QueryPairs> decode_query(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces are skipped, so "a=1&&b=2&" yields two pairs.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = form_decode(piece.substr(0, eq));
    // A piece without '=' gets an empty value, and the split is at the first '=', so "k=a=b" gives
    // value "a=b".
    auto value = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
    // Checked after decoding, so an escape like %FF that forms no valid sequence fails the whole
    // query.
    if (!base::is_valid_utf8(key) || !base::is_valid_utf8(value))
      return base::fail(base::ErrorKind::InvalidData, "invalid UTF-8");
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

base::Result<const std::string*> single_field(const QueryPairs& pairs, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : pairs) {
    if (k != name) continue;
    if (found) return base::failf(base::ErrorKind::InvalidData, "duplicate field `{}`", name);
    // The pointer aims into `pairs`, which must outlive it.
    found = &v;
  }
  return found;
}

bool is_json_content_type(const Request& req) {
  const std::string* ct = req.header("content-type");
  if (!ct) return false;
  std::string_view v = *ct;
  // For "Application/Problem+JSON; charset=utf-8", the parameters are dropped and blanks trimmed,
  // leaving type "Application" and subtype "Problem+JSON", which the case-insensitive suffix test
  // accepts.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = v.substr(0, slash);
  auto sub = v.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(sub, "json")) return true;
  // The subtype must be longer than "+json" itself, so "application/+json" is refused.
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

Response query_rejection(const base::Error& why) {
  return Response::text(400, "Failed to deserialize query string: " + why.full());
}

Response json_shape_rejection(const base::Error& why) {
  return Response::text(422,
                        "Failed to deserialize the JSON body into the target type: " + why.full());
}

std::expected<nlohmann::json, Response> parse_json_body(const Request& req) {
  // The order of checks decides the status: a wrong content type gives 415 even for an oversized
  // body, then 413, then 400.
  if (!is_json_content_type(req))
    return std::unexpected(
        Response::text(415, "Expected request with `Content-Type: application/json`"));
  if (req.body_too_large)
    return std::unexpected(
        Response::text(413, "Failed to buffer the request body: length limit exceeded"));
  if (req.body_unreadable)
    return std::unexpected(Response::text(
        400, "Failed to buffer the request body: error reading a body from connection"));

  // Members repeated in the top-level object make the record ambiguous. They
  // are looked for in a pass of their own: the parser's callback form scans
  // the array it returns to for every member that ends, a time that grows
  // with the square of the members (seconds for a body of small objects).
  DuplicateFinder finder;
  // Its result is used only for a well-formed body, since a malformed one is answered by the parse
  // below.
  const bool well_formed = nlohmann::json::sax_parse(req.body, &finder);
  try {
    auto doc = nlohmann::json::parse(req.body);
    // For example, {"a":1,"a":2} parses but is answered 422 "duplicate field `a`".
    if (well_formed && finder.duplicate)
      return std::unexpected(json_shape_rejection(base::Error(
          base::ErrorKind::InvalidData, fmt::format("duplicate field `{}`", *finder.duplicate))));
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        Response::text(400, std::string("Failed to parse the request body as JSON: ") + e.what()));
  }
}

// The body 3 checked with name FileReq fails with "invalid type: integer `3`, expected struct
// FileReq".
base::Result<void> expect_object(const nlohmann::json& doc, std::string_view name) {
  if (doc.is_object()) return {};
  return base::failf(base::ErrorKind::InvalidData, "invalid type: {}, expected struct {}",
                     json_kind(doc), name);
}

base::Result<std::string> json_string_field(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return base::failf(base::ErrorKind::InvalidData, "missing field `{}`", name);
  // The fault names the field first: "file_name: invalid type: integer `1`, expected a string".
  if (!it->is_string())
    return base::failf(base::ErrorKind::InvalidData, "{}: invalid type: {}, expected a string",
                       name, json_kind(*it));
  return it->get<std::string>();
}

base::Result<std::optional<std::string>> json_optional_string_field(const nlohmann::json& obj,
                                                                    std::string_view name) {
  auto it = obj.find(name);
  // An absent member and an explicit null both give an empty optional.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return base::failf(base::ErrorKind::InvalidData, "{}: invalid type: {}, expected a string",
                       name, json_kind(*it));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace qel_web::http
