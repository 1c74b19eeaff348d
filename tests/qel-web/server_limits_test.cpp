// What a hostile local client can make the HTTP server hold or misread, over
// real loopback connections: request framing beyond the read buffer, bodies
// of unknown length, too many connections and a full descriptor table.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qel-web/server_fixture.h"
#include "support/eventually.h"

namespace {

using qel_web_test::kToken;
using qel_web_test::ServerFixture;
using test_http::Conn;
using test_http::raw_request;
using test_http::request;

// Sockets open in this process: the server's ends and the test's.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

class ServerLimits : public ServerFixture {
 protected:
  void SetUp() override {
    qel_web::http::ServerLimits limits;
    limits.max_connections = 3;
    start({}, limits);
    idle_sockets_ = open_sockets();
  }

  // Waits until the server has closed its end of every connection the test
  // closed. The server's end of a refused request lingers a moment after the
  // test's end is gone; still open, it would hold one of the 3 places from
  // the next connection, which is then closed at once.
  bool connections_gone() {
    return support::eventually([&] { return open_sockets() <= idle_sockets_; });
  }

  std::string chunked_head() const {
    return "POST /api/echo_json HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           std::string(kToken) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  }

  std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::size_t idle_sockets_ = 0;
};

TEST_F(ServerLimits, ChunkFramingBeyondTheReadBufferGets400) {
  const std::string big(100 * 1024, 'b');
  struct Case {
    const char* what;
    std::string framing;
  };
  const Case cases[] = {
      {"chunk-size line", std::string(100 * 1024, '0') + "1\r\nx\r\n0\r\n\r\n"},
      {"chunk extension", "1;a=" + big + "\r\nx\r\n0\r\n\r\n"},
      {"trailer", "1\r\nx\r\n0\r\nX-Trailer: " + big + "\r\n\r\n"},
      {"many trailers",
       [] {
         std::string t = "0\r\n";
         for (int i = 0; i < 4000; ++i) t += "X-T: 0123456789abcdef\r\n";
         return t + "\r\n";
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(connections_gone()) << c.what;
    Conn conn(port_);
    ASSERT_TRUE(conn.send(chunked_head()));
    conn.send(c.framing);  // the server may stop reading once it has answered
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what;
    EXPECT_TRUE(conn.closed_by_peer()) << c.what;
  }
  // Framing that fits is read as before.
  ASSERT_TRUE(connections_gone());
  Conn ok(port_);
  ASSERT_TRUE(ok.send(chunked_head() + "1;a=b\r\n{\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto r = ok.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r->body;
}

TEST_F(ServerLimits, ABodyNotFramedByChunkedLastIsRefusedAndNeverReadAsARequest) {
  const std::string smuggled =
      raw_request("GET", "/api/version", {{"Authorization", std::string("Bearer ") + kToken}});
  for (const char* te : {"gzip", "chunked, gzip", "identity", "gzip, chunked, deflate"}) {
    ASSERT_TRUE(connections_gone()) << te;
    Conn c(port_);
    std::string head =
        "POST /api/echo_json HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: " + te + "\r\n\r\n";
    ASSERT_TRUE(c.send(head + smuggled));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << te;
    EXPECT_EQ(r->status, 400) << te;
    // No second answer: the connection ends after the refusal.
    EXPECT_TRUE(c.closed_by_peer()) << te;
  }
  EXPECT_EQ(log_text().find("Request: GET /api/version"), std::string::npos) << log_text();
}

TEST_F(ServerLimits, ConnectionsPastTheCapAreClosedAtOnceAndCounted) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(held.back()->send(raw_request("GET", "/api/version", auth())));
    auto r = held.back()->read_reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  for (int i = 0; i < 2; ++i) {
    Conn extra(port_);
    ASSERT_TRUE(extra.connected());
    extra.send(raw_request("GET", "/api/version", auth()));
    EXPECT_FALSE(extra.read_reply().has_value()) << i;
    EXPECT_TRUE(extra.closed_by_peer()) << i;
  }
  EXPECT_EQ(server_->refused_connections(), 2u);
  EXPECT_EQ(count(log_text(), "3 connections open: new ones are closed until one ends"), 1u)
      << log_text();

  // The held connections still work; once one ends a new one is served.
  ASSERT_TRUE(held[0]->send(raw_request("GET", "/api/version", auth())));
  ASSERT_TRUE(held[0]->read_reply());
  held.pop_back();
  std::optional<test_http::Reply> r;
  for (int i = 0; i < 500 && !r; ++i) {
    r = request(port_, "GET", "/api/version", auth());
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Fills the process's descriptor table (lowering the soft limit so that this
// takes few descriptors) and holds it full until release().
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~FullDescriptorTable() { release(); }
  // Frees one descriptor for the caller's own use.
  void free_one() {
    ::close(fds_.back());
    fds_.pop_back();
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ServerLimits, DescriptorExhaustionAtAcceptIsLoggedOncePerEpisode) {
  const std::string failed = "accept failed: ";
  // Sanitizer runtimes take a descriptor for the first check of a type; the
  // paths used while the table is full are walked once beforehand.
  ASSERT_EQ(count(log_text(), failed), 0u);
  const auto baseline = open_descriptors();
  {
    Conn warm(port_);
    ASSERT_TRUE(warm.send(raw_request("GET", "/api/version", auth(), {}, true)));
    ASSERT_TRUE(warm.read_reply());
  }
  for (std::size_t episode = 1; episode <= 2; ++episode) {
    // The server's end of the last episode's connection is closed, so that
    // no descriptor comes free while the table is held full.
    for (int i = 0; i < 500 && open_descriptors() > baseline; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(open_descriptors(), baseline);
    FullDescriptorTable full;
    full.free_one();
    Conn c(port_);  // takes the freed descriptor; the server cannot accept it
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 500 && count(log_text(), failed) < episode; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Several retries of the accept pass while the table stays full.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(count(log_text(), failed), episode) << log_text();
    full.release();
    ASSERT_TRUE(c.send(raw_request("GET", "/api/version", auth())));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(count(log_text(), "accepting connections again"), episode) << log_text();
  }
}

// Idle connections that never send a request head, more of them than the
// cap allows, under a descriptor limit lowered to a few dozen: each new
// connection takes the place of the oldest idle one, so a real request is
// answered at once; a connection that completed a request keeps its place.
class ServerIdleEviction : public ServerFixture {
 protected:
  static constexpr std::size_t kCap = 12;
  void SetUp() override {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 96);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    qel_web::http::ServerLimits limits;
    limits.max_connections = kCap;
    start({}, limits);
  }
  void TearDown() override {
    ServerFixture::TearDown();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  rlimit saved_{};
};

TEST_F(ServerIdleEviction, IdleConnectionsGiveWayToRealRequestsUnderALowDescriptorLimit) {
  Conn kept(port_);
  ASSERT_TRUE(kept.send(raw_request("GET", "/api/version", auth())));
  ASSERT_TRUE(kept.read_reply());
  // Some idle ones send nothing, others part of a head.
  std::vector<std::unique_ptr<Conn>> idle;
  for (std::size_t i = 0; i < 3 * kCap; ++i) {
    idle.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->send("GET /api/version HTTP/1.1\r\nHost: x\r\n"));
    }
    // Past the cap the oldest idle one is closed; wait for it so that
    // evictions never pile up.
    if (i + 1 >= kCap) {
      const std::size_t oldest = i + 1 - kCap;
      EXPECT_TRUE(idle[oldest]->closed_by_peer()) << i;
    }
  }
  EXPECT_EQ(server_->refused_connections(), 0u);
  EXPECT_EQ(server_->evicted_connections(), 2 * kCap + 1);
  // A real request is answered at once; then the kept connection still is.
  auto r = test_http::request(port_, "GET", "/api/version", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(kept.send(raw_request("GET", "/api/version", auth())));
  auto again = kept.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  const std::string line =
      "12 connections open: the oldest one without a complete request is closed for each new one";
  std::size_t lines = 0;
  const std::string text = log_text();
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << text;
  idle.clear();
}

}  // namespace
