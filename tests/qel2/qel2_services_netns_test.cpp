// The services a user sets up with the program itself: two `qel2 --conf`
// nodes A and B (in namespaces of their own, relayed by the test server),
// an HTTP server on a LAN host behind B (192.168.77.20; B's `output`, B's
// kernel forwards nothing) and on A a TCP port mapping to that server
// through B. A downloads a file of a few megabytes over the LAN route and
// over the mapping, and every byte is checked, with the enhanced tunnel off,
// with it on, and with B running without a device. And a download over a
// direct route that is a TCP connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel2/node_pair.h"
#include "support/eventually.h"
#include "support/lan_host.h"
#include "support/list_server.h"
#include "support/tcp_transfer.h"

namespace qel2_services_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qel2_test;
using support::eventually;

constexpr uint16_t kHttpPort = 8000;
constexpr uint16_t kMappedPort = 8080;
constexpr size_t kFileBytes = 4u << 20;
const std::string kMapping = "tcp://127.0.0.1:8080-10.26.0.20-192.168.77.20:8000";

// What one HTTP GET brought back.
struct Download {
  std::string error;  // empty: a whole 200 answer arrived
  std::string hash;   // SHA-256 of the body
  size_t bytes = 0;   // of the body
};

// GET /file from `ip`:`port`, in the namespace of the calling thread, read to
// the end of the connection; a time limit on every wait.
Download http_download(const std::string& ip, uint16_t port) {
  Download d;
  const int fd = support::socket_with_limit(SOCK_STREAM, 30s);
  auto to = support::ipv4_sockaddr(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    d.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return d;
  }
  const std::string request = "GET /file HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    d.error = std::string("send: ") + std::strerror(errno);
    ::close(fd);
    return d;
  }
  std::string head;
  support::Sha256 body;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) d.error = std::string("receive: ") + std::strerror(errno);
    if (n <= 0) break;
    size_t at = 0;
    if (const auto end = head.find("\r\n\r\n"); end == std::string::npos) {
      const size_t before = head.size();
      head.append(buf.data(), size_t(n));
      const auto found = head.find("\r\n\r\n");
      if (found == std::string::npos) continue;
      at = found + 4 - before;
      head.resize(found + 4);
    }
    const auto rest = std::span(reinterpret_cast<const uint8_t*>(buf.data()) + at, size_t(n) - at);
    body.update(rest);
    d.bytes += rest.size();
  }
  ::close(fd);
  if (d.error.empty() && head.rfind("HTTP/1.1 200 ", 0) != 0) d.error = "answer: " + head;
  if (d.error.empty() &&
      head.find("Content-Length: " + std::to_string(d.bytes) + "\r\n") == std::string::npos) {
    d.error = "body of " + std::to_string(d.bytes) + " bytes for " + head;
  }
  d.hash = body.hex();
  return d;
}

std::string file_contents() {
  std::string s(kFileBytes, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 131 + (i >> 12));
  return s;
}

std::string sha256(const std::string& s) {
  support::Sha256 h;
  h.update({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return h.hex();
}

struct ServicesCase {
  const char* name;
  bool rtx;               // both nodes
  bool b_without_device;  // B's `device_mode` "no"
};

void PrintTo(const ServicesCase& c, std::ostream* os) { *os << c.name; }

// Real `qel2 --conf` nodes on the pair's namespaces; neither punches, so a
// packet goes where the configuration says: relayed, or direct to a listed
// peer address.
class Qel2Nodes : public NodePair {
 protected:
  explicit Qel2Nodes(std::string name) : NodePair(std::move(name), "no_punch = true\n") {}

  void TearDown() override {
    NodePair::TearDown();
    http_.reset();
  }

  // qel2 in `ns`, in a directory of its own, starting its configuration at
  // once.
  std::unique_ptr<support::NsProcess> start_qel2(const support::NetNs& ns, const std::string& name,
                                                 const std::string& ip, const std::string& extra) {
    const auto home = dir_.path() / name;
    fs::create_directories(home / "qel_config");
    std::ofstream(home / "qel_config" / "node.toml")
        << "config_name = \"" << name << "\"\nnetwork_code = \"" << name_
        << "\"\nserver = [\"tcp://11.0.0.1:29872\"]\ndevice_id = \"node-" << name << "\"\nip = \""
        << ip << "\"\npassword = \"" << name_ << "-secret\"\n"
        << common_ << extra;
    return std::make_unique<support::NsProcess>(
        ns,
        std::vector<std::string>{"env", "-C", home.string(), QEL2_BINARY, "--addr",
                                 "127.0.0.1:18080", "--token", "services-test-token-0123456789",
                                 "--conf", "qel_config/node.toml"},
        dir_.path() / (name + ".log"));
  }

  std::string logs() const {
    std::string out;
    for (const auto* p : {&node_a_, &node_b_}) {
      if (*p) out += (*p)->output() + "\n----\n";
    }
    return out;
  }

  // The file, served over HTTP on `addr` ("ip:port") inside `ns`.
  bool serve_file(const support::NetNs& ns, const std::string& addr) {
    return ns.run_inside([&] {
      http_ = std::make_unique<test_support::ListServer>(
          test_support::ListServer::Mode::Http,
          [this](const test_support::HttpRequestHead&) {
            return test_support::http_reply(200, file_);
          },
          addr);
    });
  }

  const std::string file_ = file_contents();
  std::unique_ptr<test_support::ListServer> http_;
};

class Qel2Services : public Qel2Nodes, public ::testing::WithParamInterface<ServicesCase> {
 protected:
  Qel2Services() : Qel2Nodes("svcs") {}
};

TEST_P(Qel2Services, HttpDownloadThroughTheLanRouteAndThroughTheMapping) {
  const auto& c = GetParam();
  const std::string file_hash = sha256(file_);
  auto* lan = add_lan();
  ASSERT_TRUE(lan);
  ASSERT_TRUE(serve_file(*lan, std::string(kLanHost) + ":" + std::to_string(kHttpPort)));

  const std::string rtx = c.rtx ? "rtx = true\n" : "";
  node_b_ = start_qel2(b(), "b", kB,
                       rtx + "output = [\"192.168.77.0/24\"]\nallow_mapping = true\n" +
                           (c.b_without_device ? "device_mode = \"no\"\n" : ""));
  node_a_ = start_qel2(
      a(), "a", kA,
      rtx + "input = [\"192.168.77.0/24," + kB + "\"]\nport_mapping = [\"" + kMapping + "\"]\n");
  ASSERT_TRUE(
      eventually([&] { return support::unix_command(control_, "status") == "ok online=2"; }, 30s))
      << support::unix_command(control_, "status") << "\n"
      << logs();
  ASSERT_TRUE(eventually([&] {
    std::string out;
    a().exec({"ip", "route", "show", "192.168.77.0/24"}, &out);
    return out.find("192.168.77.0/24") != std::string::npos;
  })) << logs();
  ASSERT_TRUE(a_reaches(kLanHost)) << logs();
  if (c.rtx) {
    // A's ping went in the tunnel: the diversion is on.
    ASSERT_TRUE(eventually([&] { return relayed(kA, kB, kQuic) > 0; })) << logs();
  }

  // Enough packets of B's answer to carry the file.
  const uint64_t kFilePackets = kFileBytes / 1500;
  const uint64_t data_before = relayed(kB, kA, kData), quic_before = relayed(kB, kA, kQuic);
  Download over_route;
  ASSERT_TRUE(a().run_inside([&] { over_route = http_download(kLanHost, kHttpPort); }));
  ASSERT_EQ(over_route.error, "") << logs();
  EXPECT_EQ(over_route.bytes, kFileBytes);
  EXPECT_EQ(over_route.hash, file_hash);
  if (c.rtx) {
    // The connection went in the tunnel both ways.
    EXPECT_GT(relayed(kB, kA, kQuic) - quic_before, kFilePackets);
    EXPECT_EQ(relayed(kB, kA, kData) - data_before, 0u);
  } else {
    EXPECT_GT(relayed(kB, kA, kData) - data_before, kFilePackets);
  }

  // The mapping has listened since A's start.
  const uint64_t mapped_data_before = relayed(kB, kA, kData);
  const uint64_t mapped_quic_before = relayed(kB, kA, kQuic);
  Download mapped;
  ASSERT_TRUE(a().run_inside([&] { mapped = http_download("127.0.0.1", kMappedPort); }));
  ASSERT_EQ(mapped.error, "") << logs();
  EXPECT_EQ(mapped.bytes, kFileBytes);
  EXPECT_EQ(mapped.hash, file_hash);
  // A mapped connection is always a stream of the tunnel.
  EXPECT_GT(relayed(kB, kA, kQuic) - mapped_quic_before, kFilePackets);
  EXPECT_LT(relayed(kB, kA, kData) - mapped_data_before, 20u);
  EXPECT_EQ(http_->requests().size(), 2u);

  // Nothing of A's went as plain packets, its pings included. (B's NAT
  // answers the pings as plain packets: only A's own traffic is diverted.)
  if (c.rtx) {
    EXPECT_EQ(relayed(kA, kB, kData), 0u);
  }
}

// A direct route over TCP: A lists B's tunnel port as its only peer
// address, so its packets to B, and B's answers, go on that one connection,
// written by the device workers and read into the devices on the reading
// thread. The file comes whole, and the server relays none of it.
class Qel2DirectTcp : public Qel2Nodes {
 protected:
  Qel2DirectTcp() : Qel2Nodes("dtcp") {}
};

TEST_F(Qel2DirectTcp, DownloadOverTheDirectTcpRoute) {
  ASSERT_TRUE(serve_file(b(), "0.0.0.0:" + std::to_string(kHttpPort)));
  node_b_ = start_qel2(b(), "b", kB, "tunnel_port = 29900\n");
  node_a_ = start_qel2(a(), "a", kA, "peer_address = [\"tcp://11.0.0.3:29900\"]\n");
  ASSERT_TRUE(
      eventually([&] { return support::unix_command(control_, "status") == "ok online=2"; }, 30s))
      << support::unix_command(control_, "status") << "\n"
      << logs();
  ASSERT_TRUE(a_reaches(kB)) << logs();
  // Direct once a ping goes and comes back without the server.
  ASSERT_TRUE(eventually([&] {
    const uint64_t out = relayed(kA, kB, kData), back = relayed(kB, kA, kData);
    return a().exec({"ping", "-c", "1", "-W", "1", kB}) == 0 && relayed(kA, kB, kData) == out &&
           relayed(kB, kA, kData) == back;
  })) << logs();

  const uint64_t out_before = relayed(kA, kB, kData), back_before = relayed(kB, kA, kData);
  Download got;
  ASSERT_TRUE(a().run_inside([&] { got = http_download(kB, kHttpPort); }));
  ASSERT_EQ(got.error, "") << logs();
  EXPECT_EQ(got.bytes, kFileBytes);
  EXPECT_EQ(got.hash, sha256(file_));
  EXPECT_EQ(relayed(kA, kB, kData) - out_before, 0u);
  EXPECT_EQ(relayed(kB, kA, kData) - back_before, 0u);
}

INSTANTIATE_TEST_SUITE_P(Qel2, Qel2Services,
                         ::testing::Values(ServicesCase{"RtxOff", false, false},
                                           ServicesCase{"RtxOn", true, false},
                                           ServicesCase{"BWithoutDevice", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel2_services_test
