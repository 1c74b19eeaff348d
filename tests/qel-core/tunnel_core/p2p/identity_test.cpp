/*
 * Exercises the peer handshake from proof to published routes. handshake_proof derives a short
 * proof from the network code, a request id and the peer's virtual address. encode_handshake puts
 * that proof into a PeerHandshake message where the code would otherwise go. validate_handshake
 * rebuilds the proof from the local code, the packet source and the message's request id, and it
 * either returns a PeerIdentity or refuses with one shared text. PeerIdentityTable keeps the
 * validated records, and publish_peer_subnet_routes turns their advertised subnets into routes,
 * but only while auto_sync_subnet is set.
 */
#include "qel_core/tunnel_core/p2p/identity.h"

#include <gtest/gtest.h>

#include "client.pb.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::tunnel_core::p2p {
namespace {

const base::Ipv4 kOwn(10, 0, 0, 1);
const base::Ipv4 kPeer(10, 0, 0, 2);
const base::Ipv4Net kNet(base::Ipv4(10, 0, 0, 1), 24);

core::LocalIdentity peer_identity() {
  return core::LocalIdentity{"peer-b", "2.0.11", "Net-Code", {{base::Ipv4(192, 168, 10, 7), 24}}};
}

TEST(PeerIdentityProof, IsKeyedAndBound) {
  const std::string p = handshake_proof("Net-Code", 42, kPeer);
  // The proof is expected to be 32 lowercase hex characters, even for an empty code. Changing the
  // code's case, the request id or the address must each change it.
  EXPECT_EQ(p.size(), 32u);
  EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p, handshake_proof("Net-Code", 42, kPeer));
  EXPECT_NE(p, handshake_proof("net-code", 42, kPeer));
  EXPECT_NE(p, handshake_proof("Net-Code", 43, kPeer));
  EXPECT_NE(p, handshake_proof("Net-Code", 42, kOwn));
  EXPECT_EQ(handshake_proof("", 1, kPeer).size(), 32u);
  // Two calls must give different ids, so request ids are expected to vary from call to call.
  EXPECT_NE(random_request_id(), random_request_id());
}

TEST(PeerIdentityHandshake, EncodesProofNotCode) {
  auto bytes = encode_handshake(peer_identity(), kPeer, 7);
  auto msg = protocol::decode_message<qel::client::PeerHandshake>(bytes);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->request_id(), 7u);
  EXPECT_EQ(msg->identity().network_code(), handshake_proof("Net-Code", 7, kPeer));
  // The raw encoded bytes are searched for the code text, so the code must not appear anywhere in
  // the encoding, only its proof.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find("Net-Code"),
            std::string::npos);
  // The subnet goes out canonical.
  ASSERT_EQ(msg->identity().advertised_subnets_size(), 1);
  EXPECT_EQ(base::Ipv4(msg->identity().advertised_subnets(0).network()),
            base::Ipv4(192, 168, 10, 0));
}

TEST(PeerIdentityHandshake, Validation) {
  auto good = encode_handshake(peer_identity(), kPeer, 99);
  // With the final flag false, the eight-byte time form would be refused, as the time-form test
  // shows. A full handshake validates either way.
  auto r = validate_handshake(good, kPeer, kNet, "Net-Code", false);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->node_ip, kPeer);
  EXPECT_EQ((*r)->request_id, 99u);
  EXPECT_EQ((*r)->identity.name, "peer-b");
  // The returned identity carries no network code: the proof is checked but not kept.
  EXPECT_TRUE((*r)->identity.network_code.empty());
  EXPECT_EQ((*r)->identity.advertised_subnets,
            (std::vector{base::Ipv4Net(base::Ipv4(192, 168, 10, 0), 24)}));

  const std::string mismatch = "peer identity does not match packet source or local network";
  struct Row {
    const char* what;
    std::vector<uint8_t> payload;
    base::Ipv4 source;
    std::string code;
  };
  core::LocalIdentity other_code = peer_identity();
  // Only the case differs, and the expected refusal shows that codes are compared
  // case-sensitively.
  other_code.network_code = "net-code";
  // A proof made for another request id, replayed under this one.
  auto replay = encode_handshake(peer_identity(), kPeer, 98);
  qel::client::PeerHandshake replayed;
  ASSERT_TRUE(replayed.ParseFromArray(replay.data(), int(replay.size())));
  // The proof was made for request 98, but the id is rewritten to 99, so the proof no longer
  // matches the id it travels with.
  replayed.set_request_id(99);
  auto replay_bytes = protocol::encode_message(replayed);
  // The code itself in clear, as an older peer would send it.
  qel::client::PeerHandshake clear;
  clear.mutable_identity()->set_ip(kPeer.value());
  clear.mutable_identity()->set_network_code("Net-Code");
  clear.set_request_id(99);
  // Every row passes the key flag as true, so no refusal can come from the time-form rule. All
  // rows must end with the same text, which does not reveal which check failed.
  const Row rows[] = {
      {"code differs in case", encode_handshake(other_code, kPeer, 99), kPeer, "Net-Code"},
      {"other source", good, base::Ipv4(10, 0, 0, 3), "Net-Code"},
      {"replayed proof", replay_bytes, kPeer, "Net-Code"},
      {"code in clear", protocol::encode_message(clear), kPeer, "Net-Code"},
      {"outside own network", encode_handshake(peer_identity(), base::Ipv4(10, 0, 1, 2), 99),
       base::Ipv4(10, 0, 1, 2), "Net-Code"},
  };
  for (const Row& row : rows) {
    auto v = validate_handshake(row.payload, row.source, kNet, row.code, true);
    ASSERT_FALSE(v) << row.what;
    EXPECT_EQ(v.error().text(), mismatch) << row.what;
  }

  // The shared checks keep their order and texts ahead of the proof.
  core::LocalIdentity long_name = peer_identity();
  // 129 characters is one over the 128 that the next check accepts. The size check must run before
  // the proof check, because the code "x" would also fail the proof.
  long_name.name.assign(129, 'n');
  auto v = validate_handshake(encode_handshake(long_name, kPeer, 1), kPeer, kNet, "x", true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "node identity field exceeds the configured size limit");
  long_name.name.assign(128, 'n');
  EXPECT_TRUE(
      validate_handshake(encode_handshake(long_name, kPeer, 1), kPeer, kNet, "Net-Code", false));
  // The limited broadcast address fails the ip check, and that text, naming the address, comes
  // ahead of any proof comparison.
  v = validate_handshake(encode_handshake(peer_identity(), base::Ipv4(0xFFFFFFFF), 1),
                         base::Ipv4(0xFFFFFFFF), kNet, "Net-Code", true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "invalid node identity ip: 255.255.255.255");
}

TEST(PeerIdentityHandshake, TimeFormNeedsTheNetworkKey) {
  const std::vector<uint8_t> eight(8, 0xAB);
  // Eight bytes make the time form. With the key flag set, the result is a success holding no
  // identity; without it, the result is an error.
  auto with_key = validate_handshake(eight, kPeer, kNet, "Net-Code", true);
  ASSERT_TRUE(with_key);
  EXPECT_FALSE(*with_key);
  auto without = validate_handshake(eight, kPeer, kNet, "Net-Code", false);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), "direct connect without identity proof refused");
}

// Builds a PeerIdentity shaped like one validate_handshake returns, without any encoding;
// request_id keeps its default value.
protocol::PeerIdentity validated(base::Ipv4 ip, std::string name,
                                 std::vector<base::Ipv4Net> subnets) {
  protocol::PeerIdentity p;
  p.identity.name = std::move(name);
  p.identity.version = "2.0.11";
  p.identity.advertised_subnets = std::move(subnets);
  p.node_ip = ip;
  return p;
}

TEST(PeerIdentityTable, UpsertRemoveAndSubnetRoutes) {
  PeerIdentityTable t;
  const base::Ipv4Net lan(base::Ipv4(192, 168, 10, 0), 24);
  EXPECT_TRUE(t.upsert(validated(kPeer, "b", {lan})));
  auto same = validated(kPeer, "b", {lan});
  same.request_id = 5;  // an answer's id is not part of the record
  // A record equal to the stored one apart from request_id makes upsert return false (no change).
  // A new name returns true and replaces the record.
  EXPECT_FALSE(t.upsert(same));
  EXPECT_TRUE(t.upsert(validated(kPeer, "b2", {lan})));
  EXPECT_EQ(t.get(kPeer)->identity.name, "b2");

  auto settings_of = [](bool sync) {
    core::RuntimeSettings s;
    s.auto_sync_subnet = sync;
    return s;
  };
  {
    core::RuntimeSettingsHandle settings(settings_of(true));
    core::RouteState routes;
    publish_peer_subnet_routes(settings, t, routes);
    // The peer's advertised subnet is published as one InputRoute through the peer's virtual
    // address.
    EXPECT_EQ(routes.combined(), (core::Routes{context::InputRoute{kPeer, lan}}));
    t.remove(kPeer);
    // Removing twice is harmless. Publishing again afterwards must withdraw the route published
    // before it.
    t.remove(kPeer);
    publish_peer_subnet_routes(settings, t, routes);
    EXPECT_TRUE(routes.combined().empty());
  }
  {
    core::RuntimeSettingsHandle settings(settings_of(false));
    core::RouteState routes;
    t.upsert(validated(kPeer, "b", {lan}));
    publish_peer_subnet_routes(settings, t, routes);
    // With auto_sync_subnet off, nothing is published even though the table holds a peer.
    EXPECT_TRUE(routes.combined().empty());
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
