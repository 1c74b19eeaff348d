/*
 * Parses http(s) URLs, picks a proxy from environment variables and fetches a list body with Beast
 * over TCP or TLS. fetch loops over hops: proxy_for chooses the proxy, one_hop connects (to the
 * proxy when one is set), tunnels https with CONNECT, and builds a TLS config on first need and
 * keeps it for later hops. exchange then sends one GET and returns either a redirect Location or
 * the body. resolve_redirect turns a Location into the next URL, and http_get_server_list puts one
 * deadline over the whole loop and checks the body is UTF-8.
 */
#include "qel_core/utils/http_get.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/async/deadline.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "qel_core/context/server_address.h"
#include "qel_core/context/text.h"
#include "qel_core/tls/tls_stream.h"
#include "qel_core/utils/host_lookup.h"
#include "qel_core/utils/socket_helpers.h"

namespace qel_core::utils {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Cap on one response head in bytes; the read buffer limit below is twice this.
constexpr size_t kHeaderLimit = 64 * 1024;
// Bounds what one unfinished head or chunk header may hold in memory.
constexpr size_t kReadBufferLimit = 2 * kHeaderLimit;

// Only ASCII A to Z are folded; every other byte, UTF-8 included, passes through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "%41" becomes "A"; a '%' not followed by two hex digits is kept as written, so "a%2" and "%zz"
// stay unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = base::hex_digit_value(text[i + 1]);
      const int lo = base::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string base64(std::string_view data) {
  // Four output characters per three input bytes, rounded up, plus room for the NUL that
  // EVP_EncodeBlock writes; five bytes give 8 characters and a 9-byte buffer, cut back to the
  // returned length.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string basic_credentials(const HttpUrl& url) {
  // The colon is always present, so a user with no password is sent as "user:".
  return "Basic " + base64(url.user + ":" + url.password);
}

base::Error invalid_url(std::string_view why) {
  return base::Error(base::ErrorKind::InvalidInput,
                     std::string("invalid URL: ") + std::string(why));
}

// "host", "host:port", "[v6]", "[v6]:port" (user info already removed).
base::Result<void> parse_authority(std::string_view hostport, HttpUrl& url) {
  std::string_view host;
  std::string_view port;
  // Bracketed form: the text between the brackets must parse as IPv6, and anything after ']' must
  // be ':' and a port.
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::fail(invalid_url("unclosed bracket"));
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return base::fail(invalid_url("invalid port"));
      port = rest.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return base::fail(invalid_url("invalid IPv6 address"));
    url.host_is_ipv6 = true;
  } else {
    // Unbracketed: the last colon splits off the port, so "h:8080" gives port "8080"; with no
    // colon the whole text is the host.
    const size_t colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (host.empty()) return base::fail(invalid_url("empty host"));
  // Control characters, space and slashes make the host invalid.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\')
      return base::fail(invalid_url("invalid host"));
  url.host = lower_ascii(host);
  // url.scheme must already be set, since the default port comes from it; an explicit port
  // overrides the default.
  url.port = url.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    auto p = context::parse_port(port);
    // A leading '+' is refused even when parse_port would accept the text.
    if (!p || port.starts_with('+')) return base::fail(invalid_url("invalid port"));
    url.port = *p;
  }
  return {};
}

}  // namespace

std::string HttpUrl::authority() const {
  // The port is always included, even the default one: "[::1]:443", "host:80".
  return (host_is_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool HttpUrl::same_origin(const HttpUrl& other) const {
  return scheme == other.scheme && host == other.host && port == other.port;
}

base::Result<HttpUrl> parse_http_url(std::string_view text) {
  HttpUrl url;
  // Order of cuts: the scheme up to "://", then the fragment, then the authority up to the first
  // '/' or '?', with the rest as target.
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return base::fail(invalid_url("relative URL without a base"));
  url.scheme = lower_ascii(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https")
    return base::failf(base::ErrorKind::InvalidInput, "URL scheme is not allowed: {}",
                       context::quoted(url.scheme));
  std::string_view rest = text.substr(sep + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  const size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  // The last '@' ends the user info, so an '@' inside the credentials stays in them; "@host" still
  // sets has_credentials, with an empty user.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits user from password, so "u:p:q" gives user "u" and password "p:q".
    const size_t colon = info.find(':');
    url.user = percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos) url.password = percent_decode(info.substr(colon + 1));
    url.has_credentials = true;
  }
  if (auto r = parse_authority(authority, url); !r) return base::fail(std::move(r.error()));
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return base::fail(invalid_url("invalid character in path"));
  // An empty target becomes "/", and a target that is only a query, "?x", becomes "/?x".
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.starts_with('?')) url.target.insert(0, "/");
  return url;
}

base::Result<HttpUrl> resolve_redirect(const HttpUrl& from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) {
    const size_t sep = location.find("://");
    const size_t first_slash = location.find_first_of("/?#");
    if (first_slash >= sep) return parse_http_url(location);
  }
  // A scheme-relative "//host/path" takes the current scheme and is parsed as a new URL.
  if (location.starts_with("//")) return parse_http_url(from.scheme + ":" + std::string(location));
  // Every relative form keeps scheme, host and port but drops the user info.
  HttpUrl next = from;
  next.user.clear();
  next.password.clear();
  next.has_credentials = false;
  std::string_view loc = location.substr(0, location.find('#'));
  for (char c : loc)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return base::fail(invalid_url("invalid character in redirect location"));
  // An empty location, or one that is only a fragment, gives the same URL without credentials.
  if (loc.empty()) return next;
  if (loc.starts_with('/')) {
    next.target = std::string(loc);
  } else if (loc.starts_with('?')) {
    // A query-only location keeps the path: "/a/b?q" and "?n" give "/a/b?n".
    next.target = from.target.substr(0, from.target.find('?')) + std::string(loc);
  } else {
    const std::string path = from.target.substr(0, from.target.find('?'));
    // A relative path replaces the last segment: "/a/b?q" and "c" give "/a/c".
    next.target = path.substr(0, path.rfind('/') + 1) + std::string(loc);
  }
  return next;
}

namespace {

// "host", "host:port", ".domain" or "domain" (suffix on a label boundary), "*".
bool no_proxy_matches(std::string_view list, const HttpUrl& url) {
  size_t start = 0;
  // The loop runs once more at the end of the list, so the last entry is read; that pass sets
  // start past the end, which stops it.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = lower_ascii(context::trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::optional<uint16_t> port;
    // "[::1]:8080" gives host "::1" and port 8080; an unreadable port after ']' leaves the entry
    // without a port.
    if (entry.starts_with('[')) {
      const size_t close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':')
          if (auto p = context::parse_port(std::string_view(entry).substr(close + 2))) port = *p;
        entry = entry.substr(1, close - 1);
      }
    } else if (const size_t colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      if (auto p = context::parse_port(std::string_view(entry).substr(colon + 1))) {
        port = *p;
        entry.resize(colon);
      }
    }
    if (port && *port != url.port) continue;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    // An entry "example.com" (or ".example.com") matches "example.com" and "a.example.com" but not
    // "badexample.com", since the byte before the suffix must be a dot.
    if (url.host == entry) return true;
    if (url.host.size() > entry.size() && url.host.ends_with(entry) &&
        url.host[url.host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

// The lower-case name wins; a variable that is set but empty counts as unset, so the upper-case
// one is tried next.
std::optional<std::string> read_var(const EnvReader& getenv, std::string_view lower) {
  if (auto v = getenv(lower); v && !v->empty()) return v;
  std::string upper(lower);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (auto v = getenv(upper); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<HttpUrl>> proxy_for(const HttpUrl& url, const EnvReader& getenv) {
  // NO_PROXY is checked before any proxy variable, so a match means a direct connection even when
  // a proxy is set.
  if (auto list = read_var(getenv, "no_proxy"); list && no_proxy_matches(*list, url))
    return std::optional<HttpUrl>{};
  auto value = read_var(getenv, url.scheme == "https" ? "https_proxy" : "http_proxy");
  if (!value) value = read_var(getenv, "all_proxy");
  if (!value) return std::optional<HttpUrl>{};
  std::string text(context::trim(*value));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  if (!lower_ascii(text).starts_with("http://"))
    return base::failf(base::ErrorKind::InvalidInput, "unsupported proxy {}",
                       context::server_display(text));
  auto proxy = parse_http_url(text);
  if (!proxy) return base::fail(std::move(proxy.error()).context("invalid proxy"));
  return std::optional<HttpUrl>{std::move(*proxy)};
}

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The variable is read when the reader is called, not when it is made.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// "a\r\nb\n" gives "a" and "b"; "a\rb" gives one line; "\n" gives one empty line; empty text gives
// none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return out;
}

// Trimmed views are copied into owned strings, so the result does not depend on `text` living on.
std::vector<std::string> list_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    auto trimmed = context::trim(line);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

namespace {

using Tcp = asio::ip::tcp;

// One hop's outcome: a body, or where to go next.
struct HopResult {
  // exchange sets exactly one of these: the body, or the Location of a redirect.
  std::optional<std::string> body;
  std::optional<std::string> location;
};

// The failure texts, each with the URL shown without credentials.
struct Texts {
  // The URL text as shown to the user; every message names the URL as first requested, even after
  // redirects.
  std::string shown;
  base::Error request_failed(base::Error cause) const {
    return std::move(cause).context(fmt::format("request {} failed", shown));
  }
  base::Error too_large() const {
    return base::Error(base::ErrorKind::InvalidData,
                       fmt::format("response body of {} too large", shown));
  }
  base::Error read_failed(base::Error cause) const {
    return std::move(cause).context(fmt::format("read response body of {} failed", shown));
  }
};

base::Error beast_error(const boost::system::error_code& ec) {
  return base::Error(base::ErrorKind::Other, ec.message());
}

asio::awaitable<base::Result<Tcp::socket>> connect_host(const HttpUrl& url) {
  // Each address is tried in the resolver's order; the first connection wins, and otherwise the
  // last error is returned, or "host has no address" for an empty list.
  auto looking = resolve_host_addresses(url.host);
  auto addrs = co_await std::move(looking);
  if (!addrs) co_return base::fail(std::move(addrs.error()));
  std::optional<base::Error> last;
  for (const auto& a : *addrs) {
    // The request's own time limit bounds the connect as well.
    auto connecting =
        connect_tcp(Tcp::endpoint(a, url.port), std::nullopt, Timings{std::chrono::hours(1)});
    auto sock = co_await std::move(connecting);
    if (sock) co_return std::move(*sock);
    last = std::move(sock.error());
  }
  if (!last) last = base::Error(base::ErrorKind::Other, "host has no address");
  co_return base::fail(std::move(*last));
}

template <class Stream>
asio::awaitable<base::Result<void>> proxy_connect(Stream& stream, const HttpUrl& proxy,
                                                  const HttpUrl& target) {
  // CONNECT names the target's authority both as request target and as Host; proxy credentials go
  // only on this request.
  http::request<http::empty_body> req{http::verb::connect, target.authority(), 11};
  req.set(http::field::host, target.authority());
  req.set(http::field::user_agent, kListUserAgent);
  if (proxy.has_credentials) req.set(http::field::proxy_authorization, basic_credentials(proxy));
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::fail(beast_error(wec));
  beast::flat_buffer buffer(kReadBufferLimit);
  http::response_parser<http::empty_body> parser;
  // Only the head is read; skip(true) tells the parser no body follows. Any 2xx status opens the
  // tunnel.
  parser.skip(true);
  parser.header_limit(kHeaderLimit);
  auto [rec, rn] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return base::fail(beast_error(rec));
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299)
    co_return base::failf(base::ErrorKind::Other, "proxy refused the tunnel: status {}", status);
  co_return base::Result<void>{};
}

template <class Stream>
asio::awaitable<base::Result<HopResult>> exchange(Stream& stream, const HttpUrl& url,
                                                  const std::optional<HttpUrl>& proxy,
                                                  const HttpUrl* credentials, const Texts& texts) {
  // The absolute form is used only for plain http through a proxy; https through a proxy is
  // tunnelled and uses the origin form.
  const bool absolute_form = proxy && url.scheme == "http";
  const std::string target =
      absolute_form ? url.scheme + "://" + url.authority() + url.target : url.target;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  // Host leaves out a default port: "h" for http on 80, "h:8080" otherwise, "[::1]" for an IPv6
  // host.
  const bool default_port = url.port == (url.scheme == "https" ? 443 : 80);
  req.set(http::field::host,
          default_port ? (url.host_is_ipv6 ? "[" + url.host + "]" : url.host) : url.authority());
  req.set(http::field::user_agent, kListUserAgent);
  req.set(http::field::accept, "*/*");
  // Each hop opens its own connection, so the server is asked to close it after the reply.
  req.set(http::field::connection, "close");
  if (credentials) req.set(http::field::authorization, basic_credentials(*credentials));
  if (absolute_form && proxy->has_credentials)
    req.set(http::field::proxy_authorization, basic_credentials(*proxy));
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::fail(texts.request_failed(beast_error(wec)));

  beast::flat_buffer buffer(kReadBufferLimit);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxListBody);
  auto [hec, hn] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // Beast already reports body_limit while reading the head when a Content-Length exceeds the
  // limit.
  if (hec == http::error::body_limit) co_return base::fail(texts.too_large());
  if (hec) co_return base::fail(texts.request_failed(beast_error(hec)));
  const unsigned status = parser.get().result_int();
  // 404 Not Found gives "HTTP status client error (404 Not Found)"; 5xx statuses are named server
  // errors.
  if (status >= 400 && status <= 599) {
    co_return base::fail(texts.request_failed(
        base::Error(base::ErrorKind::Other,
                    fmt::format("HTTP status {} error ({} {})", status < 500 ? "client" : "server",
                                status, std::string(parser.get().reason())))));
  }
  // A redirect status without a Location header does not redirect; its body is read and returned
  // like any other.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto it = parser.get().find(http::field::location);
    if (it != parser.get().end()) co_return HopResult{std::nullopt, std::string(it->value())};
  }
  auto [bec, bn] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (bec == http::error::body_limit) co_return base::fail(texts.too_large());
  if (bec) co_return base::fail(texts.read_failed(beast_error(bec)));
  co_return HopResult{std::move(parser.get().body()), std::nullopt};
}

// One request over a new connection (through the proxy when there is one).
asio::awaitable<base::Result<HopResult>> one_hop(const HttpUrl& url,
                                                 const std::optional<HttpUrl>& proxy,
                                                 const HttpUrl* credentials,
                                                 std::optional<tls::TlsClientConfig>& tls_config,
                                                 const Texts& texts) {
  // The TCP connection goes to the proxy when there is one, otherwise straight to the URL's host.
  auto connecting = connect_host(proxy ? *proxy : url);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return base::fail(texts.request_failed(std::move(socket.error())));
  // Plain http runs the request on the socket itself, through the proxy in absolute form when one
  // is set.
  if (url.scheme == "http") {
    auto run = exchange(*socket, url, proxy, credentials, texts);
    co_return co_await std::move(run);
  }
  if (proxy) {
    auto tunnel = proxy_connect(*socket, *proxy, url);
    auto made = co_await std::move(tunnel);
    if (!made) co_return base::fail(texts.request_failed(std::move(made.error())));
  }
  // The TLS config is built on the first https hop and stored through the reference, so later hops
  // of the same fetch reuse it.
  if (!tls_config) {
    auto building = tls::build_tls_client_config(context::CertMode::standard());
    auto built = co_await std::move(building);
    if (!built) co_return base::fail(std::move(built.error()).context("build http client failed"));
    tls_config = std::move(*built);
  }
  // The TLS name comes from the target host, never the proxy's, so the certificate is checked
  // against the server being asked.
  auto name = tls::tls_server_name(url.host);
  if (!name) co_return base::fail(texts.request_failed(std::move(name.error())));
  auto handshaking = tls::tls_connect(*tls_config, *name, std::move(*socket));
  auto conn = co_await std::move(handshaking);
  if (!conn) co_return base::fail(texts.request_failed(std::move(conn.error())));
  auto run = exchange((*conn)->stream, url, proxy, credentials, texts);
  co_return co_await std::move(run);
}

// With kMaxRedirects at 10, requests 0 to 9 may redirect; a redirect from the eleventh request
// fails with "too many redirects".
asio::awaitable<base::Result<std::string>> fetch(std::string url_text, const Texts& texts) {
  auto first = parse_http_url(url_text);
  if (!first) co_return base::fail(texts.request_failed(std::move(first.error())));
  const EnvReader env = process_env();
  std::optional<tls::TlsClientConfig> tls_config;
  HttpUrl url = *first;
  for (int redirects = 0;; ++redirects) {
    // The proxy is chosen afresh on every hop, since a redirect can change the host and with it
    // NO_PROXY and the scheme's variable.
    auto proxy = proxy_for(url, env);
    if (!proxy) co_return base::fail(texts.request_failed(std::move(proxy.error())));
    // User info goes only to the origin it was written for.
    const HttpUrl* credentials = url.has_credentials                                   ? &url
                                 : (first->has_credentials && url.same_origin(*first)) ? &*first
                                                                                       : nullptr;
    auto hop = one_hop(url, *proxy, credentials, tls_config, texts);
    auto result = co_await std::move(hop);
    if (!result) co_return base::fail(std::move(result.error()));
    if (result->body) co_return std::move(*result->body);
    if (redirects >= kMaxRedirects)
      co_return base::fail(
          texts.request_failed(base::Error(base::ErrorKind::InvalidData, "too many redirects")));
    auto next = resolve_redirect(url, *result->location);
    if (!next) co_return base::fail(texts.request_failed(std::move(next.error())));
    url = std::move(*next);
  }
}

}  // namespace

asio::awaitable<base::Result<std::string>> http_get_server_list(std::string url,
                                                                HttpTimings timings) {
  // Texts is built once from the original URL and shared by every hop for its messages.
  const Texts texts{context::server_display(url)};
  auto fetching = fetch(url, texts);
  // An empty `done` means the deadline passed; otherwise it holds fetch's own result, checked on
  // the next line.
  auto done = co_await base::async::with_deadline(timings.request_timeout, std::move(fetching));
  if (!done)
    co_return base::fail(
        texts.request_failed(base::Error(base::ErrorKind::TimedOut, "operation timed out")));
  if (!*done) co_return base::fail(std::move(done->error()));
  std::string body = std::move(**done);
  // The whole body is checked as UTF-8 only after it has been read in full.
  if (!base::is_valid_utf8(body))
    co_return base::fail(base::Error(base::ErrorKind::InvalidData, "invalid utf-8 sequence")
                             .context("dynamic server list is not valid utf-8"));
  co_return body;
}

}  // namespace qel_core::utils
