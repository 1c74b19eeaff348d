#pragma once
// HTTP(S) GET of a published server or peer list, and the list's lines.
//
//   auto body = co_await http_get_server_list("https://u:p@lists.example/servers");
//   auto entries = list_lines(*body);
//
// A client is built for each call and dropped at its end: User-Agent
// "qel/2.0.11", Accept "*/*"; one time limit covers connect, proxy, TLS,
// redirects, head and body; at most 10 redirects, to http or https only;
// user info of the URL goes out as Basic credentials and only to the URL's
// own origin; HTTPS is verified against the platform roots with the name
// checked; a proxy from the environment (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY, each also lower case; CONNECT for https, the absolute form for
// http); a body over 1 MiB fails. Every URL in an error text is shown
// without its user info. The HTTP library stays inside the .cpp file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace qel_core::utils {

inline constexpr size_t kMaxListBody = 1024 * 1024;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kListUserAgent = "qel/2.0.11";

// One parsed http(s) URL.
struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string user;    // percent-decoded
  std::string password;
  bool has_credentials = false;
  std::string host;  // lower case, IPv6 without brackets
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool host_is_ipv6 = false;

  // "host:port" with brackets around an IPv6 host.
  std::string authority() const;
  // Scheme, host and port: credentials go only where these are equal.
  bool same_origin(const HttpUrl& other) const;
};

// Reads an absolute http or https URL (scheme case-insensitive, default
// ports 80 and 443, fragment dropped).
base::Result<HttpUrl> parse_http_url(std::string_view text);
// `location` (absolute, scheme-relative, absolute path or relative path)
// against `base`; a scheme other than http or https fails.
base::Result<HttpUrl> resolve_redirect(const HttpUrl& base, std::string_view location);

// The proxy for `url` from the variables `getenv` reads (lower-case name
// first, then upper case; the scheme's own variable, then ALL_PROXY), or
// none when NO_PROXY names the host ("*", a host, ".domain" or a domain
// suffix, optionally with ":port") or nothing is set. Only http:// proxies
// are supported; a value without a scheme is taken as http.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
base::Result<std::optional<HttpUrl>> proxy_for(const HttpUrl& url, const EnvReader& getenv);
// std::getenv.
EnvReader process_env();

struct HttpTimings {
  std::chrono::milliseconds request_timeout{15000};
};

// The whole body as text. Errors: "build http client failed", "request {}
// failed" (connection, TLS, proxy, redirects, head, time-out, status 400-599),
// "read response body of {} failed", "response body of {} too large",
// "dynamic server list is not valid utf-8".
boost::asio::awaitable<base::Result<std::string>> http_get_server_list(std::string url,
                                                                       HttpTimings timings = {});

// The lines of `text`: split at line feeds, a carriage return right before
// one removed with it; no empty last line after a final line feed; a lone
// carriage return does not split.
std::vector<std::string_view> split_lines(std::string_view text);
// The entries of a list: every line trimmed of Unicode white space (a
// byte-order mark is kept), empty ones dropped, in order.
std::vector<std::string> list_lines(std::string_view text);

// The most entries of one fetched list that are used.
inline constexpr size_t kMaxListEntries = 64;

}  // namespace qel_core::utils
