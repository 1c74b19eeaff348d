/*
 * Checks NodeAnnouncement::build and decode_checked. build encodes an identity (name, version,
 * advertised subnets) and up to three direct peers chosen at random. decode_checked parses those
 * bytes, takes node_ip from the given source address and enforces limits on peers, field sizes,
 * subnet count and subnet form. The golden test pins the encoding, and the round trip shows the
 * identity comes back equal. The table test pins each error text and the order in which the checks
 * run.
 */
#include "qel_core/protocol/node_announcement.h"

#include <set>

#include <gtest/gtest.h>

#include "client.pb.h"
#include "qel-core/protocol/test_bytes.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {
namespace {

namespace cli = qel::client;
using qel_test::hex_bytes;
using qel_test::hex_of;

// Source address passed to decode_checked; node_ip is taken from here, not from the message.
const base::Ipv4 kSource(10, 26, 0, 7);

TEST(NodeAnnouncement, GoldenWithoutPeers) {
  NodeIdentityRecord id{"a", "v", "ignored", {base::Ipv4Net(base::Ipv4(10, 1, 2, 3), 24)}};
  // Identity fields 2-4 only (no address, no network code), no field 2.
  EXPECT_EQ(hex_of(NodeAnnouncement::build(id, {})),
            "0a0f"
            "120161"
            "1a0176"
            "22070d0002010a1018");
}

// From five peers, every build must pick exactly three distinct ones out of the given list.
TEST(NodeAnnouncement, AtMostThreeRandomDirectPeers) {
  NodeIdentityRecord id{"a", "v", "", {}};
  std::vector<base::Ipv4> peers;
  for (uint8_t i = 1; i <= 5; ++i) peers.push_back(base::Ipv4(10, 26, 0, i));
  // Collects each ordered selection to show that the choice varies between builds.
  std::set<std::vector<base::Ipv4>> seen;
  for (int round = 0; round < 200; ++round) {
    auto decoded = NodeAnnouncement::decode_checked(NodeAnnouncement::build(id, peers), kSource);
    ASSERT_TRUE(decoded) << decoded.error().full();
    ASSERT_EQ(decoded->direct_peer_ips.size(), 3u);
    std::set<base::Ipv4> distinct(decoded->direct_peer_ips.begin(), decoded->direct_peer_ips.end());
    EXPECT_EQ(distinct.size(), 3u);
    for (auto ip : distinct) EXPECT_NE(std::find(peers.begin(), peers.end(), ip), peers.end());
    seen.insert(decoded->direct_peer_ips);
  }
  // 60 ordered choices exist; 200 uniform draws meet far more than one.
  EXPECT_GT(seen.size(), 10u);
}

TEST(NodeAnnouncement, DecodesWhatWasBuilt) {
  NodeIdentityRecord id{"node-b", "2.0.11", "", {base::Ipv4Net(base::Ipv4(192, 168, 9, 0), 24)}};
  auto decoded = NodeAnnouncement::decode_checked(
      NodeAnnouncement::build(id, {base::Ipv4(10, 26, 0, 3)}), kSource);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->identity, id);
  EXPECT_EQ(decoded->node_ip, kSource);
  EXPECT_EQ(decoded->direct_peer_ips, std::vector<base::Ipv4>{base::Ipv4(10, 26, 0, 3)});
}

TEST(NodeAnnouncement, IdentityFieldOneIsIgnored) {
  // identity { 1: fixed32 1.2.3.4, 2: "a" }
  auto with_field1 = NodeAnnouncement::decode_checked(hex_bytes("0a08 0d04030201 120161"), kSource);
  auto without = NodeAnnouncement::decode_checked(hex_bytes("0a03 120161"), kSource);
  ASSERT_TRUE(with_field1) << with_field1.error().full();
  ASSERT_TRUE(without);
  EXPECT_EQ(*with_field1, *without);
  EXPECT_EQ(with_field1->node_ip, kSource);
}

// Each case starts from a message with name 'n' and applies one tweak; an empty error means the
// decode must succeed.
TEST(NodeAnnouncement, DecodeChecks) {
  struct Case {
    const char* name;
    void (*tweak)(cli::NodeAnnouncement&);
    base::Ipv4 source;
    std::string error;
  };
  const Case cases[] = {
      {"3 direct peers pass",
       [](cli::NodeAnnouncement& m) {
         for (uint32_t i = 1; i <= 3; ++i) m.add_direct_peer_ips(i);
       },
       kSource, ""},
      {"4 direct peers and no identity: peers are checked first",
       [](cli::NodeAnnouncement& m) {
         // Clearing the identity as well shows that the peer count is checked before the identity
         // is required.
         m.clear_identity();
         for (uint32_t i = 1; i <= 4; ++i) m.add_direct_peer_ips(i);
       },
       kSource, "node announcement contains too many direct peers"},
      {"no identity", [](cli::NodeAnnouncement& m) { m.clear_identity(); }, kSource,
       "missing node identity"},
      {"source 0.0.0.0", [](cli::NodeAnnouncement&) {}, base::Ipv4(),
       "invalid node identity ip: 0.0.0.0"},
      {"source broadcast", [](cli::NodeAnnouncement&) {}, base::Ipv4(0xFFFFFFFF),
       "invalid node identity ip: 255.255.255.255"},
      {"name 128 passes",
       [](cli::NodeAnnouncement& m) { m.mutable_identity()->set_name(std::string(128, 'x')); },
       kSource, ""},
      {"name 129",
       [](cli::NodeAnnouncement& m) { m.mutable_identity()->set_name(std::string(129, 'x')); },
       kSource, "node identity field exceeds the configured size limit"},
      {"version 33",
       [](cli::NodeAnnouncement& m) { m.mutable_identity()->set_version(std::string(33, 'x')); },
       kSource, "node identity field exceeds the configured size limit"},
      {"256 canonical subnets pass",
       [](cli::NodeAnnouncement& m) {
         for (uint32_t i = 0; i < 256; ++i) {
           auto* s = m.mutable_identity()->add_advertised_subnets();
           // The 256 networks 10.i.0.0/16 are distinct and have no host bits set, so only the
           // count is under test.
           s->set_network(base::Ipv4(10, uint8_t(i), 0, 0).value());
           s->set_prefix_len(16);
         }
       },
       kSource, ""},
      {"257 subnets",
       [](cli::NodeAnnouncement& m) {
         // 257 default subnets leave the count as the only limit that can fail.
         for (int i = 0; i < 257; ++i) m.mutable_identity()->add_advertised_subnets();
       },
       kSource, "node identity advertises too many subnets"},
      {"non-canonical subnet",
       [](cli::NodeAnnouncement& m) {
         auto* s = m.mutable_identity()->add_advertised_subnets();
         s->set_network(base::Ipv4(192, 168, 1, 1).value());
         s->set_prefix_len(16);
       },
       kSource, "non-canonical advertised subnet: 192.168.1.1/16"},
      {"prefix 33",
       [](cli::NodeAnnouncement& m) {
         m.mutable_identity()->add_advertised_subnets()->set_prefix_len(33);
       },
       kSource, "invalid IP prefix length"},
      {"prefix beyond 8 bits",
       [](cli::NodeAnnouncement& m) {
         // 1000 does not fit in 8 bits, so the range error is raised before any prefix-length
         // check.
         m.mutable_identity()->add_advertised_subnets()->set_prefix_len(1000);
       },
       kSource, std::string(kIntegerRangeError)},
  };
  for (const auto& c : cases) {
    cli::NodeAnnouncement m;
    m.mutable_identity()->set_name("n");
    c.tweak(m);
    auto r = NodeAnnouncement::decode_checked(encode_message(m), c.source);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
}

TEST(NodeAnnouncement, GarbageFailsWithDecodeText) {
  // Each input is malformed at the protobuf level, so each error text must begin with the decode
  // prefix.
  for (const char* hex : {"0a", "0a05", "ff", "12023132", "0a02 1201"}) {
    auto r = NodeAnnouncement::decode_checked(hex_bytes(hex), kSource);
    ASSERT_FALSE(r) << hex;
    // rfind from position 0 can match only at the start, which makes it a starts-with check.
    EXPECT_EQ(r.error().full().rfind("failed to decode Protobuf message: ", 0), 0u)
        << hex << ": " << r.error().full();
  }
}

}  // namespace
}  // namespace qel_core::protocol
