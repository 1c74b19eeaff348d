#pragma once
// An HTTP server for published server and peer lists in tests, on loopback or
// inside a network namespace: plain HTTP, HTTPS with a test certificate, or a
// forward proxy (CONNECT tunnels and absolute-form requests, both passed on to
// the named host). Each connection runs on its own thread; every request head
// is recorded. Replies are raw bytes the test writes, so broken servers (huge
// heads, endless chunk extensions, stalled bodies) are one reply away.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_addr.h"
#include "support/test_certs.h"

namespace test_support {

struct HttpRequestHead {
  std::string method;
  std::string target;                          // as sent (origin or absolute form)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string raw;                             // the whole head
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  std::string bytes;       // written as they are
  bool hold_open = false;  // then keep the connection open until the server stops
};

// "HTTP/1.1 <status>" with Content-Length and Connection: close.
HttpReply http_reply(int status, const std::string& body, const std::string& extra_headers = "");

using HttpHandler = std::function<HttpReply(const HttpRequestHead&)>;

class ListServer {
 public:
  enum class Mode { Http, Https, Proxy };

  // Binds `bind` ("127.0.0.1:0" by default). Https needs `cert`.
  ListServer(Mode mode, HttpHandler handler, const std::string& bind = "127.0.0.1:0",
             const TestCert* cert = nullptr);
  ~ListServer();
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  base::SocketAddr address() const { return addr_; }
  uint16_t port() const { return addr_.port(); }
  std::vector<HttpRequestHead> requests() const;
  void set_handler(HttpHandler handler);

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);
  void serve_proxy(int fd);

  Mode mode_;
  int fd_ = -1;
  base::SocketAddr addr_;
  std::unique_ptr<Tls> tls_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  HttpHandler handler_;
  std::vector<HttpRequestHead> requests_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace test_support
