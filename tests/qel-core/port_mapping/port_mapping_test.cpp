// What a port mapping puts on the wire, and how the instance start binds
// the mappings and closes what they hold.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qel-core/port_mapping/mapping_fixture.h"
#include "qel-core/protocol/test_bytes.h"
#include "qel_core/context/port_mapping.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/task_group.h"
#include "qel_core/port_mapping/port_handshake.h"
#include "qel_core/port_mapping/start_port_mappings.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

namespace {

using namespace mapping_test;
using qel_core::port_mapping::MappingKind;
using qel_core::port_mapping::port_handshake;
using qel_test::hex_bytes;
using qel_test::hex_of;

// Encodes the handshake as it goes on the wire. An encode failure is reported by the EXPECT and
// yields an empty string, so the later comparison fails instead of the code dereferencing an empty
// result.
std::string frame_hex(const qel_core::protocol::QuicProxyHandshake& h) {
  auto f = qel_core::protocol::encode_proxy_handshake_frame(h);
  EXPECT_TRUE(f);
  return f ? hex_of(*f) : "";
}

// The same message built field by field and encoded by protobuf itself,
// behind the 2-byte length.
std::string reference_hex(bool tcp, const std::string& src_ip, uint32_t src_port,
                          const std::string& host, uint32_t port) {
  // Fills the same four fields that port_handshake is expected to set, so any difference in field
  // encoding shows up as a hex mismatch.
  qel::client::PortProxyHandshake p;
  p.set_src_ip(src_ip);
  p.set_src_port(src_port);
  p.set_dst_host(host);
  p.set_dst_port(port);
  qel::client::QuicProxyHandshake hs;
  *(tcp ? hs.mutable_tcp_port() : hs.mutable_udp_port()) = p;
  // Serialized by protobuf itself, so the frame helper must match this byte for byte.
  const std::string body = hs.SerializeAsString();
  // The length goes first, high byte then low byte. For example, a 300-byte body gives 0x01 then
  // 0x2C. Only the low 16 bits of the size are kept.
  std::vector<uint8_t> out{uint8_t(body.size() >> 8), uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return hex_of(out);
}

// Checks the frame two ways: against a hand-written hex literal and against protobuf's own
// encoding of the same message. The TCP and UDP frames share one body and differ only in the bytes
// ahead of it.
TEST(PortMappingGolden, HandshakesOfOneClient) {
  const base::SocketAddr client(asio::ip::make_address("127.0.0.1"), 50000);
  // 127.0.0.1:50000 -> 192.168.1.20:80
  const std::string body =
      "0a09 3132372e302e302e31"        // src_ip "127.0.0.1"
      "10d08603"                       // src_port 50000
      "1a0c 3139322e3136382e312e3230"  // dst_host "192.168.1.20"
      "2050";                          // dst_port 80
  // The client address supplies the source fields. The destination is passed as text and compared
  // as dst_host.
  const auto tcp = port_handshake(MappingKind::Tcp, client, "192.168.1.20", 80);
  const auto udp = port_handshake(MappingKind::Udp, client, "192.168.1.20", 80);
  EXPECT_EQ(frame_hex(tcp), hex_of(hex_bytes("0021 1a1f " + body)));
  EXPECT_EQ(frame_hex(udp), hex_of(hex_bytes("0021 221f " + body)));
  EXPECT_EQ(frame_hex(tcp), reference_hex(true, "127.0.0.1", 50000, "192.168.1.20", 80));
  EXPECT_EQ(frame_hex(udp), reference_hex(false, "127.0.0.1", 50000, "192.168.1.20", 80));

  struct Case {
    const char* client;
    uint16_t port;
    const char* src_ip;
  };
  // Each case gives how the client address is written and the source text expected. The long IPv6
  // form comes out compressed, a link-local zone is dropped, and an IPv4-mapped address keeps its
  // ::ffff form.
  const std::vector<Case> cases = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 5353, "2001:db8::1"},
      {"fe80::1%1", 1, "fe80::1"},  // the zone stays local
      {"::ffff:10.0.0.1", 40000, "::ffff:10.0.0.1"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all three cases run inside one test.
    SCOPED_TRACE(c.client);
    const base::SocketAddr from(asio::ip::make_address(c.client), c.port);
    EXPECT_EQ(frame_hex(port_handshake(MappingKind::Udp, from, "db.internal", 5432)),
              reference_hex(false, c.src_ip, c.port, "db.internal", 5432));
  }
}

// An empty datagram must still produce a frame, and reading that frame back must give a
// zero-length packet.
TEST(PortMappingGolden, EmptyDatagramIsFourZeroBytes) {
  asio::io_context io;
  // A connected local socket pair stands in for a stream: what is written on a is read on b.
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // Prefilled with 0xff so that any byte the frame did not write shows up in the hex.
  std::vector<uint8_t> got(4, 0xff);
  bool read_empty = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await qel_core::protocol::write_packet_frame(a, std::span<const uint8_t>()));
        // Reads exactly four bytes, because the frame for an empty span is its length prefix
        // alone.
        co_await asio::async_read(b, asio::buffer(got), use_awaitable);
        EXPECT_TRUE(co_await qel_core::protocol::write_packet_frame(a, std::span<const uint8_t>()));
        // Starts non-empty, so the check proves read_packet_frame resizes the buffer to the packet
        // rather than leaving it as it was.
        std::vector<uint8_t> frame{1, 2, 3};
        auto n = co_await qel_core::protocol::read_packet_frame(b, frame);
        // The result is unwrapped at two levels before its value is compared with zero. Any
        // failure or end of stream leaves read_empty false.
        read_empty = n && *n && **n == 0 && frame.empty();
      },
      asio::detached);
  // Runs until the coroutine ends, since nothing else keeps the context busy.
  io.run();
  EXPECT_EQ(hex_of(got), "00000000");
  EXPECT_TRUE(read_empty);
}

// A start state that keeps what it is handed, as the instance start does.
struct Start {
  // The group is created on the test's context, so mapping tasks run there.
  explicit Start(asio::io_context& io)
      : group(qel_core::core::TaskGroup::create(io.get_executor())) {
    // Every resource the start hands over is kept here until close_owned. This lets a test inspect
    // the resources or close them itself.
    s.owner = [this](std::unique_ptr<qel_core::core::OwnedResource> r) {
      owned.push_back(std::move(r));
    };
  }
  // Each text must parse as a mapping, since the parsed result is dereferenced directly. Returns
  // the bound addresses or the start's error.
  base::Result<std::vector<base::SocketAddr>> start(const std::vector<std::string>& texts,
                                                    std::shared_ptr<StreamOpener> opener) {
    std::vector<qel_core::context::PortMapping> mappings;
    for (const auto& t : texts) mappings.push_back(*qel_core::context::PortMapping::from_str(t));
    return qel_core::port_mapping::start_port_mappings(s, mappings, std::move(opener), group);
  }
  // Closes from the most recently handed resource back to the first, popping each one only after
  // its close completes.
  asio::awaitable<void> close_owned() {
    while (!owned.empty()) {
      co_await owned.back()->close();
      owned.pop_back();
    }
  }

  std::shared_ptr<qel_core::core::TaskGroup> group;
  qel_core::core::StartState s;
  std::vector<std::unique_ptr<qel_core::core::OwnedResource>> owned;
};

// Every stream it is asked for fails with this error. A mapping can therefore start and accept
// clients, but no client reaches a target.
std::shared_ptr<SessionOpener> refusing_opener() {
  return std::make_shared<SessionOpener>(base::Error(base::ErrorKind::Other, "no network found"));
}

// A port nothing listens on right now.
uint16_t free_tcp_port(asio::io_context& io) {
  // Binding port 0 lets the system pick a free port. The acceptor closes on return, so the port is
  // only known to be free as of that moment.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// True only if open, bind and listen all succeed; each step is skipped once an earlier one has set
// ec. The acceptor closes at scope end, so the check holds nothing afterwards.
bool can_listen(asio::io_context& io, const tcp::endpoint& at) {
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(at.protocol(), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(1, ec);
  return !ec;
}

// The list names UDP first, yet the logs show both TCP mappings started before it, with each kind
// in list order.
TEST(MappingBoot, TcpMappingsFirstThenUdpEachInListOrder) {
  test_support::LogCapture logs;
  test_support::IoRunner runner;
  Start st(runner.io());
  // Port 0 in each text asks for any free port, and the real ports come back in bound.
  auto bound =
      st.start({"udp://127.0.0.1:0-10.26.0.5-dns.a:53", "tcp://127.0.0.1:0-10.26.0.5-web.b:80",
                "tcp://127.0.0.1:0-10.26.0.5-web.c:80"},
               refusing_opener());
  ASSERT_TRUE(bound) << bound.error().full();
  std::vector<std::string> started;
  // Only the start lines are kept, so other log lines cannot shift the indices checked below.
  for (const auto& l : logs.lines()) {
    if (l.find("port mapping on") != std::string::npos) started.push_back(l);
  }
  ASSERT_EQ(started.size(), 3u);
  EXPECT_NE(started[0].find("info qel_core::port_mapping::tcp_port_mapping Starting TCP port "
                            "mapping on tcp://127.0.0.1:0-10.26.0.5-web.b:80"),
            std::string::npos)
      << started[0];
  EXPECT_NE(started[1].find("Starting TCP port mapping on tcp://127.0.0.1:0-10.26.0.5-web.c:80"),
            std::string::npos);
  EXPECT_NE(started[2].find("info qel_core::port_mapping::udp_port_mapping Starting UDP port "
                            "mapping on udp://127.0.0.1:0-10.26.0.5-dns.a:53"),
            std::string::npos);
  // The first two bound addresses are connected to as TCP listeners, so bound follows start order,
  // not list order.
  ASSERT_EQ(bound->size(), 3u);
  // The two TCP listeners take connections (the refusing opener closes them).
  for (size_t i = 0; i < 2; ++i) {
    tcp::socket c(runner.io());
    boost::system::error_code ec;
    c.connect(base::to_tcp((*bound)[i]), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // The group is shut down before the owned resources close. The runner then drives close_owned to
  // completion.
  st.group->shutdown();
  runner.run([&] { return st.close_owned(); });
}

// The second TCP mapping hits a held port, so the start fails with that OS error and the UDP
// mapping after it never starts. The first mapping was already handed to the owner and stays open
// until the test closes it.
TEST(MappingBoot, APortInUseFailsTheStartAndTheEarlierMappingsAreClosedWithIt) {
  test_support::LogCapture logs;
  test_support::IoRunner runner;
  // Held for the whole test, so the bind in the second mapping fails.
  tcp::acceptor busy(runner.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t taken = busy.local_endpoint().port();
  // Free when checked; the first mapping binds it right after.
  const uint16_t first = free_tcp_port(runner.io());
  Start st(runner.io());
  auto bound = st.start({fmt::format("tcp://127.0.0.1:{}-10.26.0.5-10.0.0.1:80", first),
                         fmt::format("tcp://127.0.0.1:{}-10.26.0.5-10.0.0.1:80", taken),
                         "udp://127.0.0.1:0-10.26.0.5-10.0.0.1:53"},
                        refusing_opener());
  ASSERT_FALSE(bound);
  // rfind at position 0 only matches at the start, so this checks that the error text begins with
  // the prefix. The OS message follows it.
  EXPECT_EQ(bound.error().full().rfind(
                fmt::format("Tcp port mapping Failed to bind to 127.0.0.1:{}: ", taken), 0),
            0u)
      << bound.error().full();
  EXPECT_TRUE(bound.error().is_os(EADDRINUSE)) << bound.error().full();
  EXPECT_TRUE(logs.matching("Starting UDP port mapping").empty());
  const tcp::endpoint first_at(asio::ip::make_address("127.0.0.1"), first);
  // Failing to listen here shows the first mapping still holds its port after the failed start.
  EXPECT_FALSE(can_listen(runner.io(), first_at));  // the first mapping listens
  // Exactly one resource was handed over: the first mapping, started before the failure.
  ASSERT_EQ(st.owned.size(), 1u);
  runner.run([&] { return st.close_owned(); });
  // Once that resource is closed, the port is free again.
  EXPECT_TRUE(can_listen(runner.io(), first_at));
  st.group->shutdown();
}

// A UDP socket bound to the port makes the UDP mapping's bind fail, just as a busy TCP port does.
TEST(MappingBoot, AUdpPortInUseFailsTheStart) {
  test_support::IoRunner runner;
  udp::socket busy(runner.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t taken = busy.local_endpoint().port();
  Start st(runner.io());
  auto bound =
      st.start({fmt::format("udp://127.0.0.1:{}-10.26.0.5-10.0.0.1:53", taken)}, refusing_opener());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().full().rfind(
                fmt::format("Udp port mapping Failed to bind to 127.0.0.1:{}: ", taken), 0),
            0u)
      << bound.error().full();
  EXPECT_TRUE(bound.error().is_os(EADDRINUSE));
  st.group->shutdown();
  runner.run([&] { return st.close_owned(); });
}

// Mappings on [::] must bind only the IPv6 family. The same port, held on IPv4 for both TCP and
// UDP, must not stop them.
TEST(MappingBoot, AnIpv6MappingLeavesTheIpv4PortFree) {
  test_support::IoRunner runner;
  {
    // Skips the test where IPv6 loopback cannot be bound, before any port is taken.
    tcp::acceptor probe(runner.io());
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 here: " << ec.message();
  }
  // The IPv4 port is held, listening for TCP and bound for UDP (without
  // address reuse), before the mappings start: a mapping that took both
  // families would fail on it. Holding it, rather than checking it after,
  // leaves no moment in which another process's socket could take it.
  tcp::acceptor v4_tcp(runner.io());
  udp::socket v4_udp(runner.io());
  uint16_t port = 0;
  // Up to 20 ports are tried, and each new acceptor assignment closes the previous one. If no port
  // has its UDP side free, port stays 0 and the assertion below fails.
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    v4_tcp = tcp::acceptor(runner.io(), tcp::endpoint(asio::ip::address_v4::any(), 0));
    const uint16_t candidate = v4_tcp.local_endpoint().port();
    boost::system::error_code ec;
    v4_udp = udp::socket(runner.io());
    v4_udp.open(udp::v4());
    v4_udp.bind(udp::endpoint(asio::ip::address_v4::any(), candidate), ec);
    if (!ec) port = candidate;  // else its UDP side is taken: another one
  }
  ASSERT_NE(port, 0);
  Start st(runner.io());
  auto bound = st.start({fmt::format("tcp://[::]:{}-10.26.0.5-10.0.0.1:80", port),
                         fmt::format("udp://[::]:{}-10.26.0.5-10.0.0.1:53", port)},
                        refusing_opener());
  // Success means neither mapping bound the IPv4 side of the port.
  ASSERT_TRUE(bound) << bound.error().full();
  st.group->shutdown();
  runner.run([&] { return st.close_owned(); });
}

// Opens nothing until the test ends: a client waits inside its mapping.
class HangingOpener final : public StreamOpener {
 public:
  // Counts each call, then waits an hour on a timer. The connection task therefore stays suspended
  // inside the open for the rest of the test.
  asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>> open_bi(
      base::Ipv4) override {
    waiting_.fetch_add(1);
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(use_awaitable);
    co_return base::fail(base::ErrorKind::Other, "never");
  }
  asio::awaitable<base::Result<quic::SendStream>> open_uni(base::Ipv4) override {
    co_return base::fail(base::ErrorKind::Other, "never");
  }
  size_t waiting() const { return waiting_.load(); }

 private:
  // Read by the test through waiting(), apart from the coroutine that raises it.
  std::atomic<size_t> waiting_{0};
};

// Closing the owned resources must close an accepted client's socket and the listener, even while
// that client's task is still suspended in the opener.
TEST(MappingBoot, ClosingTheStartClosesAcceptedClientsWhileTheirTasksRun) {
  test_support::IoRunner runner;
  Start st(runner.io());
  auto opener = std::make_shared<HangingOpener>();
  auto bound = st.start({"tcp://127.0.0.1:0-10.26.0.5-10.0.0.1:80"}, opener);
  ASSERT_TRUE(bound) << bound.error().full();
  tcp::socket client(runner.io());
  client.connect(base::to_tcp(bound->at(0)));
  // Waits until the connection's task has reached open_bi, so the close below happens while that
  // task runs.
  ASSERT_TRUE(support::eventually([&] { return opener->waiting() == 1; }));
  runner.run([&] { return st.close_owned(); });
  // The group still runs the connection's task; its socket is closed all the same.
  EXPECT_GE(st.group->task_count(), 1u);
  // The count stays at one, so the close started no new open.
  EXPECT_EQ(opener->waiting(), 1u);
  std::vector<uint8_t> buf(16);
  boost::system::error_code ec;
  // Either an orderly end of stream or a reset shows the socket was closed.
  client.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  tcp::socket late(runner.io());
  late.connect(base::to_tcp(bound->at(0)), ec);
  EXPECT_TRUE(ec);  // the listener is closed too
  // The group is shut down only after the checks, so the waiting task was still counted above.
  st.group->shutdown();
}

}  // namespace
