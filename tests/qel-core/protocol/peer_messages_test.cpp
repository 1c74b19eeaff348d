/*
 * Tests the peer message codecs: PunchInfo, which carries NAT details plus a set of punch modes,
 * and PeerHandshake, which carries a node identity and a request id. PeerHandshake::validate
 * checks that identity against the packet source, the local network and the expected network code.
 * Golden tests fix the exact bytes. Round-trip tests encode and then decode. Check tables build
 * raw messages with the generated qel::client types and encode_message, so the decoders see values
 * the typed encoders would never produce. Each table row has a name that is streamed into its
 * assertions, so a failing row can be told apart.
 */
#include "qel_core/protocol/peer_messages.h"

#include <gtest/gtest.h>

#include "qel-core/protocol/test_bytes.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {
namespace {

namespace cli = qel::client;
using qel_test::hex_bytes;
using qel_test::hex_of;

// Fills every NatInfo field, including the two below that PunchInfo does not carry, so the
// round-trip test can show that exactly those two are lost.
protocol::NatInfo sample_nat() {
  protocol::NatInfo n;
  n.nat_type = protocol::NatType::Symmetric;
  n.public_ips = {base::Ipv4(1, 2, 3, 4)};
  n.public_udp_ports = {5000, 5001};
  n.public_port_range = 20;
  n.local_ipv4 = base::Ipv4(192, 168, 1, 9);
  n.local_ipv4s = {base::Ipv4(192, 168, 1, 9)};
  n.ipv6 = boost::asio::ip::make_address_v6("2001:db8::1");
  n.local_udp_ports = {40000};
  n.local_tcp_port = 40001;
  n.public_tcp_port = 40002;
  // Not carried on the wire:
  n.stun_mapped_ports = {7};
  n.mapping_udp_addr = {base::SocketAddr(boost::asio::ip::make_address("1.2.3.4"), 9)};
  return n;
}

TEST(PunchInfo, Golden) {
  protocol::NatInfo n;
  n.public_ips = {base::Ipv4(1, 2, 3, 4)};
  n.public_udp_ports = {5000};
  n.local_tcp_port = 80;
  // Cone is not written; addresses last octet first; ports packed varints.
  EXPECT_EQ(hex_of(PunchInfo::encode(n, 0x05)),
            "0a0c"
            "120404030201"
            "1a028827"
            "4050"
            "1005");
  // Cone is left out of the encoding but Symmetric is written, so the start of nat_info changes.
  // Comparing only the first four bytes (eight hex digits) checks that change without restating
  // the whole message.
  n.nat_type = protocol::NatType::Symmetric;
  EXPECT_EQ(hex_of(PunchInfo::encode(n, 0)).substr(0, 8), "0a0e0801");
}

TEST(PunchInfo, RoundTripKeepsWireFieldsOnly) {
  protocol::NatInfo n = sample_nat();
  // 0x0A is a non-default mode set, so a decoder that fell back to the all-modes default would
  // fail here.
  auto r = PunchInfo::decode(PunchInfo::encode(n, 0x0A));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->punch_modes, 0x0A);
  // The expected value is the sample with only the non-wire fields emptied, so every other field
  // has to survive the trip unchanged.
  protocol::NatInfo expected = n;
  expected.stun_mapped_ports.clear();
  expected.mapping_udp_addr.clear();
  EXPECT_EQ(r->nat_info, expected);
}

TEST(PunchInfo, DecodeChecks) {
  // The helper always creates nat_info before applying the tweak, so a row fails because of its
  // bad value and not because nat_info is missing.
  auto with = [](auto fill) {
    cli::PunchInfo m;
    m.mutable_nat_info();
    fill(m);
    return encode_message(m);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Ports must fit in 16 bits, so 70000, 65536, 70001 and 99999 are all rejected, and the error
  // names the value. The port range is checked as a port too: 1 << 20 gives 1048576. Nested
  // failures add the field path, for example PunchInfo.nat_info then NatInfo.public_ips.
  const Case cases[] = {
      {"no nat_info", hex_bytes("1005"), "Punched info decode failed."},
      {"empty message", {}, "Punched info decode failed."},
      {"public udp port 70000",
       with([](cli::PunchInfo& m) { m.mutable_nat_info()->add_public_udp_ports(70000); }),
       "invalid port number: 70000"},
      {"local udp port 65536",
       with([](cli::PunchInfo& m) { m.mutable_nat_info()->add_local_udp_ports(65536); }),
       "invalid port number: 65536"},
      {"port range",
       with([](cli::PunchInfo& m) { m.mutable_nat_info()->set_public_port_range(1u << 20); }),
       "invalid port number: 1048576"},
      {"local tcp port",
       with([](cli::PunchInfo& m) { m.mutable_nat_info()->set_local_tcp_port(70001); }),
       "invalid port number: 70001"},
      {"public tcp port",
       with([](cli::PunchInfo& m) { m.mutable_nat_info()->set_public_tcp_port(99999); }),
       "invalid port number: 99999"},
      {"truncated", hex_bytes("0a05 1203"),
       "failed to decode Protobuf message: PunchInfo.nat_info: buffer underflow"},
      {"addresses sent as varints", hex_bytes("0a02 1001"),
       "failed to decode Protobuf message: PunchInfo.nat_info: NatInfo.public_ips: invalid wire "
       "type: Varint "
       "(expected ThirtyTwoBit)"},
  };
  // Every row must fail, and with exactly the stated full error text, context prefixes included.
  for (const auto& c : cases) {
    auto r = PunchInfo::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full(), c.error) << c.name;
  }
}

TEST(PunchInfo, Conversions) {
  struct Case {
    const char* name;
    // Captureless lambdas in the table convert to these plain function pointers.
    void (*fill)(cli::PunchInfo&);
    void (*check)(const PunchInfoDecoded&);
  };
  // An unset punch_model of 0 decodes to 0x0F, meaning all four modes. A non-zero value is kept as
  // given, so 5 stays 0x05. An ipv6 field of 4 bytes is treated as absent. An unknown enum value,
  // such as 5, falls back to Cone.
  const Case cases[] = {
      {"punch_model 0 allows all four", [](cli::PunchInfo&) {},
       [](const PunchInfoDecoded& d) { EXPECT_EQ(d.punch_modes, 0x0F); }},
      {"punch_model 5 is IPv4Tcp and IPv6Tcp", [](cli::PunchInfo& m) { m.set_punch_model(5); },
       [](const PunchInfoDecoded& d) { EXPECT_EQ(d.punch_modes, 0x05); }},
      {"4-byte ipv6 counts as absent",
       [](cli::PunchInfo& m) { m.mutable_nat_info()->set_ipv6(std::string(4, '\1')); },
       [](const PunchInfoDecoded& d) { EXPECT_FALSE(d.nat_info.ipv6); }},
      {"unknown nat type is cone",
       [](cli::PunchInfo& m) { m.mutable_nat_info()->set_nat_type(cli::NatType(5)); },
       [](const PunchInfoDecoded& d) { EXPECT_EQ(d.nat_info.nat_type, protocol::NatType::Cone); }},
      {"no local address gives 0.0.0.0", [](cli::PunchInfo&) {},
       [](const PunchInfoDecoded& d) { EXPECT_EQ(d.nat_info.local_ipv4, base::Ipv4()); }},
      {"first local address becomes the single one",
       [](cli::PunchInfo& m) {
         m.mutable_nat_info()->add_local_ipv4s(base::Ipv4(10, 0, 0, 1).value());
         m.mutable_nat_info()->add_local_ipv4s(base::Ipv4(10, 0, 0, 2).value());
       },
       [](const PunchInfoDecoded& d) {
         EXPECT_EQ(d.nat_info.local_ipv4, base::Ipv4(10, 0, 0, 1));
       }},
  };
  // nat_info is always present, so each row decodes successfully and only its check can fail.
  // SCOPED_TRACE tags those check failures with the row name.
  for (const auto& c : cases) {
    cli::PunchInfo m;
    m.mutable_nat_info();
    c.fill(m);
    auto r = PunchInfo::decode(encode_message(m));
    ASSERT_TRUE(r) << c.name << ": " << r.error().full();
    SCOPED_TRACE(c.name);
    c.check(*r);
  }
}

// All fields are within the limits that DecodeChecks tests, the one /24 subnet has no host bits
// set, and the network code net1 matches the code passed to validate.
NodeIdentityRecord identity() {
  return {"node-a", "2.0.11", "net1", {base::Ipv4Net(base::Ipv4(192, 168, 5, 0), 24)}};
}

const base::Ipv4 kSource(10, 26, 0, 7);
const base::Ipv4Net kOwn(base::Ipv4(10, 26, 0, 5), 24);

TEST(PeerHandshake, Golden) {
  NodeIdentityRecord id{"a", "v", "n", {base::Ipv4Net(base::Ipv4(10, 1, 2, 3), 24)}};
  // The identity ip is taken from the address argument, not from the record. Request id 1 is
  // written as a fixed 64-bit value.
  EXPECT_EQ(hex_of(PeerHandshake::encode(&id, base::Ipv4(10, 26, 0, 7), 1)),
            "0a17"
            "0d07001a0a"
            "120161"
            "1a0176"
            "22016e"
            "2a070d0002010a1018"
            "110100000000000000");
  // No identity record and no request id: nothing at all.
  EXPECT_EQ(hex_of(PeerHandshake::encode(nullptr, base::Ipv4(), 0)), "");
}

TEST(PeerHandshake, ValidIdentity) {
  auto id = identity();
  // This request id uses all eight bytes, so a truncated or byte-swapped fixed64 would show up.
  auto r = PeerHandshake::validate(PeerHandshake::encode(&id, kSource, 0x1122334455667788), kSource,
                                   kOwn, "net1");
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->identity, id);
  EXPECT_EQ((*r)->node_ip, kSource);
  EXPECT_EQ((*r)->request_id, 0x1122334455667788u);
}

TEST(PeerHandshake, EightBytesAreTheOlderForm) {
  // Even bytes that would decode (field 2 fixed64 needs 9) are never read.
  auto r = PeerHandshake::validate(hex_bytes("0a06120461626364"), kSource, kOwn, "net1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// Each row starts from a valid handshake (ip equal to kSource, a name, net1, request id 5) and
// changes one thing. An empty error means the row must validate to an identity.
TEST(PeerHandshake, DecodeChecks) {
  struct Case {
    const char* name;
    void (*tweak)(cli::PeerHandshake&);
    std::string error;
  };
  const Case cases[] = {
      {"missing identity", [](cli::PeerHandshake& m) { m.clear_identity(); },
       "missing node identity"},
      {"ip 0", [](cli::PeerHandshake& m) { m.mutable_identity()->set_ip(0); },
       "invalid node identity ip: 0.0.0.0"},
      {"ip broadcast", [](cli::PeerHandshake& m) { m.mutable_identity()->set_ip(0xFFFFFFFF); },
       "invalid node identity ip: 255.255.255.255"},
      {"name 128 passes",
       [](cli::PeerHandshake& m) { m.mutable_identity()->set_name(std::string(128, 'x')); }, ""},
      {"name 129",
       [](cli::PeerHandshake& m) { m.mutable_identity()->set_name(std::string(129, 'x')); },
       "node identity field exceeds the configured size limit"},
      {"version 32 passes",
       [](cli::PeerHandshake& m) { m.mutable_identity()->set_version(std::string(32, 'v')); }, ""},
      {"version 33",
       [](cli::PeerHandshake& m) { m.mutable_identity()->set_version(std::string(33, 'v')); },
       "node identity field exceeds the configured size limit"},
      {"network code 33",
       [](cli::PeerHandshake& m) { m.mutable_identity()->set_network_code(std::string(33, 'n')); },
       "node identity field exceeds the configured size limit"},
      {"256 subnets pass",
       [](cli::PeerHandshake& m) {
         // Prefix 0 with network 0 is canonical, so these 256 entries pass on the count alone.
         m.mutable_identity()->clear_advertised_subnets();
         for (int i = 0; i < 256; ++i)
           m.mutable_identity()->add_advertised_subnets()->set_prefix_len(0);
       },
       ""},
      {"257 subnets",
       [](cli::PeerHandshake& m) {
         m.mutable_identity()->clear_advertised_subnets();
         for (int i = 0; i < 257; ++i) m.mutable_identity()->add_advertised_subnets();
       },
       "node identity advertises too many subnets"},
      {"non-canonical subnet",
       [](cli::PeerHandshake& m) {
         auto* s = m.mutable_identity()->add_advertised_subnets();
         s->set_network(base::Ipv4(10, 1, 2, 3).value());
         s->set_prefix_len(24);
       },
       "non-canonical advertised subnet: 10.1.2.3/24"},
      {"prefix 40",
       [](cli::PeerHandshake& m) {
         auto* s = m.mutable_identity()->add_advertised_subnets();
         s->set_network(base::Ipv4(10, 1, 0, 0).value());
         s->set_prefix_len(40);
       },
       "invalid IP prefix length"},
      {"prefix 256",
       [](cli::PeerHandshake& m) {
         m.mutable_identity()->add_advertised_subnets()->set_prefix_len(256);
       },
       std::string(kIntegerRangeError)},
      {"identity ip differs from source",
       [](cli::PeerHandshake& m) {
         m.mutable_identity()->set_ip(base::Ipv4(10, 26, 0, 8).value());
       },
       "peer identity does not match packet source or local network"},
      {"other network code",
       [](cli::PeerHandshake& m) { m.mutable_identity()->set_network_code("net2"); },
       "peer identity does not match packet source or local network"},
      // Limits come before the identity match.
      {"too long and mismatched",
       [](cli::PeerHandshake& m) {
         // This row breaks two rules, and the size-limit error wins, which fixes the order of the
         // checks.
         m.mutable_identity()->set_network_code("net2");
         m.mutable_identity()->set_name(std::string(200, 'x'));
       },
       "node identity field exceeds the configured size limit"},
  };
  for (const auto& c : cases) {
    cli::PeerHandshake m;
    auto* id = m.mutable_identity();
    id->set_ip(kSource.value());
    id->set_name("n");
    id->set_network_code("net1");
    m.set_request_id(5);
    c.tweak(m);
    auto r = PeerHandshake::validate(encode_message(m), kSource, kOwn, "net1");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full();
      EXPECT_TRUE(r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
}

TEST(PeerHandshake, SourceOutsideOwnNetwork) {
  base::Ipv4 outside(10, 27, 0, 7);
  auto id = identity();
  auto r = PeerHandshake::validate(PeerHandshake::encode(&id, outside, 1), outside, kOwn, "net1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "peer identity does not match packet source or local network");
}

}  // namespace
}  // namespace qel_core::protocol
