/*
 * Serves test HTTP, HTTPS or forward-proxy connections. The constructor binds and listens, then
 * one accept thread polls the listening socket and starts a thread per connection, which runs
 * serve or serve_proxy depending on the mode. Both read through ListServerStream until a blank
 * line ends the head, parse it with parse_head and append it to requests_ under mutex_. serve
 * answers with the handler's raw bytes; serve_proxy connects onward and splices bytes both ways.
 * Every loop polls in kPollMs slices and checks stop_, so the destructor can set stop_, join the
 * accept thread, then join each connection thread before closing the listening socket.
 */
#include "support/list_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

// Each poll waits at most this long, so a loop sees stop_ within about 50 ms of the destructor
// setting it.
constexpr int kPollMs = 50;

// Lowercases ASCII letters only, so that "Content-Type" is stored and looked up as "content-type".
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Example: "GET /list HTTP/1.1\r\nHost: x\r\n\r\n" gives method "GET", target "/list" and headers
// {"host": "x"}. Fields without a colon are skipped. A repeated name keeps its last value. Only
// spaces right after the colon are stripped.
std::optional<HttpRequestHead> parse_head(const std::string& raw) {
  HttpRequestHead h;
  h.raw = raw;
  const size_t line_end = raw.find("\r\n");
  const std::string line = raw.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  // The target is the text between the first two spaces; anything after the second space, such as
  // the version, is ignored.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < raw.size()) {
    const size_t end = raw.find("\r\n", pos);
    // An empty line (end == pos) ends the head, so parsing stops there even if raw holds more
    // bytes.
    if (end == std::string::npos || end == pos) break;
    const std::string field = raw.substr(pos, end - pos);
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < field.size() && field[v] == ' ') ++v;
      h.headers[lower(field.substr(0, colon))] = field.substr(v);
    }
    pos = end + 2;
  }
  return h;
}

// Connects to "host:port" (an IPv4 literal or "localhost").
int connect_to(const std::string& authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(std::stoi(authority.substr(colon + 1))));
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may write only part of the buffer, so this loops. It stops silently on the first error, and
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

// Example: http_reply(200, "ok") gives "HTTP/1.1 200 Test\r\nContent-Length: 2\r\nConnection:
// close\r\n\r\nok". Each extra header has to end in CRLF, because extra_headers sits directly
// before the blank line.
HttpReply http_reply(int status, const std::string& body, const std::string& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " Test\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  return HttpReply{std::move(out), false};
}

struct ListServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One connection's byte stream: plain or TLS, read with a stop check.
class ListServerStream {
 public:
  // Takes ownership of fd and ssl: the destructor frees the SSL and closes the socket. It holds a
  // reference to the server's stop_, so it must not outlive the server.
  ListServerStream(int fd, SSL* ssl, const std::atomic<bool>& stop)
      : fd_(fd), ssl_(ssl), stop_(stop) {}
  ~ListServerStream() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  // Up to `n` bytes; 0 at the end, the stop or an error.
  size_t read(char* buf, size_t n) {
    // OpenSSL may already hold decrypted bytes that poll cannot see on the socket, so SSL_pending
    // is checked first. Otherwise those bytes would wait for more network data.
    for (;;) {
      if (stop_) return 0;
      if (ssl_ && SSL_pending(ssl_) > 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, kPollMs);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return 0;
    }
    if (ssl_) {
      const int r = SSL_read(ssl_, buf, int(n));
      if (r > 0) return size_t(r);
      const int e = SSL_get_error(ssl_, r);
      // WANT_READ means a TLS record is still incomplete, so this waits again and retries.
      if (e == SSL_ERROR_WANT_READ) return read(buf, n);
      return 0;
    }
    const auto r = ::recv(fd_, buf, n, 0);
    // An error and the end of the stream both give 0, so callers cannot tell them apart.
    return r > 0 ? size_t(r) : 0;
  }
  void write(const std::string& bytes) {
    if (!ssl_) return send_all(fd_, bytes);
    size_t done = 0;
    while (done < bytes.size()) {
      const int r = SSL_write(ssl_, bytes.data() + done, int(bytes.size() - done));
      if (r <= 0) return;
      done += size_t(r);
    }
  }
  // Reads and discards whatever the client sends until stop_ is set. A peek that returns 0 means
  // the peer closed the connection, and then this returns early. With TLS the raw socket is only
  // peeked; SSL_read consumes the data.
  void hold(const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0) {
        char b[4096];
        if (::recv(fd_, b, sizeof b, MSG_PEEK) <= 0) return;
        if (!ssl_ && ::recv(fd_, b, sizeof b, 0) <= 0) return;
        if (ssl_ && SSL_read(ssl_, b, sizeof b) <= 0) return;
      }
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stop_;
};

// The TLS context is loaded before any socket exists. It throws on a bad bind address, Https
// without a certificate, an unparsable or refused certificate or key, and a bind or listen
// failure.
ListServer::ListServer(Mode mode, HttpHandler handler, const std::string& bind,
                       const TestCert* cert)
    : mode_(mode), handler_(std::move(handler)) {
  auto a = base::parse_socket_addr(bind);
  if (!a) throw std::runtime_error("list server: bad bind address " + bind);
  if (mode_ == Mode::Https) {
    if (!cert) throw std::runtime_error("list server: https needs a certificate");
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert->cert_pem.data(), int(cert->cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert->key_pem.data(), int(cert->key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!x || !k || SSL_CTX_use_certificate(tls_->ctx, x) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx, k) != 1)
      throw std::runtime_error("list server: certificate refused");
    X509_free(x);
    EVP_PKEY_free(k);
  }
  fd_ = ::socket(a->address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, a->data(), socklen_t(a->size())) != 0 || ::listen(fd_, 64) != 0) {
    const std::string why = strerror(errno);
    ::close(fd_);
    throw std::runtime_error("list server bind " + bind + ": " + why);
  }
  // Reads the address the kernel actually bound, so port() reports the chosen port when bind asked
  // for port 0.
  socklen_t len = sizeof(sockaddr_storage);
  addr_.resize(sizeof(sockaddr_storage));
  ::getsockname(fd_, addr_.data(), &len);
  addr_.resize(len);
  // Started last, because accept_loop uses fd_ and mode_.
  thread_ = std::thread([this] { accept_loop(); });
}

// The accept thread is joined first because it alone appends to connections_. Only after that can
// connections_ be walked without a lock.
ListServer::~ListServer() {
  stop_ = true;
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(fd_);
}

// Returns a copy under the lock, so callers can read while connection threads append.
std::vector<HttpRequestHead> ListServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Applies to heads that arrive after the call, because serve copies the handler under the lock for
// each request.
void ListServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ListServer::accept_loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A failed accept is just retried on the next pass.
    connections_.emplace_back([this, c] { mode_ == Mode::Proxy ? serve_proxy(c) : serve(c); });
  }
}

void ListServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  ListServerStream stream(fd, ssl, stop_);
  std::string raw;
  char buf[4096];
  // Bytes after the blank line are read but never used: a request body is ignored.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    const size_t n = stream.read(buf, sizeof buf);
    if (n == 0) return;
    raw.append(buf, n);
  }
  auto head = parse_head(raw.substr(0, raw.find("\r\n\r\n") + 4));
  if (!head) return;
  // A proxied absolute-form request arrives as is: serve its path.
  if (head->target.starts_with("http://")) {
    const size_t path = head->target.find('/', 7);
    head->target = path == std::string::npos ? "/" : head->target.substr(path);
  }
  // The head is recorded before the handler runs, and the handler runs outside the lock. So a test
  // sees the request even if its handler blocks.
  HttpHandler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*head);
    handler = handler_;
  }
  // With no handler set, the reply is an empty 404.
  const HttpReply reply = handler ? handler(*head) : http_reply(404, "");
  stream.write(reply.bytes);
  if (reply.hold_open) stream.hold(stop_);
}

// Always plain TCP. The head is recorded before the proxy connects, so failed proxy attempts also
// appear in requests().
void ListServer::serve_proxy(int fd) {
  std::string raw;
  char buf[16384];
  ListServerStream client(fd, nullptr, stop_);
  while (raw.find("\r\n\r\n") == std::string::npos) {
    const size_t n = client.read(buf, sizeof buf);
    if (n == 0) return;
    raw.append(buf, n);
  }
  const size_t head_end = raw.find("\r\n\r\n") + 4;
  auto head = parse_head(raw.substr(0, head_end));
  if (!head) return;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*head);
  }
  std::string authority;
  if (head->method == "CONNECT") {
    authority = head->target;
  } else if (head->target.starts_with("http://")) {
    const size_t path = head->target.find('/', 7);
    authority = head->target.substr(7, path == std::string::npos ? std::string::npos : path - 7);
  } else {
    // Origin-form requests cannot be proxied, so the answer is 400.
    client.write(http_reply(400, "").bytes);
    return;
  }
  const int up = connect_to(authority);
  if (up < 0) {
    client.write(http_reply(502, "").bytes);
    return;
  }
  if (head->method == "CONNECT") {
    client.write("HTTP/1.1 200 Connection established\r\n\r\n");
    // The CONNECT head is consumed here. Bytes the client sent after it are tunnel data and go
    // upstream. An absolute-form request is forwarded whole, head included.
    raw.erase(0, head_end);
  }
  send_all(up, raw);
  // Splice both ways until one side ends.
  while (!stop_) {
    // Index 0 is the client and index 1 the upstream, so data from one is sent to the other. A
    // zero or failed recv on either side ends the splice. The client socket closes when `client`
    // goes out of scope.
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (!p[i].revents) continue;
      const auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      send_all(i == 0 ? up : fd, std::string(buf, size_t(n)));
    }
    if (ended) break;
  }
  ::close(up);
}

}  // namespace test_support
