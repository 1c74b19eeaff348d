// Every decoder of bytes from the network, fed random bytes, truncations and
// bit flips of valid messages: each returns a value or an error with a text,
// and nothing reads out of bounds (the asan build runs this too).

#include <random>

#include <gtest/gtest.h>

#include "control.pb.h"
#include "qel-core/protocol/test_bytes.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/control_response.h"
#include "qel_core/protocol/node_announcement.h"
#include "qel_core/protocol/peer_messages.h"
#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/selective_broadcast.h"
#include "qel_core/protocol/stream_handshake.h"

namespace qel_core::protocol {
namespace {

// Only checks that a failed result carries a non-empty text; garbage that happens to decode is
// allowed. The input is printed as hex on failure so the case can be replayed.
template <class R>
void expect_text_on_error(const R& r, std::span<const uint8_t> input) {
  if (!r) {
    EXPECT_FALSE(r.error().full().empty()) << qel_test::hex_of(input);
  }
}

// Runs every decoder on the same bytes and discards the results. Apart from the error-text check
// and the target count, this test fails only by crashing.
void feed_everything(std::span<const uint8_t> b) {
  expect_text_on_error(decode_response_message(b), b);
  expect_text_on_error(decode_subscription_push(b), b);
  expect_text_on_error(decode_client_simple_info_list(b), b);
  expect_text_on_error(decode_subnet_sync_response(b), b);
  expect_text_on_error(decode_rpc_message_response(b), b);
  expect_text_on_error(PunchInfo::decode(b), b);
  // validate also needs a local address, a subnet and a network code; fixed values suffice because
  // only the handling of bad input is exercised.
  expect_text_on_error(PeerHandshake::validate(b, base::Ipv4(10, 0, 0, 2),
                                               base::Ipv4Net(base::Ipv4(10, 0, 0, 1), 24), "net"),
                       b);
  expect_text_on_error(NodeAnnouncement::decode_checked(b, base::Ipv4(10, 0, 0, 2)), b);
  expect_text_on_error(decode_proxy_handshake(b), b);
  auto view = SelectiveBroadcastView::decode(b);
  expect_text_on_error(view, b);
  // When garbage decodes as a selective broadcast, iterating its targets must stop and yield no
  // more entries than ip_count reports.
  if (view) {
    auto it = view->targets(base::Ipv4Net(base::Ipv4(10, 0, 0, 1), 8));
    size_t n = 0;
    while (it.next()) ++n;
    EXPECT_LE(n, view->ip_count());
  }
  (void)ethernet::parse_ethernet_frame(b);
  (void)ethernet::handle_arp_frame(b);
  (void)ethernet::build_arp_reply(b, base::Ipv4(10, 0, 0, 5));
}

// Valid messages of several kinds to mutate.
std::vector<std::vector<uint8_t>> seeds() {
  // Covers a registration reply, a subscription push, punch info, a peer handshake, a node
  // announcement, a selective broadcast and an ARP frame, so mutations start from bytes that some
  // decoder accepts.
  std::vector<std::vector<uint8_t>> out;
  qel::control::ResponseMessage reg;
  reg.mutable_reg()->set_ip(0x0A1A0002);
  reg.mutable_reg()->set_server_version("1.0");
  reg.mutable_reg()->mutable_subscription()->set_server_nonce("nonce");
  out.push_back(encode_message(reg));
  qel::control::ResponseMessage push;
  push.mutable_subscription_push()->mutable_config()->set_toml("a = 1");
  push.mutable_subscription_push()->mutable_server_proof()->set_server_proof("p");
  out.push_back(encode_message(push));
  protocol::NatInfo nat;
  nat.public_ips = {base::Ipv4(1, 2, 3, 4)};
  nat.public_udp_ports = {1, 2, 3};
  out.push_back(PunchInfo::encode(nat, 3));
  NodeIdentityRecord id{"n", "v", "net", {base::Ipv4Net(base::Ipv4(10, 9, 0, 0), 16)}};
  out.push_back(PeerHandshake::encode(&id, base::Ipv4(10, 0, 0, 2), 77));
  out.push_back(NodeAnnouncement::build(id, {base::Ipv4(10, 0, 0, 3)}));
  std::vector<base::Ipv4> ips = {base::Ipv4(10, 0, 0, 3), base::Ipv4(10, 0, 0, 4)};
  std::vector<uint8_t> data(40, 0x45);
  auto sb = SelectiveBroadcast::make(ips, data);
  // The buffer is sized from encoded_len before encoding into it. The encode result is ignored and
  // the whole buffer becomes the seed.
  std::vector<uint8_t> sb_bytes(sb.encoded_len());
  (void)sb.encode(sb_bytes);
  out.push_back(sb_bytes);
  out.push_back(
      qel_test::hex_bytes("ffffffffffff 112233445566 8100 0001 0806 0001 0800 0604 0001 "
                          "112233445566 0a000002 000000000000 0a000005"));
  return out;
}

// The fixed seed makes every run feed the same inputs, so a failure reproduces. Lengths range from
// 0 to 79 bytes.
TEST(GarbageInput, RandomBytes) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b(rng() % 80);
    for (auto& x : b) x = uint8_t(rng());
    feed_everything(b);
  }
}

TEST(GarbageInput, TruncationsAndBitFlipsOfValidMessages) {
  std::mt19937 rng(777);
  for (const auto& seed : seeds()) {
    // Every prefix length from 0 to the full size, including the empty span and the whole seed.
    for (size_t n = 0; n <= seed.size(); ++n)
      feed_everything(std::span<const uint8_t>(seed).first(n));
    for (int i = 0; i < 500; ++i) {
      auto b = seed;
      // Each mutant is a fresh copy of the seed with one to three random bits flipped.
      int flips = 1 + int(rng() % 3);
      // The same bit can be picked twice and flip back, so a round may feed the seed unchanged.
      for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
      feed_everything(b);
    }
  }
}

// Whatever passes the up-front wire check also parses: the check never lets
// through what the generated parser would refuse.
TEST(GarbageInput, WireCheckAgreesWithParser) {
  // Each mutant replaces one whole byte. accepted counts the mutants that pass check_wire_format,
  // so the test fails if the check refuses every one.
  std::mt19937 rng(99);
  int accepted = 0;
  for (const auto& seed : seeds()) {
    for (int i = 0; i < 2000; ++i) {
      auto b = seed;
      b[rng() % b.size()] = uint8_t(rng());
      qel::control::ResponseMessage m;
      if (check_wire_format(m.GetDescriptor(), b)) {
        ++accepted;
        // ParseFromArray takes an int length; the seeds here are small enough for the cast.
        EXPECT_TRUE(m.ParseFromArray(b.data(), int(b.size()))) << qel_test::hex_of(b);
      }
    }
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qel_core::protocol
