// The relay and control test server, driven by scripted raw clients that use
// the project's own transports and codecs.
#include "support/test_server/test_server.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "control.pb.h"
#include "protocol/proto_codec.h"
#include "protocol/selective_broadcast.h"
#include "protocol/subscription_proof.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/test_server/raw_client.h"

namespace qel_test {
namespace {

using base::Ipv4;
using qel_core::protocol::MsgType;
using qel_core::protocol::ResponseKind;
namespace proto = qel_core::protocol;

constexpr uint8_t kServer = 0x40;

std::vector<uint8_t> payload_of(const std::vector<uint8_t>& frame) {
  return {frame.begin() + 16, frame.end()};
}

proto::ClientSimpleInfoList table_of(const std::vector<uint8_t>& frame) {
  auto t = proto::decode_client_simple_info_list(payload_of(frame));
  EXPECT_TRUE(t.has_value());
  return t ? *t : proto::ClientSimpleInfoList{};
}

std::optional<proto::ClientSimpleInfo> entry(const proto::ClientSimpleInfoList& t, Ipv4 ip) {
  for (auto& e : t.list) {
    if (e.ip == ip) return e;
  }
  return std::nullopt;
}

class TestServerTest : public ::testing::Test {
 protected:
  test_support::IoRunner runner{2};
  TestServer server;

  // A client connected and registered; its full table is consumed.
  std::unique_ptr<RawClient> node(const std::string& device, LinkKind kind = LinkKind::TlsTcp,
                                  const std::string& network = "net-a") {
    auto c = std::make_unique<RawClient>(runner, server, kind);
    EXPECT_TRUE(c->connect().has_value());
    auto answer = c->register_node(RawClient::inputs(network, device));
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(answer && answer->get<ResponseKind::Reg>());
    auto full = c->recv_type(MsgType::PushClientIps);
    EXPECT_TRUE(full.has_value());
    return c;
  }
};

TEST_F(TestServerTest, RegistrationAnswerDescribesTheNetwork) {
  RawClient c(runner, server, LinkKind::TlsTcp);
  ASSERT_TRUE(c.connect());
  auto answer = c.register_node(RawClient::inputs("net-a", "dev-1"));
  ASSERT_TRUE(answer) << answer.error().full();
  auto* reg = answer->get<ResponseKind::Reg>();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->ip, Ipv4(10, 26, 0, 2));
  EXPECT_EQ(reg->gateway, Ipv4(10, 26, 0, 1));
  EXPECT_EQ(reg->prefix_len, 24);
  EXPECT_FALSE(reg->server_version.empty());
  EXPECT_TRUE(reg->subnet_sync_supported);
  EXPECT_EQ(reg->server_instance_id, std::vector<uint8_t>(server.server_instance_id().begin(),
                                                          server.server_instance_id().end()));

  // Then the full table: the node itself, online, with the data version.
  auto full = c.recv();
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0], 0x80 | 13);
  EXPECT_EQ((*full)[1], 0x11);
  EXPECT_EQ((*full)[2], kServer);
  auto t = table_of(*full);
  EXPECT_TRUE(t.is_all);
  EXPECT_EQ(t.data_version, server.data_version("net-a"));
  ASSERT_EQ(t.list.size(), 1u);
  EXPECT_EQ(t.list[0].ip, reg->ip);
  EXPECT_TRUE(t.list[0].online);

  // The registration was recorded as a bare frame.
  auto rec = server.wait_frame([](const RecordedFrame& f) { return f.bare; });
  ASSERT_TRUE(rec);
  auto decoded = proto::decode_message<qel::control::RequestMessage>(rec->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->reg().device_id(), "dev-1");
}

TEST_F(TestServerTest, AddressesFollowRequestsAndDevices) {
  // A requested free address is honoured; a second device gets the lowest
  // free one; the first device comes back to its own address.
  {
    RawClient a(runner, server, LinkKind::TlsTcp);
    ASSERT_TRUE(a.connect());
    auto in = RawClient::inputs("net-a", "dev-a");
    in.virtual_ip = Ipv4(10, 26, 0, 77);
    in.no_virtual_ip = false;
    ASSERT_TRUE(a.register_node(in));
    EXPECT_EQ(a.ip(), Ipv4(10, 26, 0, 77));
  }
  auto b = node("dev-b");
  EXPECT_EQ(b->ip(), Ipv4(10, 26, 0, 2));
  ASSERT_TRUE(server.wait_online(1));
  auto a = node("dev-a");
  EXPECT_EQ(a->ip(), Ipv4(10, 26, 0, 77));
  // Another network code starts its own table.
  auto c = node("dev-c", LinkKind::TlsTcp, "net-b");
  EXPECT_EQ(c->ip(), Ipv4(10, 26, 0, 2));
}

TEST_F(TestServerTest, TablesFullAndChangedAndTurnRelayedByteForByte) {
  auto a = node("dev-a");
  auto b = node("dev-b", LinkKind::Wss);

  // A learns of B by a change list.
  auto delta = a->recv_type(MsgType::PushClientIps);
  ASSERT_TRUE(delta);
  auto t = table_of(*delta);
  EXPECT_FALSE(t.is_all);
  ASSERT_EQ(t.list.size(), 1u);
  EXPECT_EQ(t.list[0].ip, b->ip());
  EXPECT_TRUE(t.list[0].online);

  // A Turn from A reaches B unchanged (sealed payload, flags, sequence).
  std::vector<uint8_t> sealed(300);
  for (size_t i = 0; i < sealed.size(); ++i) sealed[i] = uint8_t(i * 13 + 1);
  auto turn = overlay(MsgType::Turn, 0xFE, 0x80, a->ip(), b->ip(), sealed);
  turn[4] = 0x12;
  turn[7] = 0x34;
  ASSERT_TRUE(a->send(turn));
  auto got = b->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, turn);

  // A packet for an address nobody holds is dropped; B then still gets the
  // next one.
  ASSERT_TRUE(a->send(overlay(MsgType::Turn, 0xFF, 0, a->ip(), Ipv4(10, 26, 0, 99), sealed)));
  auto second = overlay(MsgType::Turn, 0xFF, 0, a->ip(), b->ip(), std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(a->send(second));
  got = b->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);

  // B leaves: A gets a change with B offline; the entry stays in full tables.
  b->close();
  delta = a->recv_type(MsgType::PushClientIps);
  ASSERT_TRUE(delta);
  t = table_of(*delta);
  EXPECT_FALSE(t.is_all);
  ASSERT_TRUE(entry(t, b->ip()));
  EXPECT_FALSE(entry(t, b->ip())->online);
  ASSERT_TRUE(server.push_client_table(a->ip()));
  auto full = a->recv_type(MsgType::PushClientIps);
  ASSERT_TRUE(full);
  t = table_of(*full);
  EXPECT_TRUE(t.is_all);
  ASSERT_TRUE(entry(t, b->ip()));
  EXPECT_FALSE(entry(t, b->ip())->online);
  EXPECT_EQ(t.data_version, server.data_version("net-a"));
}

}  // namespace
}  // namespace qel_test
