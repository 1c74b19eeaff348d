/*
 * Tests when an IPv4 packet taken from the device is diverted into the local IP stack instead of
 * being kept. FakeStack answers the connection and socket lookups from its own lists, can report
 * that it is shut down, and records each packet given to input while always failing it. The
 * decision depends on the packet's length, protocol, fragment fields and TCP flags, on the rtx
 * setting, and on whether a stack is present at all.
 */
#include <gtest/gtest.h>

#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/enhanced_tunnel/quic_over/outbound.h"
#include "support/io_runner.h"

namespace qel_core::enhanced_tunnel::quic_over {
namespace {

using base::Ipv4;

const Ipv4 kSrc(10, 26, 0, 2), kDst(10, 26, 0, 3);

struct FakeStack : IpStackView {
  std::vector<std::pair<FlowEnd, FlowEnd>> connections;
  std::vector<std::pair<FlowEnd, FlowEnd>> sockets;
  bool shut = false;
  std::vector<std::vector<uint8_t>> input_packets;

  base::Result<bool> has_tcp_connection(FlowEnd local, FlowEnd remote) const override {
    // After shutdown the connection lookup fails with Closed; the table shows this leads to Keep
    // for a plain ACK but not for a SYN.
    if (shut) return base::fail(base::ErrorKind::Closed, "stack shut down");
    for (auto& c : connections) {
      if (c.first == local && c.second == remote) return true;
    }
    return false;
  }
  bool is_shut_down() const override { return shut; }
  bool has_tcp_socket(FlowEnd s, FlowEnd d) const override {
    for (auto& c : sockets) {
      if (c.first == s && c.second == d) return true;
    }
    return false;
  }
  boost::asio::awaitable<base::Result<void>> input(base::TransmissionBuffer p) override {
    input_packets.push_back(testing::bytes_of(p));
    // input always fails, so the second test shows that a failed input still counts as consumed.
    co_return base::fail(base::ErrorKind::Other, "ignored");
  }
};

// Builds an IPv4/TCP packet from kSrc port 1025 to kDst port 80; the flags byte at offset 13 is
// written only when the segment is long enough, so seg_len 12 gives a segment with no flags byte.
std::vector<uint8_t> tcp(uint8_t flags, size_t seg_len = 20, bool more = false, uint16_t off = 0) {
  std::vector<uint8_t> seg(seg_len, 0);
  seg[0] = 0x04;  // source port 1025
  seg[1] = 0x01;
  seg[2] = 0x00;  // destination port 80
  seg[3] = 80;
  if (seg_len > 13) seg[13] = flags;
  return testing::make_ipv4({kSrc, kDst, 6, 1, more, off}, seg);
}

std::vector<uint8_t> other(uint8_t proto, bool more = false, uint16_t off = 0) {
  return testing::make_ipv4({kSrc, kDst, proto, 1, more, off}, std::vector<uint8_t>(24, 1));
}

TEST(Divert, Decisions) {
  const FlowEnd a{kSrc, 1025}, b{kDst, 80};
  FakeStack empty;
  FakeStack known;
  known.connections = {{a, b}};
  FakeStack reverse;
  reverse.connections = {{b, a}};
  FakeStack socket;
  socket.sockets = {{a, b}};
  FakeStack down;
  down.shut = true;
  down.sockets = {{a, b}};
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    bool rtx;
    const IpStackView* stack;
    Divert expect;
  };
  // With rtx on, the rows divert non-TCP traffic, fragments, SYNs and segments of a connection
  // known in either direction, and keep an unknown SYN-ACK or a segment too short for flags. With
  // rtx off, only a connection known in the forward direction is diverted. Anything shorter than
  // 20 bytes is dropped whether or not there is a stack.
  const Row rows[] = {
      {"19 bytes", std::vector<uint8_t>(19, 0x45), true, &empty, Divert::Drop},
      {"19 bytes, no stack", std::vector<uint8_t>(19, 0x45), false, nullptr, Divert::Drop},
      {"udp rtx", other(17), true, &empty, Divert::Divert},
      {"icmp rtx", other(1), true, &empty, Divert::Divert},
      {"second fragment rtx", other(17, false, 185), true, &empty, Divert::Divert},
      {"tcp fragment rtx", tcp(0x10, 20, true), true, &empty, Divert::Divert},
      {"syn rtx", tcp(0x02), true, &empty, Divert::Divert},
      {"syn-ack unknown rtx", tcp(0x12), true, &empty, Divert::Keep},
      {"ack known reverse rtx", tcp(0x10), true, &reverse, Divert::Divert},
      {"ack known rtx", tcp(0x10), true, &known, Divert::Divert},
      {"ack in socket table rtx", tcp(0x10), true, &socket, Divert::Divert},
      {"short segment rtx", tcp(0x02, 12), true, &empty, Divert::Keep},
      {"after shutdown rtx", tcp(0x10), true, &down, Divert::Keep},
      {"syn after shutdown rtx", tcp(0x02), true, &down, Divert::Divert},
      {"known connection, rtx off", tcp(0x10), false, &known, Divert::Divert},
      {"reverse only, rtx off", tcp(0x10), false, &reverse, Divert::Keep},
      {"udp rtx off", other(17), false, &known, Divert::Keep},
      {"syn rtx off", tcp(0x02), false, &empty, Divert::Keep},
      {"no stack, rtx on", other(17), true, nullptr, Divert::Keep},
      {"no stack, syn", tcp(0x02), true, nullptr, Divert::Keep},
  };
  for (const auto& r : rows)
    EXPECT_EQ(divert_decision(r.packet, r.rtx, r.stack), r.expect) << r.what;
}

TEST(Divert, InputIsAwaitedAndItsErrorDropped) {
  test_support::IoRunner io(1);
  core::RuntimeSettings s;
  s.rtx = true;
  core::RuntimeSettingsHandle settings(s);
  FakeStack stack;
  auto udp = other(17);
  auto buffer = testing::device_buffer(udp);
  // A UDP packet with rtx on is diverted: input receives exactly its bytes, and input's error is
  // not passed back, so the call still reports it consumed.
  bool consumed = io.run([&] { return try_divert_to_ip_stack(&stack, settings, buffer); });
  EXPECT_TRUE(consumed);
  ASSERT_EQ(stack.input_packets.size(), 1u);
  EXPECT_EQ(stack.input_packets[0], udp);
  auto syn_ack = testing::device_buffer(tcp(0x12));
  consumed = io.run([&] { return try_divert_to_ip_stack(&stack, settings, syn_ack); });
  // An unknown SYN-ACK is kept, so the buffer stays intact at 40 bytes: the 20-byte segment plus
  // its IPv4 header.
  EXPECT_FALSE(consumed);
  EXPECT_EQ(syn_ack.len(), 40u);  // still the caller's
}

}  // namespace
}  // namespace qel_core::enhanced_tunnel::quic_over
