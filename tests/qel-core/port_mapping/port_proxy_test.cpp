// The serving end of port mappings and the mappings that feed it, over a
// real QUIC connection on loopback: which target a stream gets, TCP and UDP
// carried end to end, and the streams that end on bad input without
// touching any other.

#include "qel_core/nat/port_proxy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-core/port_mapping/mapping_fixture.h"
#include "qel_core/context/port_mapping.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/task_group.h"
#include "qel_core/port_mapping/start_port_mappings.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

namespace {

using namespace mapping_test;
using qel_core::nat::PortTarget;
using qel_core::protocol::QuicProxyHandshake;

// Each case gives choose_port_target four inputs: whether mapping is allowed, whether there is no
// device, the virtual network, and the host. A kind of none means an error is expected, and target
// then holds part of its text.
TEST(PortProxy, TargetDecision) {
  const auto net = qel_core::protocol::VirtualNetInfo::make(base::Ipv4(10, 26, 0, 2), 24);
  using K = PortTarget::Kind;
  struct Case {
    const char* name;
    bool allow;
    bool no_device;
    std::optional<qel_core::protocol::VirtualNetInfo> net;
    std::string host;
    std::optional<K> kind;  // none: an error
    std::string target;     // the text target, or the address for an address
  };
  // Mapping off wins over everything else. With a device, every host passes on as text with the
  // port appended. Without one, the node's own address becomes loopback and another address inside
  // the network is refused as InsideNetwork. An address outside the network stays text. With no
  // network, an address is an error while a name still passes.
  const std::vector<Case> cases = {
      {"mapping off refuses", false, false, net, "192.168.1.20", K::NotEnabled, ""},
      {"mapping off refuses without a device", false, true, net, "10.26.0.2", K::NotEnabled, ""},
      {"device mode: an address is text", true, false, net, "192.168.1.20", K::Connect,
       "192.168.1.20:80"},
      {"device mode: own address still text", true, false, net, "10.26.0.2", K::Connect,
       "10.26.0.2:80"},
      {"device mode: no network needed", true, false, std::nullopt, "10.26.0.2", K::Connect,
       "10.26.0.2:80"},
      {"a name is text", true, true, net, "db.internal", K::Connect, "db.internal:80"},
      {"no device: own address is loopback", true, true, net, "10.26.0.2", K::Connect,
       "127.0.0.1:80"},
      {"no device: another node is not served", true, true, net, "10.26.0.9", K::InsideNetwork, ""},
      {"no device: outside the network is text", true, true, net, "192.168.1.20", K::Connect,
       "192.168.1.20:80"},
      {"no device, no network", true, true, std::nullopt, "10.26.0.2", std::nullopt, "no network"},
      {"no device, no network, a name", true, true, std::nullopt, "db.internal", K::Connect,
       "db.internal:80"},
      {"not dotted-quad: padded", true, true, net, " 10.26.0.2", K::Connect, " 10.26.0.2:80"},
      {"NUL in the host", true, false, net, std::string("localhost\0.evil", 15), std::nullopt,
       "invalid destination host"},
      {"control character", true, false, net, "a\nb", std::nullopt, "invalid destination host"},
  };
  // A host that does not parse as a dotted quad, such as one with a leading space, is treated as a
  // name. A NUL or control character in the host makes it an error instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 80 is used throughout, so a text target is the host followed by :80.
    auto r = qel_core::nat::choose_port_target(c.allow, c.no_device, c.net, c.host, 80);
    if (!c.kind) {
      ASSERT_FALSE(r);
      // For an error, target need only appear somewhere in the message.
      EXPECT_NE(r.error().full().find(c.target), std::string::npos) << r.error().full();
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->kind, *c.kind);
    // Only Connect carries a destination; NotEnabled and InsideNetwork are checked by kind alone.
    if (*c.kind != K::Connect) continue;
    // The destination holds either text or an address. An address, as in the loopback case, is
    // compared through its string form.
    if (const auto* text = std::get_if<std::string>(&r->destination)) {
      EXPECT_EQ(*text, c.target);
    } else {
      EXPECT_EQ(base::to_string(std::get<base::SocketAddr>(r->destination)), c.target);
    }
  }
}

// The entry side: mappings started on an instance group, their streams
// opened on the pair's connection.
struct Entry {
  std::shared_ptr<qel_core::core::TaskGroup> group;
  std::vector<std::unique_ptr<qel_core::core::OwnedResource>> owned;
  std::vector<base::SocketAddr> bound;

  // Shuts the group first, then closes resources from the last one handed over back to the first.
  // Each is popped only after its close ends.
  asio::awaitable<void> close() {
    group->shutdown();
    while (!owned.empty()) {
      co_await owned.back()->close();
      owned.pop_back();
    }
  }
};

// Starts the mappings on a fresh group and returns what they bound, with the one opener shared by
// every mapping. A failed start is recorded as a test failure and leaves bound empty, so a later
// at(0) throws.
asio::awaitable<Entry> start_entry(asio::io_context& io, std::vector<std::string> texts,
                                   std::shared_ptr<StreamOpener> opener,
                                   qel_core::port_mapping::MappingTimings timings = {}) {
  Entry e;
  e.group = qel_core::core::TaskGroup::create(io.get_executor());
  qel_core::core::StartState s;
  // The owner writes into e by reference, so each resource handed over during start_port_mappings
  // lands in the Entry that is returned.
  s.owner = [&e](std::unique_ptr<qel_core::core::OwnedResource> r) {
    e.owned.push_back(std::move(r));
  };
  std::vector<qel_core::context::PortMapping> mappings;
  // Each text must parse, since the parsed result is dereferenced directly.
  for (const auto& t : texts) mappings.push_back(*qel_core::context::PortMapping::from_str(t));
  auto bound =
      qel_core::port_mapping::start_port_mappings(s, mappings, std::move(opener), e.group, timings);
  EXPECT_TRUE(bound) << bound.error().full();
  if (bound) e.bound = *bound;
  co_return e;
}

// g++ 12: no braced list inside a co_await expression.
std::vector<std::string> mapping_texts(std::string one) { return {std::move(one)}; }

// Writes `data`, half-closes, and reads the answer to its end.
asio::awaitable<std::vector<uint8_t>> tcp_exchange(const base::SocketAddr& at,
                                                   std::vector<uint8_t> data) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(base::to_tcp(at), use_awaitable);
  // A client the mapping turns away may see a reset at any step.
  co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(use_awaitable));
  boost::system::error_code ignored;
  // Half-closing the send side tells the far end the request is over. An error here, for a client
  // already reset, is ignored.
  s.shutdown(tcp::socket::shutdown_send, ignored);
  // Returns everything received until the other side ends the connection.
  co_return co_await read_to_end(s);
}

// Checks a large transfer, two concurrent clients and an empty exchange over one mapping. Each
// client becomes its own stream, giving four streams in all, each served with outcome ok.
TEST(PortProxy, TcpMappingCarriesHalfClosedExchanges) {
  test_support::IoRunner runner;
  TcpEcho echo(runner.io());
  QuicPair pair(runner.io(), proxy_context());
  runner.run([&]() -> asio::awaitable<void> {
    auto opener = co_await pair.connect();
    auto entry = co_await start_entry(
        runner.io(),
        mapping_texts(fmt::format("tcp://127.0.0.1:0-10.26.0.5-127.0.0.1:{}", echo.port())),
        opener);
    const auto at = entry.bound.at(0);
    // 4 << 20 is 4,194,304 bytes.
    const auto big = pattern(4 << 20, 1);
    auto back = co_await within_limit(tcp_exchange(at, big));
    EXPECT_TRUE(back && *back == big);
    // Two clients at once: two streams on the one connection.
    auto ex = co_await asio::this_coro::executor;
    // Both exchanges are spawned before either is awaited, so they run at the same time.
    auto a = asio::co_spawn(ex, tcp_exchange(at, pattern(300'000, 2)), use_awaitable);
    auto b = asio::co_spawn(ex, tcp_exchange(at, pattern(200'000, 3)), use_awaitable);
    auto ra = co_await within_limit(std::move(a));
    auto rb = co_await within_limit(std::move(b));
    EXPECT_TRUE(ra && *ra == pattern(300'000, 2));
    EXPECT_TRUE(rb && *rb == pattern(200'000, 3));
    // Nothing sent at all: both directions end empty.
    auto empty = co_await within_limit(tcp_exchange(at, std::vector<uint8_t>()));
    EXPECT_TRUE(empty && empty->empty());
    // One stream per client: the large exchange, the two concurrent ones and the empty one.
    EXPECT_EQ(opener->opened(), 4u);
    co_await entry.close();
  });
  // The serving side records outcomes on its own schedule, so the count is polled rather than read
  // once.
  EXPECT_TRUE(support::eventually([&] { return pair.served()->outcomes().size() == 4; }));
  for (const auto& o : pair.served()->outcomes()) EXPECT_EQ(o, "ok");
}

// Sends `datagrams` from one client socket and collects as many answers,
// with the address each came from.
asio::awaitable<std::vector<std::pair<std::vector<uint8_t>, udp::endpoint>>> udp_exchange(
    udp::socket& client, const base::SocketAddr& at, std::vector<std::vector<uint8_t>> datagrams) {
  std::vector<std::pair<std::vector<uint8_t>, udp::endpoint>> out;
  // All datagrams go out before any answer is read, so answers are matched to requests by arrival
  // order alone.
  for (const auto& d : datagrams) co_await client.async_send_to(asio::buffer(d), at, use_awaitable);
  // 65536 bytes holds any UDP payload, so no answer is cut short.
  std::vector<uint8_t> buf(65536);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    udp::endpoint from;
    const size_t n = co_await client.async_receive_from(asio::buffer(buf), from, use_awaitable);
    out.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)),
                     from);
  }
  co_return out;
}

// Empty datagrams must cross in both directions as well as non-empty ones. Every answer must come
// back from the mapped address rather than from the echo server.
TEST(PortProxy, UdpMappingEchoesEmptyDatagramsFromTheMappedAddress) {
  test_support::IoRunner runner;
  UdpEcho echo(runner.io());
  QuicPair pair(runner.io(), proxy_context());
  runner.run([&]() -> asio::awaitable<void> {
    auto opener = co_await pair.connect();
    auto entry = co_await start_entry(
        runner.io(),
        mapping_texts(fmt::format("udp://127.0.0.1:0-10.26.0.5-127.0.0.1:{}", echo.port())),
        opener);
    const auto at = entry.bound.at(0);
    udp::socket client(runner.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::vector<std::vector<uint8_t>> sent = {{}, {'h', 'i'}, {}, pattern(1200, 4)};
    auto got = co_await within_limit(udp_exchange(client, at, sent));
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->size(), sent.size());
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].first, sent[i]);
        EXPECT_EQ((*got)[i].second, at);
      }
    }
    // All four datagrams from the one client share a single stream.
    EXPECT_EQ(opener->opened(), 1u);
    co_await entry.close();
  });
}

std::vector<std::vector<uint8_t>> one_datagram(uint8_t byte) { return {{byte}}; }

// Once a UDP client has been idle past udp_idle, its relay ends. The next datagram from the same
// client must open a second stream.
TEST(PortProxy, AnIdleUdpClientGetsANewStream) {
  test_support::IoRunner runner;
  UdpEcho echo(runner.io());
  QuicPair pair(runner.io(), proxy_context());
  qel_core::port_mapping::MappingTimings timings;
  // Long enough for one echo under load: a relay that ends before its
  // answer loses it.
  timings.udp_idle = std::chrono::milliseconds(1000);
  // Declared outside the coroutines so the second run can reuse the opener, the entry and the
  // client socket.
  std::shared_ptr<SessionOpener> opener;
  std::optional<Entry> entry;
  udp::socket client(runner.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  runner.run([&]() -> asio::awaitable<void> {
    opener = co_await pair.connect();
    entry = co_await start_entry(
        runner.io(),
        mapping_texts(fmt::format("udp://127.0.0.1:0-10.26.0.5-127.0.0.1:{}", echo.port())), opener,
        timings);
    auto got = co_await within_limit(udp_exchange(client, entry->bound.at(0), one_datagram('a')));
    EXPECT_TRUE(got && got->size() == 1);
  });
  // The idle relay finishes its stream, which ends the far side's relay.
  EXPECT_TRUE(support::eventually([&] { return pair.served()->outcomes().size() == 1; }));
  runner.run([&]() -> asio::awaitable<void> {
    auto got = co_await within_limit(udp_exchange(client, entry->bound.at(0), one_datagram('b')));
    EXPECT_TRUE(got && got->size() == 1);
    co_await entry->close();
  });
  // Two streams were opened and two started on the serving side, one per period of activity. The
  // first ended with outcome ok.
  EXPECT_EQ(opener->opened(), 2u);
  EXPECT_EQ(pair.served()->started_count(), 2u);
  EXPECT_EQ(pair.served()->outcomes().at(0), "ok");
}

// One stream opened by hand: the handshake, then `payload`, then the end.
asio::awaitable<std::vector<uint8_t>> raw_stream(SessionOpener& opener, QuicProxyHandshake hs,
                                                 std::vector<uint8_t> payload, bool finish = true) {
  auto halves = co_await opener.open_bi(base::Ipv4(10, 26, 0, 5));
  EXPECT_TRUE(halves);
  if (!halves) co_return std::vector<uint8_t>{};
  auto& [send, recv] = *halves;
  EXPECT_TRUE(co_await qel_core::protocol::send_proxy_handshake(send, hs));
  co_await asio::async_write(send, asio::buffer(payload), asio::as_tuple(use_awaitable));
  // With finish false the sender never ends its half, so an empty result can only come from the
  // serving side closing the stream.
  if (finish) (void)send.finish();
  co_return co_await read_to_end(recv);
}

QuicProxyHandshake port_hs(bool tcp, std::string host, uint32_t port) {
  QuicProxyHandshake hs;
  auto* p = tcp ? hs.mutable_tcp_port() : hs.mutable_udp_port();
  p->set_src_ip("127.0.0.1");
  p->set_src_port(50000);
  p->set_dst_host(std::move(host));
  p->set_dst_port(port);
  return hs;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The port field is 32 bits wide, and 65536 plus the echo port must reach the echo port itself,
// for both a TCP and a UDP stream.
TEST(PortProxy, OnlyTheLowSixteenBitsOfThePortCount) {
  test_support::IoRunner runner;
  TcpEcho echo(runner.io());
  UdpEcho udp_echo(runner.io());
  QuicPair pair(runner.io(), proxy_context());
  runner.run([&]() -> asio::awaitable<void> {
    auto opener = co_await pair.connect();
    auto back = co_await within_limit(
        raw_stream(*opener, port_hs(true, "127.0.0.1", 65536u + echo.port()), bytes("ping")));
    EXPECT_TRUE(back && *back == bytes("ping"));
    // An empty datagram is a frame of four zero bytes, both ways.
    auto halves = co_await opener->open_bi(base::Ipv4(10, 26, 0, 5));
    auto& [send, recv] = *halves;
    co_await qel_core::protocol::send_proxy_handshake(
        send, port_hs(false, "127.0.0.1", 65536u + udp_echo.port()));
    // Four zero bytes are the frame of an empty datagram.
    const std::vector<uint8_t> empty_frame{0, 0, 0, 0};
    co_await asio::async_write(send, asio::buffer(empty_frame), use_awaitable);
    // Prefilled with 0xff, so an answer that did not overwrite all four bytes fails the
    // comparison.
    std::vector<uint8_t> answer(4, 0xff);
    auto read = co_await within_limit(
        asio::async_read(recv, asio::buffer(answer), asio::as_tuple(use_awaitable)));
    // A clean read of all four bytes, with no error code.
    EXPECT_TRUE(read && !std::get<0>(*read));
    EXPECT_EQ(answer, empty_frame);
    // The end of the frames ends the relay.
    (void)send.finish();
    auto rest = co_await within_limit(read_to_end(recv));
    EXPECT_TRUE(rest && rest->empty());
  });
  // Each echo server was reached exactly once.
  EXPECT_EQ(echo.accepted(), 1u);
  EXPECT_EQ(udp_echo.received(), 1u);
  // Two streams, both served with outcome ok.
  EXPECT_TRUE(support::eventually([&] { return pair.served()->outcomes().size() == 2; }));
  for (const auto& o : pair.served()->outcomes()) EXPECT_EQ(o, "ok");
}

// Four bad streams each end empty with their own error outcome. A UDP stream opened before them
// keeps relaying throughout, giving five outcomes in all.
TEST(PortProxy, BadTargetsEndOnlyTheirOwnStream) {
  test_support::IoRunner runner;
  TcpEcho echo(runner.io());
  UdpEcho udp_echo(runner.io());
  QuicPair pair(runner.io(), proxy_context());
  // A 300-byte name: no resolver takes it, and none is asked on the network.
  const std::string unresolvable(300, 'a');
  runner.run([&]() -> asio::awaitable<void> {
    auto opener = co_await pair.connect();
    // A mapping stream that stays open the whole time.
    auto halves = co_await opener->open_bi(base::Ipv4(10, 26, 0, 5));
    auto& [send, recv] = *halves;
    co_await qel_core::protocol::send_proxy_handshake(send,
                                                      port_hs(false, "127.0.0.1", udp_echo.port()));

    struct Bad {
      QuicProxyHandshake hs;
      std::vector<uint8_t> payload;
    };
    // Unresolvable names over TCP and UDP, a host with an embedded NUL, and a UDP frame whose
    // length prefix is over the limit.
    const std::vector<Bad> bad = {
        {port_hs(true, unresolvable, 80), {}},
        {port_hs(false, unresolvable, 80), {}},
        {port_hs(true, std::string("127.0.0.1\0x", 11), echo.port()), {}},
        {port_hs(false, "127.0.0.1", udp_echo.port()), {0x00, 0x80, 0x00, 0x01}},  // 8 MiB + 1
    };
    for (const auto& b : bad) {
      // Each bad stream is left unfinished by the client, so an empty reply shows the serving side
      // ended it.
      auto back = co_await within_limit(raw_stream(*opener, b.hs, b.payload, false));
      EXPECT_TRUE(back && back->empty());
    }
    // The open stream still relays.
    co_await qel_core::protocol::write_packet_frame(send, bytes("still"));
    std::vector<uint8_t> frame;
    auto got = co_await within_limit(qel_core::protocol::read_packet_frame(recv, frame));
    EXPECT_TRUE(got && *got && frame == bytes("still"));
    (void)send.finish();
  });
  EXPECT_TRUE(support::eventually([&] { return pair.served()->outcomes().size() == 5; }));
  auto outcomes = pair.served()->outcomes();
  auto has = [&](std::string_view needle) {
    for (const auto& o : outcomes) {
      if (o.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  // Each expected error appears among the outcomes. The NUL host is rejected before any connect,
  // so the TCP echo server is never reached.
  EXPECT_TRUE(has("error connecting to NAT destination: DNS query failed"));
  EXPECT_TRUE(has("invalid destination host"));
  EXPECT_TRUE(has("exceeds the limit"));
  size_t dns = 0;
  // Both unresolvable names, over TCP and over UDP, fail at DNS, giving two such outcomes.
  for (const auto& o : outcomes) dns += o.find("DNS query failed") != std::string::npos;
  EXPECT_EQ(dns, 2u);
  EXPECT_EQ(echo.accepted(), 0u);
}

// With mapping disabled on the serving side, both kinds of stream are closed empty and still
// recorded as ok. Neither echo server is contacted.
TEST(PortProxy, MappingOffClosesTheStreamWithoutConnecting) {
  test_support::IoRunner runner;
  TcpEcho echo(runner.io());
  UdpEcho udp_echo(runner.io());
  QuicPair pair(runner.io(), proxy_context(/*allow_mapping=*/false));
  runner.run([&]() -> asio::awaitable<void> {
    auto opener = co_await pair.connect();
    auto tcp_back = co_await within_limit(
        raw_stream(*opener, port_hs(true, "127.0.0.1", echo.port()), bytes("x"), false));
    EXPECT_TRUE(tcp_back && tcp_back->empty());
    // A frame holding the one-byte datagram 'x', so the UDP stream carries data it could have
    // relayed.
    const std::vector<uint8_t> frame{0, 0, 0, 1, 'x'};
    auto udp_back = co_await within_limit(
        raw_stream(*opener, port_hs(false, "127.0.0.1", udp_echo.port()), frame, false));
    EXPECT_TRUE(udp_back && udp_back->empty());
  });
  EXPECT_TRUE(support::eventually([&] { return pair.served()->outcomes().size() == 2; }));
  for (const auto& o : pair.served()->outcomes()) EXPECT_EQ(o, "ok");
  EXPECT_EQ(echo.accepted(), 0u);
  EXPECT_EQ(udp_echo.received(), 0u);
}

// The opener fails every stream, so each TCP client is accepted and then closed without any
// answer. Each failure is logged with its cause.
TEST(PortProxy, ANodeThatServesNothingClosesEachClient) {
  test_support::LogCapture logs;
  test_support::IoRunner runner;
  auto opener =
      std::make_shared<SessionOpener>(base::Error(base::ErrorKind::Other, "no network found"));
  runner.run([&]() -> asio::awaitable<void> {
    auto entry = co_await start_entry(
        runner.io(), mapping_texts("tcp://127.0.0.1:0-10.26.0.5-127.0.0.1:80"), opener);
    // Two clients in turn, showing the listener keeps accepting after a failed stream.
    for (int i = 0; i < 2; ++i) {
      auto back = co_await within_limit(tcp_exchange(entry.bound.at(0), bytes("GET /")));
      EXPECT_TRUE(back && back->empty());
    }
    co_await entry.close();
  });
  // Two clients give two error lines, each naming the opener's error.
  EXPECT_TRUE(support::eventually([&] {
    return logs.matching("TCP TCP Stream Error").size() == 2 &&
           logs.matching("no network found").size() == 2;
  }));
}

}  // namespace
