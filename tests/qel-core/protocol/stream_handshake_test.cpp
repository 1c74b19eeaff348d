/*
 * Tests the stream framing used by QUIC proxying. A QuicProxyHandshake is sent as a two-byte
 * length followed by its protobuf body; send and recv run it over a connected local socket pair,
 * and recv can time out. Packet frames use a four-byte length with an 8 MiB limit. A clean end of
 * stream between frames is reported as an empty optional rather than an error. The run helper
 * drives each coroutine on its own io_context until all work ends, so every test body is fully
 * finished, socket closes included, before the test returns.
 */
#include "qel_core/protocol/stream_handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qel-core/protocol/test_bytes.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {
namespace {

namespace asio = boost::asio;
using qel_test::hex_bytes;
using qel_test::hex_of;
using Socket = asio::local::stream_protocol::socket;

// Returns hex for the whole frame, length prefix included.
std::string frame_hex(const QuicProxyHandshake& h) {
  auto f = encode_proxy_handshake_frame(h);
  EXPECT_TRUE(f);
  return hex_of(*f);
}

TEST(StreamHandshake, Golden) {
  QuicProxyHandshake tcp;
  tcp.mutable_tcp();
  EXPECT_EQ(frame_hex(tcp), "00020a00");
  // An empty handshake still produces a frame: a zero length with no body.
  EXPECT_EQ(frame_hex(QuicProxyHandshake()), "0000");

  QuicProxyHandshake full;
  auto* t = full.mutable_tcp();
  t->set_src_ip(base::Ipv4(10, 26, 0, 2).value());
  t->set_src_port(40000);
  t->set_dst_ip(base::Ipv4(192, 168, 1, 10).value());
  t->set_dst_port(443);
  EXPECT_EQ(frame_hex(full), hex_of(hex_bytes("0013 0a11 0d02001a0a 10c0b802 1d0a01a8c0 20bb03")));

  QuicProxyHandshake ip;
  ip.mutable_ip()->set_ip_next_header_protocol(17);
  ip.mutable_ip()->set_dst_ip(base::Ipv4(10, 26, 0, 3).value());
  EXPECT_EQ(frame_hex(ip), hex_of(hex_bytes("0009 1207 0811 1d03001a0a")));
}

// The same PortProxyHandshake is placed under tcp_port and under udp_port. The frames may differ
// only at index 2, the field tag just after the two-byte length. decode_proxy_handshake takes the
// body without that length, hence subspan(2).
TEST(StreamHandshake, PortMappingKindsShareTheirContent) {
  qel::client::PortProxyHandshake p;
  p.set_src_ip("192.168.1.2");
  p.set_src_port(5000);
  p.set_dst_host("db.internal");
  p.set_dst_port(5432);
  QuicProxyHandshake tcp_port, udp_port;
  *tcp_port.mutable_tcp_port() = p;
  *udp_port.mutable_udp_port() = p;
  auto a = *encode_proxy_handshake_frame(tcp_port);
  auto b = *encode_proxy_handshake_frame(udp_port);
  EXPECT_EQ(a[2], 0x1A);  // field 3: TCP port mapping
  EXPECT_EQ(b[2], 0x22);  // field 4: UDP port mapping
  EXPECT_TRUE(std::equal(a.begin() + 3, a.end(), b.begin() + 3));
  auto back = decode_proxy_handshake(std::span<const uint8_t>(b).subspan(2));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->handshake_case(), QuicProxyHandshake::kUdpPort);
  EXPECT_EQ(back->udp_port().src_ip(), "192.168.1.2");
  EXPECT_EQ(back->udp_port().dst_host(), "db.internal");
}

TEST(StreamHandshake, LaterKindReplacesEarlier) {
  // Tcp{src_port 1}, then Ip{protocol 6}: the Ip kind wins; then a second Ip
  // part merges into it.
  auto r = decode_proxy_handshake(hex_bytes("0a021001 12020806 12051d04030201"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->handshake_case(), QuicProxyHandshake::kIp);
  EXPECT_EQ(r->ip().ip_next_header_protocol(), 6u);
  EXPECT_EQ(r->ip().dst_ip(), base::Ipv4(1, 2, 3, 4).value());
}

TEST(StreamHandshake, FrameTooLargeForItsPrefix) {
  QuicProxyHandshake h;
  // A 70000-byte host cannot have its length stated in a two-byte prefix, which tops out at 65535,
  // so encoding fails with InvalidInput.
  h.mutable_tcp_port()->set_dst_host(std::string(70000, 'h'));
  auto f = encode_proxy_handshake_frame(h);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), base::ErrorKind::InvalidInput);
}

// Runs `body` on a fresh io_context until it and everything it started ends.
template <class F>
void run(F body) {
  asio::io_context ctx;
  asio::co_spawn(ctx, body(ctx), asio::detached);
  ctx.run();
}

TEST(StreamHandshake, SendAndReceiveOverAStream) {
  run([](asio::io_context& ctx) -> asio::awaitable<void> {
    // connect_pair joins the two sockets, so bytes sent on a arrive on b.
    Socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    QuicProxyHandshake h;
    h.mutable_tcp()->set_dst_port(80);
    auto sent = co_await send_proxy_handshake(a, h);
    EXPECT_TRUE(sent);
    auto got = co_await recv_proxy_handshake(b);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->handshake_case(), QuicProxyHandshake::kTcp);
      EXPECT_EQ(got->tcp().dst_port(), 80u);
    }
  });
}

TEST(StreamHandshake, ReceiveFailures) {
  struct Case {
    const char* name;
    // Each row writes its bytes, closes the writer unless keep_open is set, and then receives with
    // a 50 ms limit. A stream that ends before or inside the length, or inside the body, gives
    // Closed. A body that does not decode gives InvalidData. An open, silent peer gives TimedOut.
    std::string sent;  // hex; then the writer closes (or stays open: "open")
    bool keep_open;
    base::ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", "", false, base::ErrorKind::Closed, "stream ended before the handshake length"},
      {"half a length", "00", false, base::ErrorKind::Closed,
       "stream ended before the handshake length"},
      // 01 00 announces 256 bytes; three arrive.
      {"fewer bytes than announced", "0100 0a0100", false, base::ErrorKind::Closed,
       "stream ended inside the handshake"},
      {"garbage", "0002 ffff", false, base::ErrorKind::InvalidData,
       "failed to decode Protobuf message: buffer underflow"},
      {"wrong wire type", "0002 0801", false, base::ErrorKind::InvalidData,
       "failed to decode Protobuf message: QuicProxyHandshake.tcp: invalid wire type: Varint "
       "(expected "
       "LengthDelimited)"},
      {"silent peer", "00", true, base::ErrorKind::TimedOut,
       "recv quic handshake timed out after 50ms"},
  };
  for (const auto& c : cases) {
    run([&c](asio::io_context& ctx) -> asio::awaitable<void> {
      Socket a(ctx), b(ctx);
      asio::local::connect_pair(a, b);
      auto bytes = hex_bytes(c.sent);
      // The bytes are written synchronously before the receive starts, so the receiver finds them
      // already queued.
      if (!bytes.empty()) asio::write(a, asio::buffer(bytes));
      if (!c.keep_open) a.close();
      auto got =
          co_await recv_proxy_handshake(b, StreamHandshakeTimings{std::chrono::milliseconds(50)});
      EXPECT_FALSE(got) << c.name;
      if (!got) {
        EXPECT_EQ(got.error().kind(), c.kind) << c.name;
        EXPECT_EQ(got.error().full(), c.error) << c.name;
      }
    });
  }
  // The timeout message prints the duration in its own unit: 10 seconds shows as 10s, and the 50
  // ms case above shows as 50ms.
  EXPECT_EQ(proxy_handshake_timeout_error(std::chrono::seconds(10)).full(),
            "recv quic handshake timed out after 10s");
}

TEST(StreamHandshake, PacketFrames) {
  run([](asio::io_context& ctx) -> asio::awaitable<void> {
    Socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    // p2 is empty, so a zero-length frame is sent. It must read back as a frame of 0 bytes, not as
    // the end of the stream.
    std::vector<uint8_t> p1(1500, 0x45), p2;
    EXPECT_TRUE(co_await write_packet_frame(a, p1));
    EXPECT_TRUE(co_await write_packet_frame(a, p2));
    a.close();
    std::vector<uint8_t> buf;
    auto r1 = co_await read_packet_frame(b, buf);
    EXPECT_TRUE(r1 && *r1 == std::optional<size_t>(1500));
    EXPECT_EQ(buf, p1);
    auto r2 = co_await read_packet_frame(b, buf);
    EXPECT_TRUE(r2 && *r2 == std::optional<size_t>(0));
    auto end = co_await read_packet_frame(b, buf);
    EXPECT_TRUE(end && !end->has_value());  // clean end between frames
  });
}

TEST(StreamHandshake, BadPacketFrames) {
  struct Case {
    const char* name;
    std::string sent;
    std::string error;
  };
  // Packet frames use a four-byte length. Two bytes end inside it. A length of 16 with two bytes
  // of body ends inside the frame. 8388609 is one byte over the 8388608-byte (8 MiB) limit, so it
  // is refused before the body is read.
  const Case cases[] = {
      {"cut inside the length", "0000", "stream ended inside a frame length"},
      {"shorter than its length prefix", "00000010 0102", "stream ended inside a frame"},
      {"above 8 MiB", "00800001", "frame length 8388609 exceeds the limit of 8388608 bytes"},
  };
  for (const auto& c : cases) {
    run([&c](asio::io_context& ctx) -> asio::awaitable<void> {
      Socket a(ctx), b(ctx);
      asio::local::connect_pair(a, b);
      auto bytes = hex_bytes(c.sent);
      asio::write(a, asio::buffer(bytes));
      a.close();
      std::vector<uint8_t> buf;
      auto r = co_await read_packet_frame(b, buf);
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().full(), c.error) << c.name;
      }
    });
  }
  // The writer enforces the same limit and refuses a frame one byte over kMaxStreamPacketFrame.
  run([](asio::io_context& ctx) -> asio::awaitable<void> {
    Socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    std::vector<uint8_t> huge(kMaxStreamPacketFrame + 1);
    auto w = co_await write_packet_frame(a, huge);
    EXPECT_FALSE(w);
  });
}

}  // namespace
}  // namespace qel_core::protocol
