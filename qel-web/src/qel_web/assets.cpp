/*
 * Serves the web UI files. `serve_asset` cuts the query and leading slashes from the target and
 * turns an empty path into "index.html". It then splits the name with `safe_components` and reads
 * a matching regular file under "static" on the blocking pool. If there is none, it looks the name
 * up in the sorted embedded table. In both cases `asset_response` sets the headers: a MIME type
 * from the name without its ".gz" suffixes, gzip encoding for ".gz" names, and a cache policy.
 */
#include "qel_web/assets.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/blocking.h"
#include "base/log.h"
#include "qel_web/http/router.h"

namespace qel_web {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const base::log::Logger& assets_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes every trailing ".gz", ignoring case: "app.js.GZ.gz" becomes "app.js" with `had_gz` set.
std::string_view strip_gz(std::string_view name, bool* had_gz = nullptr) {
  bool gz = false;
  while (name.size() >= 3 && lower(name.substr(name.size() - 3)) == ".gz") {
    name.remove_suffix(3);
    gz = true;
  }
  if (had_gz) *had_gz = gz;
  return name;
}

// Only the last path component is searched for a dot, so "v1.2/readme" has no extension and gets
// octet-stream.
std::string_view mime_type(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = lower(base.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"css", "text/css"},          {"gif", "image/gif"},       {"htm", "text/html"},
      {"html", "text/html"},        {"ico", "image/x-icon"},    {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},        {"js", "text/javascript"},  {"json", "application/json"},
      {"map", "application/json"},  {"mjs", "text/javascript"}, {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},        {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"webp", "image/webp"},     {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"xml", "text/xml"},
  };
  for (const auto& [e, t] : table)
    if (e == ext) return t;
  return "application/octet-stream";
}

// Splits a requested name into path components, "/" and "\" alike. Refuses
// names that climb (".."), start at a root or carry a drive or share prefix.
std::optional<std::vector<std::string_view>> safe_components(std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The `<=` lets the text after the last separator count as a part; once `j` hits the end, `i`
  // becomes size+1 and the loop stops. Empty parts from "a//b" and "." parts are dropped.
  while (i <= name.size()) {
    auto j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    auto part = name.substr(i, j - i);
    if (part == "..") return std::nullopt;
    // Only the first component is checked, so "C:x/a" is refused and "a/C:x" is not.
    if (parts.empty() && i == 0 && part.size() >= 2 && part[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(part[0])))
      return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

std::optional<std::string> read_regular_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file sets eof and fail, which is expected; only `bad` marks a real read error.
  if (in.bad()) return std::nullopt;
  return data;
}

http::Response file_response(std::string_view name) {
  http::Response r;
  r.status = 200;
  r.headers = asset_response(name);
  return r;
}

}  // namespace

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  auto table = embedded_assets();
  // The binary search needs `embedded_assets` sorted in byte order, which string_view comparison
  // matches.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::vector<http::Header> asset_response(std::string_view name) {
  std::vector<http::Header> headers;
  bool gz = false;
  auto plain = strip_gz(name, &gz);
  headers.push_back({"content-type", std::string(mime_type(plain))});
  if (gz) {
    headers.push_back({"content-encoding", "gzip"});
    headers.push_back({"vary", "Accept-Encoding"});
  }
  // Only the exact name "index.html" gets no-cache; "sub/index.html" and every other name is
  // cached as immutable for 31536000 seconds, which is 365 days.
  headers.push_back({"cache-control",
                     plain == "index.html" ? "no-cache" : "public, max-age=31536000, immutable"});
  return headers;
}

boost::asio::awaitable<http::Response> serve_asset(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name = path.empty() ? std::string("index.html") : std::string(path);

  auto parts = safe_components(name);
  if (!parts) co_return http::not_found();

  fs::path candidate("static");
  for (auto p : *parts) candidate /= fs::path(std::string(p));
  std::error_code ec;
  // If the check itself fails, it is treated like a missing file, and the embedded copy is tried.
  if (fs::is_regular_file(candidate, ec)) {
    // File reads leave the request threads. g++ 12 may destroy the
    // temporaries of a co_await expression twice, so the task (which copies
    // `candidate`) is made beforehand.
    auto task = base::async::run_blocking([candidate] { return read_regular_file(candidate); });
    auto data = co_await std::move(task);
    // A failed read does not answer 404 here; the embedded table is tried next.
    if (data) {
      SPDLOG_LOGGER_DEBUG(assets_log(), "Serving file from local filesystem: {}",
                          candidate.string());
      auto r = file_response(name);
      r.body = std::move(*data);
      co_return r;
    }
  }

  // Embedded paths use "/", so backslashes are converted. The lookup uses the full requested name,
  // not the cleaned parts, so "a/./b" does not match "a/b".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (const auto* asset = find_embedded_asset(name)) {
    SPDLOG_LOGGER_DEBUG(assets_log(), "Serving file from embedded assets: {}",
                        std::string(path.empty() ? "index.html" : path));
    auto r = file_response(name);
    // The body points at the built-in content rather than copying it.
    r.static_body = asset->content;
    r.use_static_body = true;
    co_return r;
  }
  co_return http::not_found();
}

}  // namespace qel_web
