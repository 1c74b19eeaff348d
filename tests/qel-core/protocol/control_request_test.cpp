/*
 * Checks the client's control requests byte for byte. Registration messages are built from
 * RegistrationInputs and a server index; the other requests are subscription ack, ping, fast
 * registration, client list, subnet sync, and the subscription register and config bodies. Goldens
 * compare the hex_of output of encode_control_request or encode_message with fixed strings, so any
 * change in field order, presence or encoding shows up as a string mismatch. Subscription tests
 * recompute client_proof from the key and from the nonce carried in the message. The last test
 * checks verify_server_proof against altered inputs.
 */
#include "qel_core/protocol/control_request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qel-core/protocol/test_bytes.h"
#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/subscription_proof.h"
#include "support/bytes.h"

namespace qel_core::protocol {
namespace {

using qel_test::hex_bytes;
using qel_test::hex_of;
using test_support::as_bytes;

// Smallest set of inputs the registration tests start from. Every test that uses it expects the
// head n1/d1/pc and a tail holding the 32-byte instance_token.
RegistrationInputs minimal_inputs() {
  RegistrationInputs in;
  in.network_code = "n1";
  in.device_id = "d1";
  in.device_name = "pc";
  // 32 bytes of 0x11 give the '7220' tail: 0x72 is field 14, length-delimited ((14 << 3) | 2 =
  // 114), and 0x20 is the length 32.
  in.instance_token.assign(32, 0x11);
  return in;
}

// Wraps the registration in the outer control request before hex encoding, so the output starts
// with the outer '0a' tag and length. The field-presence test leaves these out by calling
// encode_message directly.
std::string encode_reg(const RegistrationInputs& in, uint32_t index) {
  return hex_of(encode_control_request(
      make_registration(build_registration_request(in, index, qel::control::Normal))));
}

TEST(ControlRequest, FullRegistrationGolden) {
  RegistrationInputs in = minimal_inputs();
  in.virtual_ip = base::Ipv4(10, 26, 0, 2);
  in.key_sign = "ab";
  in.advertised_subnets = {base::Ipv4Net(base::Ipv4(10, 1, 2, 3), 24)};
  in.allow_ikev2 = true;
  // 64 hex '1' characters are the 32 bytes of 0x11 from minimal_inputs.
  std::string token(64, '1');
  // The outer length 0x4f is 79, the sum of the inner fields: 4+4+5+4+8+4+5+9+2+2, plus 34 for the
  // instance_token.
  EXPECT_EQ(encode_reg(in, 1),
            "0a4f"
            "0a026e31"            // network_code "n1"
            "12026431"            // device_id "d1"
            "1d02001a0a"          // virtual_ip 10.26.0.2, last octet first
            "22027063"            // device_name "pc"
            "2a06322e302e3131"    // version "2.0.11"
            "32026162"            // key_sign "ab"
            "4501000000"          // server_index 1: key 0x45 and four bytes
            "52070d0002010a1018"  // 10.1.2.3/24 sent as 10.1.2.0/24
            "5801"                // allow_ikev2
            "7220" +              // instance_token
                token);
}

// Each case starts from minimal_inputs, applies one tweak and compares the inner registration with
// a fixed head, the case's bytes and the instance_token tail. An empty expected_fields therefore
// means no optional field was written.
TEST(ControlRequest, RegistrationFieldPresence) {
  struct Case {
    const char* name;
    void (*tweak)(RegistrationInputs&);
    uint32_t index;
    std::string expected_fields;  // the bytes between version and instance_token
  };
  // Server index 0 writes nothing, while index 1 writes a fixed32 field. An empty key_sign is
  // still written as '3200', because presence decides and not content.
  const Case cases[] = {
      {"first server, no password, no address, no subnets", [](RegistrationInputs&) {}, 0, ""},
      {"second server writes index with key 0x45", [](RegistrationInputs&) {}, 1, "4501000000"},
      {"no fixed virtual ip sets field 7", [](RegistrationInputs& in) { in.no_virtual_ip = true; },
       0, "3801"},
      {"empty key_sign that is present is written",
       [](RegistrationInputs& in) { in.key_sign = std::string(); }, 0, "3200"},
      {"default route subnet is an empty Ipv4Subnet",
       [](RegistrationInputs& in) { in.advertised_subnets = {base::Ipv4Net(base::Ipv4(), 0)}; }, 0,
       "5200"},
      {"192.168.7.9/24 is sent as 192.168.7.0",
       [](RegistrationInputs& in) {
         in.advertised_subnets = {base::Ipv4Net(base::Ipv4(192, 168, 7, 9), 24)};
       },
       0, "52070d0007a8c01018"},
      {"wireguard", [](RegistrationInputs& in) { in.allow_wireguard = true; }, 0, "6001"},
  };
  // network_code, device_id, device_name and version, in the order FullRegistrationGolden shows
  // them when none of the optional fields is set.
  const std::string head =
      "0a026e31120264312202706"
      "32a06322e302e3131";
  const std::string tail = "7220" + std::string(64, '1');
  for (const auto& c : cases) {
    RegistrationInputs in = minimal_inputs();
    c.tweak(in);
    // encode_message rather than encode_control_request, so no outer tag and length appear in the
    // compared hex.
    auto reg = build_registration_request(in, c.index, qel::control::Normal);
    std::string body = head + c.expected_fields + tail;
    EXPECT_EQ(hex_of(encode_message(reg)), body) << c.name;
  }
}

// PreRegister is checked only by finding '4801' (field 9 as varint 1, since (9 << 3) | 0 = 0x48)
// anywhere in the hex, not by a full golden.
TEST(ControlRequest, PreRegisterModeIsField9) {
  auto reg = build_registration_request(minimal_inputs(), 0, qel::control::PreRegister);
  EXPECT_NE(hex_of(encode_message(reg)).find("4801"), std::string::npos);
  EXPECT_EQ(to_string(qel::control::PreRegister), "PreRegister");
  EXPECT_EQ(to_string(qel::control::Normal), "Normal");
}

// Two requests are built from identical inputs, so any difference between them comes from the
// nonce each build draws.
TEST(ControlRequest, SubscriptionCredentialCarriesFreshProof) {
  RegistrationInputs in = minimal_inputs();
  RegistrationSubscription sub;
  sub.key.fill(0x5A);
  sub.network_code = "managed-net";
  sub.device_id = "managed-dev";
  sub.task_instance_id.assign(32, 0x22);
  sub.applied_revision = 9;
  in.subscription = sub;
  auto a = build_registration_request(in, 0, qel::control::Normal);
  auto b = build_registration_request(in, 0, qel::control::Normal);
  ASSERT_TRUE(a.has_subscription());
  const auto& auth = a.subscription();
  EXPECT_EQ(auth.auth_text(), "managed-net");
  EXPECT_EQ(auth.auth_text2(), "managed-dev");
  EXPECT_EQ(auth.auth_bytes(), std::string(32, '\x22'));
  EXPECT_EQ(auth.revision(), 9u);
  ASSERT_EQ(auth.client_nonce().size(), 32u);
  // The proof is recomputed from the key and the nonce read back from the message; a match shows
  // the proof is bound to that exact nonce.
  EXPECT_TRUE(std::ranges::equal(client_proof(sub.key, as_bytes(auth.client_nonce())),
                                 as_bytes(auth.client_proof())));
  // Every registration draws its own nonce.
  EXPECT_NE(auth.client_nonce(), b.subscription().client_nonce());
  // The key itself never travels.
  std::string wire(reinterpret_cast<const char*>(encode_message(a).data()),
                   encode_message(a).size());
  // The key was filled with 0x5A, so a run of 32 such bytes must not appear anywhere in the
  // encoded registration.
  EXPECT_EQ(wire.find(std::string(32, '\x5A')), std::string::npos);
}

TEST(ControlRequest, SubscriptionRequestsGolden) {
  // Ack and ping are wrapped in outer fields 6 (0x32) and 7 (0x3a). Fast registration uses field 3
  // (0x1a), holding the fixed32 address low octet first.
  EXPECT_EQ(hex_of(encode_control_request(make_subscription_ack(7))), "320408071001");
  EXPECT_EQ(hex_of(encode_control_request(make_subscription_ping(1))), "3a020801");
  EXPECT_EQ(hex_of(encode_control_request(make_fast_reg_request(base::Ipv4(10, 0, 0, 2)))),
            "1a050d0200000a");
  EXPECT_EQ(hex_of(encode_client_list_request(1)), "08011200");
  // An empty hash yields zero bytes, while a two-byte hash gives field 1 with length 2.
  EXPECT_EQ(hex_of(encode_subnet_sync_request({})), "");
  std::vector<uint8_t> hash = {0xAA, 0xBB};
  EXPECT_EQ(hex_of(encode_subnet_sync_request(hash)), "0a02aabb");
}

// Register and config fetch carry the same body type; only the outer field number tells them
// apart.
TEST(ControlRequest, SubscriptionRegisterBody) {
  std::array<uint8_t, 32> key{};
  key.fill(3);
  std::vector<uint8_t> instance(32, 0x44);
  auto body = build_subscription_register_request("join-1", key, instance, 0);
  EXPECT_EQ(body.join_id(), "join-1");
  EXPECT_EQ(body.revision(), 0u);
  EXPECT_TRUE(std::ranges::equal(client_proof(key, as_bytes(body.client_nonce())),
                                 as_bytes(body.client_proof())));
  auto fetch = encode_control_request(make_subscription_config_request(body));
  auto reg = encode_control_request(make_subscription_register(body));
  ASSERT_FALSE(fetch.empty());
  EXPECT_EQ(fetch[0], 0x22);  // field 4
  EXPECT_EQ(reg[0], 0x2A);    // field 5
  // Revision 0 is not written; field 2 is never used.
  auto inner = encode_message(body);
  // join_id as field 1 takes '0a06' plus six bytes, 8 bytes in all, so the next tag sits at index
  // 8.
  EXPECT_EQ(hex_of(inner).substr(0, 16), "0a066a6f696e2d31");
  EXPECT_EQ(inner[8], 0x1A);  // client_nonce follows join_id directly
}

// The server proof depends on key, client nonce and server nonce, and verification must refuse a
// proof whose length is not exactly 32.
TEST(SubscriptionProof, ServerProofCheck) {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  Nonce32 cn = random_nonce32();
  Nonce32 sn = random_nonce32();
  Digest32 good = server_proof(key, cn, sn);
  EXPECT_TRUE(verify_server_proof(key, cn, sn, good));
  // Another client nonce, a truncated or extended proof, or the client's own
  // proof replayed: all refused.
  Nonce32 other = cn;
  // Flipping one bit of the client nonce must be enough to change the proof the verifier expects.
  other[0] ^= 1;
  EXPECT_FALSE(verify_server_proof(key, other, sn, good));
  EXPECT_FALSE(verify_server_proof(key, cn, sn, std::span<const uint8_t>(good).first(31)));
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_server_proof(key, cn, sn, longer));
  EXPECT_FALSE(verify_server_proof(key, cn, {}, client_proof(key, cn)));
  // Even with the same key and nonce and an empty server nonce, the two proofs differ, so one can
  // never stand in for the other.
  EXPECT_NE(client_proof(key, cn), server_proof(key, cn, {}));
}

}  // namespace
}  // namespace qel_core::protocol
