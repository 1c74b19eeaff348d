/*
 * Sends hand-written HTTP/1.1 requests to a server on the loopback address and parses the replies
 * by hand for tests. raw_request builds the request bytes and Conn owns one TCP socket that sends
 * them. read_reply reads into a buffer until a header block is complete, then splits the status,
 * the headers and a Content-Length body into a Reply. Bytes past one reply stay buffered for the
 * next read_reply, so several replies can be read in order from one connection. request does one
 * exchange on a fresh connection.
 */
#pragma once
// A deliberately plain HTTP/1.1 client over POSIX sockets for tests: it sends
// exactly the bytes a test writes (malformed ones included) and parses the
// answer by hand, so the server is never checked against its own library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_http {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names ignoring ASCII case, checking lengths first; the unsigned char cast keeps
  // tolower defined for bytes above 127. Returns a pointer into headers for the first match, or
  // nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(k[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return &v;
    }
    return nullptr;
  }
  // Returns a copy of the value, or fallback when the header is absent.
  std::string header_or(std::string_view name, std::string fallback = "<none>") const {
    auto* h = header(name);
    return h ? *h : fallback;
  }
};

class Conn {
 public:
  explicit Conn(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(20))
      : wait_(wait) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect fd_ becomes -1, which connected() reports.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted because the destructor closes fd_; two copies would close one descriptor
  // twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed
  // peer into a false return instead of SIGPIPE.
  bool send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; for a HEAD request the body is not read.
  std::optional<Reply> read_reply(bool head_request = false) {
    Reply r;
    auto end = fill_until_header_end();
    if (!end) return std::nullopt;
    std::string head = buf_.substr(0, *end);
    // Drops the head plus its four-byte terminator, leaving the body or a later reply at the
    // front.
    buf_.erase(0, *end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // The code is read at fixed offsets: in "HTTP/1.1 200 OK" characters 9 to 11 are "200", and 12
    // characters is the shortest line holding them.
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      auto line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      // Lines without a colon are skipped; only leading spaces of a value are removed.
      if (colon != std::string::npos) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    // A reply to HEAD, and these statuses, carry no body; any bytes after the head stay buffered.
    if (head_request || r.status == 100 || r.status == 204 || r.status == 304) return r;
    std::size_t length = 0;
    // Without Content-Length the body is empty.
    if (auto* cl = r.header("content-length")) length = std::stoul(*cl);
    while (buf_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (end of stream or reset)
  // before `wait` runs out.
  bool closed_by_peer() {
    // Received bytes are thrown away, since they only show the peer is still open. The loop ends
    // true on end of stream or error, and false when a poll runs out.
    while (true) {
      buf_.clear();
      int rc = fill_raw();
      if (rc <= 0) return rc == 0 || rc == -2;
    }
  }

 private:
  // 1: data, 0: end of stream, -1: time-out, -2: error
  int fill_raw() {
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(wait_.count()));
    // A poll time-out and a poll error both map to -1.
    if (rc <= 0) return -1;
    char tmp[16384];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return 0;
    if (n < 0) return -2;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return 1;
  }
  bool fill() { return fill_raw() == 1; }
  // Searches the whole buffer after each read, so a head split across reads is still found.
  std::optional<std::size_t> fill_until_header_end() {
    while (true) {
      auto e = buf_.find("\r\n\r\n");
      if (e != std::string::npos) return e;
      if (!fill()) return std::nullopt;
    }
  }

  int fd_ = -1;
  std::chrono::milliseconds wait_;
  // Holds bytes received but not yet consumed, kept across read_reply calls.
  std::string buf_;
};

// The bytes of a request; a Content-Length is added when there is a body.
inline std::string raw_request(std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               std::string_view body = {}, bool close = false) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) r.append(k).append(": ").append(v).append("\r\n");
  // A POST with no body still gets "Content-Length: 0". A caller's own Content-Length header is
  // not checked for.
  if (!body.empty() || method == "POST")
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (close) r.append("Connection: close\r\n");
  r.append("\r\n").append(body);
  return r;
}

// One request on a fresh connection.
inline std::optional<Reply> request(
    uint16_t port, std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::string_view body = {}) {
  Conn c(port);
  // Connection: close asks the server to end the socket after this one reply.
  if (!c.connected() || !c.send(raw_request(method, target, headers, body, true)))
    return std::nullopt;
  // A HEAD reply is read without a body.
  return c.read_reply(method == "HEAD");
}

}  // namespace test_http
