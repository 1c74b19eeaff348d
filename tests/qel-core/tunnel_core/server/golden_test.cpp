// Wire bytes of what a node sends its servers.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "qel_core/tunnel_core/server/connection_manager.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/rpc.h"
#include "server_node.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

std::vector<uint8_t> bytes_of(const base::TransmissionBuffer& b) {
  auto s = b.as_slice();
  return {s.begin(), s.end()};
}

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const std::string kZeros12 = "00 00 00 00 00 00 00 00 00 00 00 00";

struct Golden {
  const char* name;
  base::TransmissionBuffer packet;
  std::string expected;
};

TEST(ServerGolden, PacketsForTheServer) {
  std::vector<base::Ipv4> targets{base::Ipv4(10, 0, 0, 2), base::Ipv4(10, 0, 0, 3)};
  std::vector<uint8_t> inner(40);
  for (size_t i = 0; i < inner.size(); ++i) inner[i] = uint8_t(i);
  std::string inner_hex;
  for (auto b : inner) inner_hex += fmt::format("{:02X} ", b);
  std::vector<Golden> cases;
  cases.push_back({"PingTurn", build_ping_turn(0x0102030405060708ull, 7),
                   "87 11 40 00 " + kZeros12 + " 01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 07"});
  cases.push_back({"SubnetSyncReq before any answer", build_subnet_sync_request({}),
                   "97 11 40 00 " + kZeros12});
  cases.push_back({"SubnetSyncReq with a hash", build_subnet_sync_request({0xAA, 0xBB}),
                   "97 11 40 00 " + kZeros12 + " 0A 02 AA BB"});
  cases.push_back(
      {"RpcReq", build_client_list_request(1), "8E 11 40 00 " + kZeros12 + " 08 01 12 00"});
  cases.push_back({"TargetBroadcast",
                   *build_selective_broadcast(targets, false, inner, base::Ipv4(10, 0, 0, 1)),
                   "84 55 00 00 00 00 00 00 0A 00 00 01 00 00 00 00 "
                   "0A 08 02 00 00 0A 03 00 00 0A 12 28 " +
                       inner_hex});
  cases.push_back({"ExcludeBroadcast without exclusions",
                   *build_selective_broadcast({}, true, inner, base::Ipv4(10, 0, 0, 1)),
                   "83 55 00 00 00 00 00 00 0A 00 00 01 00 00 00 00 12 28 " + inner_hex});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_of(c.packet), hex(c.expected));
    // Room for the TLS frame header in front: the frame goes out without a copy.
    EXPECT_GE(c.packet.head_room(), 4u);
  }
}

TEST(ServerGolden, HeartbeatCarriesTheClientListVersion) {
  test_support::IoRunner runner(4);
  qel_test::TestServer server;
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  // The full list arrived at registration: the next heartbeats carry its version.
  const uint64_t version = server.data_version("net-a");
  ASSERT_TRUE(
      ServerNode::eventually([&] { return node.side()->status->data_version(0) == version; }));
  auto ping = server.wait_frame([&](const qel_test::RecordedFrame& f) {
    if (f.type != 7 || f.bytes.size() != 32) return false;
    uint64_t v = 0;
    for (size_t i = 24; i < 32; ++i) v = (v << 8) | f.bytes[i];
    return v == version;
  });
  ASSERT_TRUE(ping);
  auto head = std::vector<uint8_t>(ping->bytes.begin(), ping->bytes.begin() + 16);
  EXPECT_EQ(head, hex("87 11 40 00 " + kZeros12));
}

TEST(ServerGolden, PongAnswersThePingOfTheServer) {
  test_support::IoRunner runner(4);
  qel_test::TestServer server;
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  const auto net = *node.net();
  ASSERT_TRUE(server.ping_node(net.ip, 0x1122334455667788ull));
  auto pong = server.wait_frame([](const qel_test::RecordedFrame& f) { return f.type == 6; });
  ASSERT_TRUE(pong);
  std::vector<uint8_t> expected = hex("86 22 40 00 00 00 00 00");
  for (auto b : net.ip.octets()) expected.push_back(b);
  for (auto b : server.gateway().octets()) expected.push_back(b);
  auto payload = hex("11 22 33 44 55 66 77 88");
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(pong->bytes, expected);
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
