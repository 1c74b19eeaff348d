// The relay and control test server, driven by scripted raw clients that use
// the project's own transports and codecs.
#include "support/test_server/test_server.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/hex.h"
#include "control.pb.h"
#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/selective_broadcast.h"
#include "qel_core/protocol/subscription_proof.h"
#include "support/bytes.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/sanitized.h"
#include "support/test_server/raw_client.h"

namespace qel_test {
namespace {

using base::Ipv4;
using qel_core::protocol::MsgType;
using qel_core::protocol::ResponseKind;
namespace proto = qel_core::protocol;

// The byte at offset 2 that the tests expect in frames the server originates and that nodes put in
// frames addressed to the server itself.
constexpr uint8_t kServer = 0x40;

// Drops the fixed 16-byte overlay header; the frame must hold at least 16 bytes. In the checks
// below, byte 0 carries the type in its low seven bits, byte 1 is the field recorded as ttl, and
// bytes 8 to 11 and 12 to 15 are the source and destination addresses.
std::vector<uint8_t> payload_of(const std::vector<uint8_t>& frame) {
  return {frame.begin() + 16, frame.end()};
}

// Decodes a PushClientIps payload. On failure it records a test failure and returns an empty list,
// so the caller's later checks fail instead of crashing.
proto::ClientSimpleInfoList table_of(const std::vector<uint8_t>& frame) {
  auto t = proto::decode_client_simple_info_list(payload_of(frame));
  EXPECT_TRUE(t.has_value());
  return t ? *t : proto::ClientSimpleInfoList{};
}

// Linear search by address that returns the first matching entry, or nullopt when the table does
// not list it.
std::optional<proto::ClientSimpleInfo> entry(const proto::ClientSimpleInfoList& t, Ipv4 ip) {
  for (auto& e : t.list) {
    if (e.ip == ip) return e;
  }
  return std::nullopt;
}

// Members are destroyed in reverse order: the server first, then the runner its clients use, and
// the optional log capture last.
class TestServerTest : public ::testing::Test {
 protected:
  // Declared first: a capture must outlive the server's thread, which logs
  // until the server is gone.
  std::optional<test_support::LogCapture> capture;
  test_support::IoRunner runner{2};
  TestServer server;

  // A client connected and registered; its full table is consumed.
  std::unique_ptr<RawClient> node(const std::string& device, LinkKind kind = LinkKind::TlsTcp,
                                  const std::string& network = "net-a") {
    // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
    // value. A failure is recorded, but the client is still handed back.
    auto c = std::make_unique<RawClient>(runner, server, kind);
    EXPECT_TRUE(c->connect().has_value());
    auto answer = c->register_node(RawClient::inputs(network, device));
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(answer && answer->get<ResponseKind::Reg>());
    // Taking the full table here means a later recv_type(PushClientIps) sees only the change lists
    // that follow it.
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
  // The first node in a fresh network gets the lowest free host, .2, because .1 is the gateway.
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
  // 0x80 ORed with type 13: later checks mask byte 0 with 0x7F to read the type.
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
    // The requested address only counts with no_virtual_ip cleared.
    in.virtual_ip = Ipv4(10, 26, 0, 77);
    in.no_virtual_ip = false;
    ASSERT_TRUE(a.register_node(in));
    EXPECT_EQ(a.ip(), Ipv4(10, 26, 0, 77));
  }
  auto b = node("dev-b");
  // dev-b gets .2, the lowest free address, while .77 stays tied to dev-a.
  EXPECT_EQ(b->ip(), Ipv4(10, 26, 0, 2));
  // Waiting until only dev-b is online ensures the server has processed dev-a's disconnect before
  // dev-a registers again.
  ASSERT_TRUE(server.wait_online(1));
  auto a = node("dev-a");
  EXPECT_EQ(a->ip(), Ipv4(10, 26, 0, 77));
  // Another network code starts its own table.
  auto c = node("dev-c", LinkKind::TlsTcp, "net-b");
  // Each network code keeps its own address table, so .2 is free again in net-b.
  EXPECT_EQ(c->ip(), Ipv4(10, 26, 0, 2));
}

TEST_F(TestServerTest, TablesFullAndChangedAndTurnRelayedByteForByte) {
  auto a = node("dev-a");
  // B uses WebSocket while A uses TLS, so the relay below crosses listener kinds.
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
  // The pattern i * 13 + 1 (mod 256) makes neighbouring bytes differ, so any altered byte shows up
  // in the comparison. For example, i = 20 gives 261, stored as 5.
  for (size_t i = 0; i < sealed.size(); ++i) sealed[i] = uint8_t(i * 13 + 1);
  auto turn = overlay(MsgType::Turn, 0xFE, 0x80, a->ip(), b->ip(), sealed);
  // Nonzero values in header bytes 4 and 7, which the relay must pass on untouched for the frame
  // equality to hold.
  turn[4] = 0x12;
  turn[7] = 0x34;
  ASSERT_TRUE(a->send(turn));
  auto got = b->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, turn);

  // A packet for an address nobody holds is dropped; B then still gets the
  // next one.
  ASSERT_TRUE(a->send(overlay(MsgType::Turn, 0xFF, 0, a->ip(), Ipv4(10, 26, 0, 99), sealed)));
  // A second Turn to B shows that dropping the first packet neither broke B's link nor reordered
  // its traffic.
  auto second = overlay(MsgType::Turn, 0xFF, 0, a->ip(), b->ip(), std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(a->send(second));
  got = b->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  // Both relayed Turns are counted for (A, B, Turn); the dropped one nowhere.
  EXPECT_EQ(server.relayed(a->ip(), b->ip(), uint8_t(MsgType::Turn)),
            (RelayCount{a->ip(), b->ip(), uint8_t(MsgType::Turn), 2, turn.size() + second.size()}));
  // The counts above are whole frame sizes, header included: 16 + 300 and 16 + 3, for 335 bytes
  // over two packets.
  EXPECT_EQ(server.relayed(a->ip(), Ipv4(10, 26, 0, 99), uint8_t(MsgType::Turn)).packets, 0u);
  EXPECT_EQ(server.relayed(b->ip(), a->ip(), uint8_t(MsgType::Turn)).packets, 0u);

  // B leaves: A gets a change with B offline; the entry stays in full tables.
  b->close();
  // Closing B makes the server push a change list in which B's entry is marked offline.
  delta = a->recv_type(MsgType::PushClientIps);
  ASSERT_TRUE(delta);
  t = table_of(*delta);
  EXPECT_FALSE(t.is_all);
  ASSERT_TRUE(entry(t, b->ip()));
  EXPECT_FALSE(entry(t, b->ip())->online);
  // Forces a full table to A; B's entry is still listed in it, but as offline.
  ASSERT_TRUE(server.push_client_table(a->ip()));
  auto full = a->recv_type(MsgType::PushClientIps);
  ASSERT_TRUE(full);
  t = table_of(*full);
  EXPECT_TRUE(t.is_all);
  ASSERT_TRUE(entry(t, b->ip()));
  EXPECT_FALSE(entry(t, b->ip())->online);
  EXPECT_EQ(t.data_version, server.data_version("net-a"));
}

// A selective broadcast of `type` from `from` listing `ips`, carrying `data`.
std::vector<uint8_t> selective(MsgType type, Ipv4 from, std::vector<Ipv4> ips,
                               const std::vector<uint8_t>& data) {
  auto msg = proto::SelectiveBroadcast::make(ips, data);
  std::vector<uint8_t> body(msg.encoded_len());
  EXPECT_TRUE(msg.encode(body));
  return overlay(type, 0x55, 0, from, Ipv4(0, 0, 0, 0), body);
}

TEST_F(TestServerTest, SelectiveBroadcastsAreUnwrapped) {
  auto a = node("a");
  auto b = node("b");
  auto c = node("c", LinkKind::Wss);
  auto d = node("d");
  // The inner broadcast packet goes on as it is, never the wrapper.
  const auto inner = overlay(MsgType::Broadcast, 0xFF, 0, a->ip(), Ipv4(255, 255, 255, 255),
                             std::vector<uint8_t>{9, 8, 7, 6, 5});

  // For a target broadcast, only the listed nodes b and d receive the inner packet.
  ASSERT_TRUE(a->send(selective(MsgType::TargetBroadcast, a->ip(), {b->ip(), d->ip()}, inner)));
  for (auto* n : {b.get(), d.get()}) {
    auto got = n->recv_type(MsgType::Broadcast);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, inner);
  }
  // Exclude: everyone but the sender and the listed ones (c here).
  ASSERT_TRUE(a->send(selective(MsgType::ExcludeBroadcast, a->ip(), {b->ip(), d->ip()}, inner)));
  // The exclude broadcast skips the sender and the listed nodes, which leaves only c.
  auto got = c->recv_type(MsgType::Broadcast);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, inner);
  // A marker behind it shows that b, d and a received nothing more.
  const auto marker = overlay(MsgType::Turn, 0xFF, 0, c->ip(), Ipv4(), std::vector<uint8_t>{1});
  for (auto* n : {a.get(), b.get(), d.get()}) {
    auto m = marker;
    // Bytes 12 to 15 of the header hold the destination address.
    n->ip().write_bytes(&m[12]);
    ASSERT_TRUE(c->send(m));
    auto next = n->recv_type(MsgType::Turn);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, m);
  }
  // The sender itself gets nothing, within 50 ms.
  EXPECT_EQ(a->recv(50ms).error().full(), "timeout");
  // The inner packet counts once per node it reached, under its own type
  // and source.
  for (auto* n : {b.get(), c.get(), d.get()}) {
    EXPECT_EQ(server.relayed(a->ip(), n->ip(), uint8_t(MsgType::Broadcast)),
              (RelayCount{a->ip(), n->ip(), uint8_t(MsgType::Broadcast), 1, inner.size()}));
  }
  // The sender is never counted as a destination, and the wrapper types are never counted: only
  // the inner packet is.
  EXPECT_EQ(server.relayed(a->ip(), a->ip(), uint8_t(MsgType::Broadcast)).packets, 0u);
  EXPECT_EQ(server.relayed(a->ip(), Ipv4(), uint8_t(MsgType::TargetBroadcast)).packets, 0u);
  // Announcements to 255.255.255.255 reach every other node.
  const auto ann = overlay(MsgType::NodeAnnouncement, 0xFF, 0, b->ip(), Ipv4(255, 255, 255, 255),
                           std::vector<uint8_t>{0x12, 0x00});
  ASSERT_TRUE(b->send(ann));
  for (auto* n : {a.get(), c.get(), d.get()}) {
    auto r = n->recv_type(MsgType::NodeAnnouncement);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ann);
  }
}

// The heartbeat as a node sends it: 16 payload bytes of time and version.
std::vector<uint8_t> ping_turn(uint64_t time, uint64_t version) {
  // Encodes time and version big-endian, eight bytes each. For example, time 0x0102030405060708
  // puts 0x01 in p[0] and 0x08 in p[7]. Both addresses are zero because the frame is marked for
  // the server.
  std::vector<uint8_t> p(16);
  for (int i = 0; i < 8; ++i) {
    p[size_t(i)] = uint8_t(time >> (56 - 8 * i));
    p[size_t(8 + i)] = uint8_t(version >> (56 - 8 * i));
  }
  return overlay(MsgType::PingTurn, 0x11, kServer, Ipv4(), Ipv4(), p);
}

TEST_F(TestServerTest, ServerSideCallsAreAnswered) {
  auto a = node("a");
  auto b = node("b");
  // Consumes the change list for b's arrival, so the next frame a receives is the pong.
  ASSERT_TRUE(a->recv_type(MsgType::PushClientIps));  // b's arrival

  // Heartbeat with the current version: the pong echoes all 16 bytes.
  const uint64_t version = server.data_version("net-a");
  auto ping = ping_turn(0x0102030405060708, version);
  ASSERT_TRUE(a->send(ping));
  auto pong = a->recv();
  ASSERT_TRUE(pong);
  // The pong carries type 8 in byte 0 and the server marker in byte 2, and its payload echoes all
  // 16 bytes of the ping.
  EXPECT_EQ((*pong)[0], 0x80 | 8);
  EXPECT_EQ((*pong)[2], kServer);
  EXPECT_EQ(payload_of(*pong), payload_of(ping));
  // An old version also brings a full table.
  ASSERT_TRUE(a->send(ping_turn(5, version - 1)));
  ASSERT_TRUE(a->recv_type(MsgType::PongTurn));
  auto full = a->recv_type(MsgType::PushClientIps);
  ASSERT_TRUE(full);
  EXPECT_TRUE(table_of(*full).is_all);

  // Subnet sync: the snapshot, then silence while it stays the same.
  RawClient c(runner, server, LinkKind::TlsTcp);
  ASSERT_TRUE(c.connect());
  auto in = RawClient::inputs("net-a", "c");
  in.advertised_subnets = {base::Ipv4Net(Ipv4(192, 168, 7, 9), 24)};
  ASSERT_TRUE(c.register_node(in));
  // An empty hash asks for a full snapshot of the network's three nodes: a, b and c.
  auto sync = overlay(MsgType::SubnetSyncReq, 0x11, kServer, Ipv4(), Ipv4(),
                      proto::encode_subnet_sync_request({}));
  ASSERT_TRUE(a->send(sync));
  auto res = a->recv_type(MsgType::SubnetSyncRes);
  ASSERT_TRUE(res);
  auto snap = proto::decode_subnet_sync_response(payload_of(*res));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->nodes.size(), 3u);
  bool found = false;
  for (auto& n : snap->nodes) {
    if (n.ip == c.ip()) {
      ASSERT_EQ(n.subnets.size(), 1u);
      EXPECT_EQ(n.subnets[0], base::Ipv4Net(Ipv4(192, 168, 7, 0), 24));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // Repeating the request with the current snapshot hash gets no reply. The ping sent after it
  // returns a pong as the very next frame, which shows that no second snapshot came before it.
  ASSERT_TRUE(a->send(overlay(MsgType::SubnetSyncReq, 0x11, kServer, Ipv4(), Ipv4(),
                              proto::encode_subnet_sync_request(snap->snapshot_hash))));
  ASSERT_TRUE(a->send(ping_turn(1, server.data_version("net-a"))));
  auto next = a->recv();  // the pong comes, no second snapshot before it
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[0] & 0x7F, uint8_t(MsgType::PongTurn));

  // Client list call.
  ASSERT_TRUE(a->send(overlay(MsgType::RpcReq, 0x11, kServer, Ipv4(), Ipv4(),
                              proto::encode_client_list_request(42))));
  // The call id 42 is echoed in the response, and the list holds all three registered clients in
  // registration order.
  auto rpc = a->recv_type(MsgType::RpcRes);
  ASSERT_TRUE(rpc);
  auto list = proto::decode_rpc_message_response(payload_of(*rpc));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->id, 42u);
  ASSERT_TRUE(list->client_list);
  EXPECT_EQ(list->client_list->size(), 3u);
  EXPECT_EQ(list->client_list->at(0).id, "a");
  EXPECT_EQ(list->client_list->at(0).version, "2.0.11");
  EXPECT_TRUE(list->client_list->at(0).online);

  // ICMP echo to the gateway.
  auto echo = icmp_echo_request(a->ip(), a->gateway(), 7, 1);
  // An echo request to the gateway goes as a Turn marked for the server. The reply comes from the
  // gateway to a.
  ASSERT_TRUE(a->send(overlay(MsgType::Turn, 0xFF, kServer, a->ip(), a->gateway(), echo)));
  auto reply = a->recv_type(MsgType::Turn);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[1], 0xFF);
  EXPECT_EQ((*reply)[2], kServer);
  EXPECT_EQ(Ipv4::from_bytes(&(*reply)[8]), a->gateway());
  EXPECT_EQ(Ipv4::from_bytes(&(*reply)[12]), a->ip());
  auto ip = payload_of(*reply);
  ASSERT_EQ(ip.size(), echo.size());
  // The payload is an IPv4 packet with a 20-byte header, so byte 20 is the ICMP type, 0 meaning
  // echo reply, and byte 12 starts the source address. Everything from byte 24 on, the identifier,
  // sequence and data, must match the request.
  EXPECT_EQ(ip[20], 0);  // echo reply
  EXPECT_EQ(Ipv4::from_bytes(&ip[12]), a->gateway());
  EXPECT_EQ(std::vector<uint8_t>(ip.begin() + 24, ip.end()),
            std::vector<uint8_t>(echo.begin() + 24, echo.end()));

  // Fast re-registration moves a to a free address; b learns of it.
  ASSERT_TRUE(b->recv_type(MsgType::PushClientIps));  // c's arrival
  // Kept so the change list can be checked for the old address going offline.
  const Ipv4 old_ip = a->ip();
  auto fast =
      overlay(MsgType::FastReg, 0x11, kServer, Ipv4(), Ipv4(),
              proto::encode_control_request(proto::make_fast_reg_request(Ipv4(10, 26, 0, 50))));
  ASSERT_TRUE(a->send(fast));
  auto fr = a->recv_type(MsgType::FastReg);
  ASSERT_TRUE(fr);
  auto kind = proto::decode_response_message(payload_of(*fr));
  ASSERT_TRUE(kind);
  ASSERT_TRUE(kind->get<ResponseKind::FastReg>());
  EXPECT_TRUE(kind->get<ResponseKind::FastReg>()->success);
  // b's change list shows the requested .50 online and a's old address offline, both in one
  // update.
  auto moved = b->recv_type(MsgType::PushClientIps);
  ASSERT_TRUE(moved);
  auto t = table_of(*moved);
  ASSERT_TRUE(entry(t, Ipv4(10, 26, 0, 50)));
  EXPECT_TRUE(entry(t, Ipv4(10, 26, 0, 50))->online);
  ASSERT_TRUE(entry(t, old_ip));
  EXPECT_FALSE(entry(t, old_ip)->online);
  // Relay now reaches a at its new address.
  auto turn =
      overlay(MsgType::Turn, 0xFF, 0, b->ip(), Ipv4(10, 26, 0, 50), std::vector<uint8_t>{4, 4});
  ASSERT_TRUE(b->send(turn));
  auto got = a->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, turn);
}

TEST_F(TestServerTest, ServerPingAndRecordedPong) {
  auto a = node("a");
  // The server's ping comes from the gateway address and carries the 64-bit value big-endian as
  // its eight payload bytes.
  ASSERT_TRUE(server.ping_node(a->ip(), 0x1122334455667788));
  auto ping = a->recv_type(MsgType::Ping);
  ASSERT_TRUE(ping);
  EXPECT_EQ(Ipv4::from_bytes(&(*ping)[8]), server.gateway());
  EXPECT_EQ(payload_of(*ping),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  // What a node answers; the server records it.
  auto pong = *ping;
  // The answer is built from the ping: type 6, a distinct ttl, and the addresses swapped so it
  // goes from a to the gateway.
  pong[0] = 0x80 | 6;
  pong[1] = 0x22;
  a->ip().write_bytes(&pong[8]);
  server.gateway().write_bytes(&pong[12]);
  ASSERT_TRUE(a->send(pong));
  auto rec = server.wait_frame([](const RecordedFrame& f) { return f.type == 6; });
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ttl, 0x22);
  EXPECT_EQ(rec->src, a->ip());
  EXPECT_EQ(rec->dst, server.gateway());
  // node is the address of the link the frame came in on, here the same as its source.
  EXPECT_EQ(rec->node, a->ip());
  EXPECT_EQ(rec->bytes, pong);
}

TEST_F(TestServerTest, SubscriptionProofAndPushes) {
  std::array<uint8_t, 32> key{};
  key.fill(0x5A);
  // The server knows the key under the managed identity. The client registers as net-a/dev but
  // carries that identity in its subscription.
  server.add_subscription_key("managed-net", "managed-dev", key);
  RegistrationKnobs rk;
  rk.target_revision = 4;
  server.set_registration_knobs(rk);

  RawClient c(runner, server, LinkKind::TlsTcp);
  ASSERT_TRUE(c.connect());
  auto in = RawClient::inputs("net-a", "dev");
  proto::RegistrationSubscription sub;
  sub.key = key;
  sub.network_code = "managed-net";
  sub.device_id = "managed-dev";
  sub.task_instance_id.assign(32, 1);
  in.subscription = sub;
  auto req = proto::build_registration_request(in, 0, qel::control::Normal);
  // The client nonce is taken from the built request because the server's proof must be checked
  // against this exact value.
  const auto nonce = req.subscription().client_nonce();
  // Sent by hand rather than through register_node, so the nonce captured above is the one on the
  // wire.
  ASSERT_TRUE(c.send(proto::encode_control_request(proto::make_registration(req))));
  auto answer = c.recv();
  ASSERT_TRUE(answer);
  auto kind = proto::decode_response_message(*answer);
  ASSERT_TRUE(kind);
  auto* reg = kind->get<ResponseKind::Reg>();
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->subscription);
  EXPECT_EQ(reg->subscription->target_revision, 4u);
  EXPECT_TRUE(proto::verify_server_proof(key, test_support::as_bytes(nonce),
                                         reg->subscription->server_nonce,
                                         reg->subscription->server_proof));

  ConfigPush push;
  push.revision = 5;
  push.toml = "network_code = \"x\"\n";
  push.managed_ip = Ipv4(10, 26, 0, 9);
  push.managed_device_name = "managed";
  ASSERT_TRUE(server.push_config(reg->ip, push));
  // On failure it returns 16 zero bytes, so payload_of stays within bounds.
  auto frame = [&] {
    auto f = c.recv_type(MsgType::SubscriptionConfigPush);
    EXPECT_TRUE(f);
    return f ? *f : std::vector<uint8_t>(16);
  };
  auto f = frame();
  EXPECT_EQ(f[2], kServer);
  auto env = proto::decode_subscription_push(payload_of(f));
  ASSERT_TRUE(env) << env.error().full();
  EXPECT_EQ(env->revision, 5u);
  EXPECT_EQ(env->network_code, "managed-net");
  EXPECT_EQ(env->device_id, "managed-dev");
  EXPECT_EQ(env->managed_ip, push.managed_ip);
  // The digest as a node checks it.
  std::vector<uint8_t> content(push.toml.begin(), push.toml.end());
  // The digest covers the TOML bytes, the four bytes of the managed address, 24, and then the
  // device name.
  content.insert(content.end(), {10, 26, 0, 9, 24});
  content.insert(content.end(), push.managed_device_name.begin(), push.managed_device_name.end());
  std::array<uint8_t, 32> sha{};
  SHA256(content.data(), content.size(), sha.data());
  EXPECT_EQ(env->content_sha256, std::vector<uint8_t>(sha.begin(), sha.end()));

  // Each fault knob is set alone: wrong_hash is cleared before wrong_identity is turned on.
  push.wrong_hash = true;
  ASSERT_TRUE(server.push_config(reg->ip, push));
  env = proto::decode_subscription_push(payload_of(frame()));
  ASSERT_TRUE(env);
  EXPECT_NE(env->content_sha256, std::vector<uint8_t>(sha.begin(), sha.end()));
  push.wrong_hash = false;
  push.wrong_identity = true;
  ASSERT_TRUE(server.push_config(reg->ip, push));
  env = proto::decode_subscription_push(payload_of(frame()));
  ASSERT_TRUE(env);
  EXPECT_NE(env->device_id, "managed-dev");

  // A wrong client proof gets no server proof.
  RawClient d(runner, server, LinkKind::TlsTcp);
  ASSERT_TRUE(d.connect());
  auto in2 = in;
  in2.device_id = "dev-2";
  // Another key makes the client proof wrong: the registration still succeeds, but its answer
  // holds no subscription part.
  in2.subscription->key.fill(0x11);
  auto bad = d.register_node(in2);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->get<ResponseKind::Reg>());
  EXPECT_FALSE(bad->get<ResponseKind::Reg>()->subscription);
}

TEST_F(TestServerTest, RegistrationKnobsShapeTheAnswer) {
  using A = RegistrationKnobs::Answer;
  using G = RegistrationKnobs::Gateway;
  // Each case names itself for SCOPED_TRACE, sets one group of knobs, and checks the decoded
  // registration answer.
  struct Case {
    const char* name;
    std::function<void(RegistrationKnobs&)> set;
    std::function<void(const base::Result<ResponseKind>&)> check;
  };
  const std::vector<Case> cases = {
      {"error",
       [](auto& k) {
         k.answer = A::Error;
         k.error_code = 7;
         k.error_message = "no entry";
       },
       [](auto& r) {
         // r is a generic lambda parameter, so get is a dependent template and needs the template
         // keyword.
         ASSERT_TRUE(r && r->template get<ResponseKind::Error>());
         EXPECT_EQ(r->template get<ResponseKind::Error>()->code, 7u);
         EXPECT_EQ(r->template get<ResponseKind::Error>()->message, "no entry");
       }},
      {"confirm", [](auto& k) { k.answer = A::ConfirmReg; },
       [](auto& r) { EXPECT_TRUE(r && r->template get<ResponseKind::ConfirmReg>()); }},
      {"fastreg", [](auto& k) { k.answer = A::FastReg; },
       [](auto& r) { EXPECT_TRUE(r && r->template get<ResponseKind::FastReg>()); }},
      {"subscription", [](auto& k) { k.answer = A::Subscription; },
       [](auto& r) { EXPECT_TRUE(r && r->template get<ResponseKind::SubscriptionPong>()); }},
      {"gateway is ip", [](auto& k) { k.gateway = G::EqualsIp; },
       [](auto& r) {
         auto* reg = r ? r->template get<ResponseKind::Reg>() : nullptr;
         ASSERT_TRUE(reg);
         EXPECT_EQ(reg->gateway, reg->ip);
       }},
      {"gateway outside", [](auto& k) { k.gateway = G::Outside; },
       [](auto& r) {
         auto* reg = r ? r->template get<ResponseKind::Reg>() : nullptr;
         ASSERT_TRUE(reg);
         EXPECT_FALSE(base::Ipv4Net(reg->ip, reg->prefix_len).contains(reg->gateway));
       }},
      {"prefix 33", [](auto& k) { k.prefix_len = 33; },
       [](auto& r) {
         auto* reg = r ? r->template get<ResponseKind::Reg>() : nullptr;
         ASSERT_TRUE(reg);
         // The server sends 33 as given, even though it is out of range for IPv4.
         EXPECT_EQ(reg->prefix_len, 33);
       }},
      {"different ip", [](auto& k) { k.different_ip = true; },
       [](auto& r) {
         auto* reg = r ? r->template get<ResponseKind::Reg>() : nullptr;
         ASSERT_TRUE(reg);
         EXPECT_NE(reg->ip, Ipv4(10, 26, 0, 2));
       }},
      {"31-byte instance id", [](auto& k) { k.server_instance_id = std::vector<uint8_t>(31, 1); },
       [](auto& r) {
         ASSERT_FALSE(r);
         // Here the failure is the client's own: decoding refuses an answer whose instance id is
         // not 32 bytes long.
         EXPECT_EQ(r.error().full(), "server_instance_id must contain 32 bytes");
       }},
      {"flags",
       [](auto& k) {
         k.subnet_sync_supported = false;
         k.multi_link_supported = true;
       },
       [](auto& r) {
         auto* reg = r ? r->template get<ResponseKind::Reg>() : nullptr;
         ASSERT_TRUE(reg);
         EXPECT_FALSE(reg->subnet_sync_supported);
         EXPECT_TRUE(reg->multi_link_supported);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh knobs for each case, so no setting from an earlier case carries over.
    RegistrationKnobs k;
    c.set(k);
    server.set_registration_knobs(k);
    // Each case uses a new client, since the Error and Close answers may leave a connection
    // unusable.
    RawClient client(runner, server, LinkKind::TlsTcp);
    ASSERT_TRUE(client.connect());
    c.check(client.register_node(RawClient::inputs("net-a", "dev")));
  }

  // Never: no answer at all (the client's own time limit decides).
  RegistrationKnobs never;
  never.answer = A::Never;
  server.set_registration_knobs(never);
  RawClient silent(runner, server, LinkKind::TlsTcp);
  ASSERT_TRUE(silent.connect());
  ASSERT_TRUE(silent.send(
      proto::encode_control_request(proto::make_registration(proto::build_registration_request(
          RawClient::inputs("net-a", "s"), 0, qel::control::Normal)))));
  // A raw send and a short receive are used here, because register_node would wait for its own
  // time limit.
  EXPECT_EQ(silent.recv(100ms).error().full(), "timeout");
  // Close: the connection ends instead.
  RegistrationKnobs close;
  close.answer = A::Close;
  server.set_registration_knobs(close);
  RawClient closed(runner, server, LinkKind::Wss);
  ASSERT_TRUE(closed.connect());
  // With Close the connection ends, so the registration fails instead of returning an answer.
  auto r = closed.register_node(RawClient::inputs("net-a", "t"));
  EXPECT_FALSE(r);
}

TEST_F(TestServerTest, RuntimeKnobs) {
  auto a = node("a");
  auto b = node("b");
  ASSERT_TRUE(a->recv_type(MsgType::PushClientIps));

  // Muted: the heartbeat goes unanswered, then answered again.
  Knobs k;
  // The same Knobs value is reused, and each field is put back before the next set_knobs. Changes
  // only take effect when set_knobs is called.
  k.muted = true;
  server.set_knobs(k);
  ASSERT_TRUE(a->send(ping_turn(1, server.data_version("net-a"))));
  // While muted, nothing comes back within 200 ms.
  EXPECT_EQ(a->recv(200ms).error().full(), "timeout");
  k.muted = false;
  server.set_knobs(k);
  ASSERT_TRUE(a->send(ping_turn(2, server.data_version("net-a"))));
  ASSERT_TRUE(a->recv_type(MsgType::PongTurn));

  // A delayed pong comes after traffic that was relayed later.
  k.pong_delay = 500ms;
  server.set_knobs(k);
  ASSERT_TRUE(a->send(ping_turn(3, server.data_version("net-a"))));
  auto turn = overlay(MsgType::Turn, 0xFF, 0, b->ip(), a->ip(), std::vector<uint8_t>{1});
  // The Turn is sent after the ping, yet it arrives first, because the pong is held back for 500
  // ms.
  ASSERT_TRUE(b->send(turn));
  auto first = a->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, turn);
  auto late = a->recv();
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)[0] & 0x7F, uint8_t(MsgType::PongTurn));
  // This reset takes effect with the next set_knobs, together with the time offset.
  k.pong_delay = 0ms;

  // Time offset in client tables.
  k.time_offset_ms = -100000;
  // The offset moves table times 100 s back. Checking against now minus 50 s leaves 50 s of slack
  // for slow runs.
  server.set_knobs(k);
  ASSERT_TRUE(server.push_client_table(a->ip()));
  auto t = table_of(*a->recv_type(MsgType::PushClientIps));
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  EXPECT_LT(t.time, now - 50000);
  k.time_offset_ms = 0;

  // Fast re-registration refused, then answered with an error.
  auto fast = [&] {
    return overlay(
        MsgType::FastReg, 0x11, kServer, Ipv4(), Ipv4(),
        proto::encode_control_request(proto::make_fast_reg_request(Ipv4(10, 26, 0, 60))));
  };
  // Failure answers FastReg with success false. Error answers with an Error response instead.
  k.fast_reg = Knobs::FastRegAnswer::Failure;
  server.set_knobs(k);
  ASSERT_TRUE(a->send(fast()));
  auto fr = proto::decode_response_message(payload_of(*a->recv_type(MsgType::FastReg)));
  ASSERT_TRUE(fr && fr->get<ResponseKind::FastReg>());
  EXPECT_FALSE(fr->get<ResponseKind::FastReg>()->success);
  k.fast_reg = Knobs::FastRegAnswer::Error;
  server.set_knobs(k);
  ASSERT_TRUE(a->send(fast()));
  fr = proto::decode_response_message(payload_of(*a->recv_type(MsgType::FastReg)));
  ASSERT_TRUE(fr && fr->get<ResponseKind::Error>());
  k.fast_reg = Knobs::FastRegAnswer::Success;

  // The client-list call left unanswered: the pong behind it comes first.
  k.rpc_reply = false;
  // With RPC replies off, the ping sent right after the client-list call gets its pong as the next
  // frame, so no RPC response came before it.
  server.set_knobs(k);
  ASSERT_TRUE(a->send(overlay(MsgType::RpcReq, 0x11, kServer, Ipv4(), Ipv4(),
                              proto::encode_client_list_request(1))));
  ASSERT_TRUE(a->send(ping_turn(4, server.data_version("net-a"))));
  auto after = a->recv();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0] & 0x7F, uint8_t(MsgType::PongTurn));
}

TEST_F(TestServerTest, VirtualClientsAnswerThroughRelayTypes) {
  auto a = node("a");
  const Ipv4 wg(10, 26, 0, 200);
  // The change list that follows shows the virtual client online, typed as Wireguard.
  server.add_virtual_client("net-a", wg, 2);
  auto delta = table_of(*a->recv_type(MsgType::PushClientIps));
  ASSERT_TRUE(entry(delta, wg));
  EXPECT_EQ(entry(delta, wg)->client_type, proto::ClientType::Wireguard);
  EXPECT_TRUE(entry(delta, wg)->online);

  auto echo = icmp_echo_request(a->ip(), wg, 1, 1);
  // The echo sent through the WireGuard relay type gets its reply on the same type, from the
  // virtual client to a, with ICMP type 0.
  ASSERT_TRUE(a->send(overlay(MsgType::WireGuardRelay, 0xFF, 0, a->ip(), wg, echo)));
  auto reply = a->recv_type(MsgType::WireGuardRelay);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[2], kServer);
  EXPECT_EQ(Ipv4::from_bytes(&(*reply)[8]), wg);
  EXPECT_EQ(Ipv4::from_bytes(&(*reply)[12]), a->ip());
  EXPECT_EQ(payload_of(*reply)[20], 0);
  // The wrong relay type for that client gets nothing.
  ASSERT_TRUE(a->send(overlay(MsgType::Ikev2Relay, 0xFF, 0, a->ip(), wg, echo)));
  ASSERT_TRUE(a->send(ping_turn(1, server.data_version("net-a"))));
  auto next = a->recv();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[0] & 0x7F, uint8_t(MsgType::PongTurn));
}

TEST_F(TestServerTest, DroppedConnectionsAndRestartedListeners) {
  auto a = node("a");
  auto b = node("b", LinkKind::Wss);
  ASSERT_TRUE(a->recv_type(MsgType::PushClientIps));

  // Dropping b ends its connection, and a gets a change list that marks b offline.
  server.drop_node(b->ip());
  EXPECT_FALSE(b->recv(10s));
  auto t = table_of(*a->recv_type(MsgType::PushClientIps));
  ASSERT_TRUE(entry(t, b->ip()));
  EXPECT_FALSE(entry(t, b->ip())->online);

  // The TLS listener goes away and comes back on its port.
  const uint16_t port = server.tls_tcp_port();
  // Stopping the TLS listener also ends a's TLS connection. The port reads 0 while stopped, and
  // the listener comes back on the same port.
  server.stop_listener(LinkKind::TlsTcp);
  EXPECT_FALSE(a->recv(10s));
  EXPECT_EQ(server.tls_tcp_port(), 0);
  server.start_listener(LinkKind::TlsTcp);
  EXPECT_EQ(server.tls_tcp_port(), port);
  auto again = node("a");
  // The device keeps its address when it registers again.
  EXPECT_EQ(again->ip(), a->ip());  // the device keeps its address

  // After drop_all, every connection ends and the online count falls to zero.
  server.drop_all();
  EXPECT_FALSE(again->recv(10s));
  EXPECT_TRUE(server.wait_online(0));
}

TEST_F(TestServerTest, BrokenFramesAndWebSocketMessages) {
  // Half a frame, then the end.
  auto a = node("a");
  // The connection ends after half a frame, so the receive fails.
  ASSERT_TRUE(server.close_mid_frame(a->ip()));
  EXPECT_FALSE(a->recv(10s));
  // A length one over the limit.
  auto b = node("b");
  // The server announces a length one over the limit, and the client ends the connection.
  ASSERT_TRUE(server.send_oversized_length(b->ip()));
  EXPECT_FALSE(b->recv(10s));
  // WebSocket text and ping are not frames; a close message ends it.
  auto c = node("c", LinkKind::Wss);
  // WebSocket text and ping messages are not taken as frames. The server's ping sent after them is
  // the first frame the client sees.
  ASSERT_TRUE(server.inject_ws(c->ip(), TestServer::WsInject::Text));
  ASSERT_TRUE(server.inject_ws(c->ip(), TestServer::WsInject::Ping));
  ASSERT_TRUE(server.ping_node(c->ip(), 1));
  auto ping = c->recv();
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)[0] & 0x7F, uint8_t(MsgType::Ping));
  ASSERT_TRUE(server.inject_ws(c->ip(), TestServer::WsInject::Close));
  auto end = c->recv();
  ASSERT_FALSE(end);
  // A WebSocket close message ends the link with the error text "Disconnected".
  EXPECT_EQ(end.error().full(), "Disconnected");
}

TEST_F(TestServerTest, BadClientsAreDisconnectedOthersServed) {
  // Emplaced before the bad clients connect, so every rejection logged from here on is captured.
  auto& logs = capture.emplace();
  auto good = node("good");
  auto peer = node("peer");

  // The server ends the connection of a bad client. The send that provokes
  // it may be reported failed itself (the end can reach the client before
  // the write's completion does), so only the end is checked: a receive
  // that fails other than by running out of time.
  auto ended = [](const base::Result<std::vector<uint8_t>>& r) {
    // A timeout does not count as the server ending the connection; any other failure does.
    return !r && r.error().kind() != base::ErrorKind::TimedOut;
  };
  // Garbage instead of a registration.
  RawClient g(runner, server, LinkKind::TlsTcp);
  ASSERT_TRUE(g.connect());
  (void)g.send({0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_TRUE(ended(g.recv(10s)));
  // A registered node that sends a frame shorter than the header.
  auto short_frame = node("short", LinkKind::Wss);
  (void)short_frame->send({1, 2, 3, 4, 5});
  // recv_type waits for a Turn that never comes; only the connection ending makes it fail before
  // ten seconds.
  EXPECT_TRUE(ended(short_frame->recv_type(MsgType::Turn, 10s)));
  // No registration at all.
  Knobs k;
  // A 200 ms registration limit makes the idle client's session end quickly.
  k.registration_timeout = 200ms;
  server.set_knobs(k);
  RawClient idle(runner, server, LinkKind::Wss);
  ASSERT_TRUE(idle.connect());
  EXPECT_TRUE(ended(idle.recv(10s)));
  // An oversized length prefix, written by hand over TLS (the client
  // transport would refuse to send it).
  k.registration_timeout = 10s;
  // The limit is raised again so that the hand-made TLS client below is ended by its length, not
  // by the registration timer.
  server.set_knobs(k);
  {
    boost::asio::io_context io;
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    // Certificate checks are off, because only the server's reaction to the header matters here.
    ctx.set_verify_mode(boost::asio::ssl::verify_none);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(io, ctx);
    tls.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.tls_tcp_port()});
    tls.handshake(boost::asio::ssl::stream_base::client);
    // Only a length prefix is sent, with no payload; the server ends the connection on the length
    // alone.
    const uint8_t header[] = {0x00, 0x80, 0x00, 0x01};
    boost::asio::write(tls, boost::asio::buffer(header));
    uint8_t sink[16];
    boost::system::error_code ec;
    // read_some returns an error once the server has closed the stream.
    tls.read_some(boost::asio::buffer(sink), ec);
    EXPECT_TRUE(ec);  // the server ended the connection
  }

  EXPECT_EQ(server.rejected_sessions(), 3u);
  EXPECT_EQ(logs.matching("closing session").size(), 3u);
  EXPECT_EQ(logs.matching("no registration within 200 ms").size(), 1u);
  EXPECT_EQ(logs.matching("over the 8 MiB limit").size(), 1u);

  // The others are still served.
  auto turn = overlay(MsgType::Turn, 0xFF, 0, good->ip(), peer->ip(), std::vector<uint8_t>{7});
  ASSERT_TRUE(good->send(turn));
  auto got = peer->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, turn);
}

// 200 nodes register at once; 100 of them send 100 packets each to a
// partner; every packet arrives intact and in order. A sanitizer build
// takes a quarter of the nodes: there 200 TLS handshakes at once, on a
// busy machine, outlast the clients' own time limits.
TEST_F(TestServerTest, LoadManyNodesAndTenThousandPackets) {
  // kSanitized is a compile-time constant, so the node count is fixed per build.
  constexpr int kNodes = support::kSanitized ? 50 : 200;
  constexpr int kPerSender = 100;
  // A separate runner drives the load clients, apart from the fixture's own runner.
  test_support::IoRunner load(4);
  std::vector<std::unique_ptr<RawClient>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    // Odd indices use WebSocket and even ones TLS.
    nodes.push_back(
        std::make_unique<RawClient>(load, server, i % 2 ? LinkKind::Wss : LinkKind::TlsTcp));
  }
  std::vector<std::future<std::string>> regs;
  for (int i = 0; i < kNodes; ++i) {
    auto* n = nodes[size_t(i)].get();
    // All connect-and-register coroutines run at once. Each future carries "ok" or the error text,
    // so a failure names its cause.
    regs.push_back(boost::asio::co_spawn(
        load.io(),
        [n, i]() -> boost::asio::awaitable<std::string> {
          if (auto c = co_await n->async_connect(); !c) co_return c.error().full();
          auto r = co_await n->async_register(RawClient::inputs("load", fmt::format("d{}", i)));
          if (!r) co_return r.error().full();
          co_return r->get<ResponseKind::Reg>() ? "ok" : "not Reg";
        },
        boost::asio::use_future));
  }
  for (auto& r : regs) EXPECT_EQ(r.get(), "ok");
  ASSERT_TRUE(server.wait_online(size_t(kNodes)));

  std::vector<std::future<std::string>> jobs;
  // Node i sends to node i + kNodes / 2. With 200 nodes that is 0 to 100 through 99 to 199, both
  // ends on the same link kind; with 50 nodes the offset 25 is odd, so each pair mixes TLS and
  // WebSocket.
  for (int i = 0; i < kNodes / 2; ++i) {
    auto* from = nodes[size_t(i)].get();
    auto* to = nodes[size_t(i + kNodes / 2)].get();
    jobs.push_back(boost::asio::co_spawn(
        load.io(),
        [from, to]() -> boost::asio::awaitable<std::string> {
          for (int k = 0; k < kPerSender; ++k) {
            // Packet k has a 64 + k byte body filled with k. For example, packet 3 arrives as an
            // 83-byte frame whose first payload byte is 3, so both size and content show order.
            std::vector<uint8_t> body(64 + k, uint8_t(k));
            auto p = overlay(MsgType::Turn, 0xFF, 0, from->ip(), to->ip(), body);
            if (auto s = co_await from->async_send(std::move(p)); !s) co_return s.error().full();
          }
          co_return "ok";
        },
        boost::asio::use_future));
    jobs.push_back(boost::asio::co_spawn(
        load.io(),
        [from, to]() -> boost::asio::awaitable<std::string> {
          int k = 0;
          while (k < kPerSender) {
            auto f = co_await to->async_recv(30s);
            if (!f) co_return f.error().full();
            // Frames of other types, such as table updates from the registrations, are skipped
            // without advancing k.
            if (((*f)[0] & 0x7F) != uint8_t(MsgType::Turn)) continue;
            if (Ipv4::from_bytes(&(*f)[8]) != from->ip() || f->size() != size_t(16 + 64 + k) ||
                (*f)[16] != uint8_t(k)) {
              co_return fmt::format("packet {} out of order or changed", k);
            }
            ++k;
          }
          co_return "ok";
        },
        boost::asio::use_future));
  }
  for (auto& j : jobs) EXPECT_EQ(j.get(), "ok");
  // Recorded frames of type 1 must match the number of packets sent: 100 × 100 = 10000, or 25 ×
  // 100 = 2500 in a sanitizer build.
  EXPECT_EQ(server.count_frames([](const RecordedFrame& f) { return f.type == 1; }),
            size_t(kNodes / 2 * kPerSender));
  for (auto& n : nodes) n->close();
}

TEST_F(TestServerTest, OneNodeOverBothListenersIsOneClientWithTwoLinks) {
  auto peer = node("peer");
  auto tls = node("multi", LinkKind::TlsTcp);
  auto wss = node("multi", LinkKind::Wss);
  EXPECT_EQ(tls->ip(), wss->ip());
  // The same device over both listeners gets one address and counts as one online client, next to
  // peer.
  EXPECT_EQ(server.online_count(), 2u);

  // Traffic for the node arrives once, on its newest link.
  auto turn = overlay(MsgType::Turn, 0xFF, 0, peer->ip(), tls->ip(), std::vector<uint8_t>{3});
  ASSERT_TRUE(peer->send(turn));
  // The relay uses the newest link, here the WebSocket one.
  auto got = wss->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, turn);

  // One link ends: the node stays online and reachable on the other.
  EXPECT_EQ(server.links(tls->ip()), 2u);
  wss->close();
  // Polls every 5 ms for up to 5 s until the server has counted the closed link away.
  for (int i = 0; i < 1000 && server.links(tls->ip()) != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.links(tls->ip()), 1u);
  EXPECT_EQ(server.online_count(), 2u);
  // A forced full table shows the node still online after losing one link, and traffic now reaches
  // it over TLS.
  ASSERT_TRUE(server.push_client_table(peer->ip()));
  auto t = table_of(*peer->recv_type(MsgType::PushClientIps));
  ASSERT_TRUE(entry(t, tls->ip()));
  EXPECT_TRUE(entry(t, tls->ip())->online);
  ASSERT_TRUE(peer->send(turn));
  got = tls->recv_type(MsgType::Turn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, turn);
}

TEST_F(TestServerTest, SecondCertificateDoesNotMatchTheServedOne) {
  EXPECT_NE(server.other_cert().fingerprint, server.cert().fingerprint);
  EXPECT_EQ(server.cert_mode_text(), "finger:" + base::to_hex(server.cert().fingerprint));
  for (auto kind : {LinkKind::TlsTcp, LinkKind::Wss}) {
    // A client pinned to the second certificate must fail its handshake on both listeners. The
    // default client pins the served certificate and connects.
    RawClient pinned_wrong(runner, server, kind, &server.other_cert());
    EXPECT_FALSE(pinned_wrong.connect());
    RawClient pinned_right(runner, server, kind);
    EXPECT_TRUE(pinned_right.connect());
  }
}

}  // namespace
}  // namespace qel_test
