/*
 * Checks decode_response_message and the other decoders of server replies. Each test builds a
 * protobuf message or raw hex, decodes it, and compares the resulting plain structs or error text.
 * A decoded reply holds one ResponseKind, read with get<Kind>(), which returns nullptr for any
 * other kind. A failed decode gives an error whose full() text, and in DecodeChecks its
 * InvalidData kind, the tests pin exactly. The rules covered are the 32-byte server_instance_id,
 * managed prefixes up to 255, required config and proof in subscription replies, subnet prefix
 * limits, and protobuf wire-format errors.
 */
#include "qel_core/protocol/control_response.h"

#include <gtest/gtest.h>

#include "qel-core/protocol/test_bytes.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {
namespace {

namespace ctl = qel::control;
using qel_test::hex_bytes;

// Encodes any generated message to a byte vector, keeping test cases short.
std::vector<uint8_t> enc(const google::protobuf::MessageLite& m) { return encode_message(m); }

// Sets every envelope field to a distinct value, so the conversion test can spot any field that is
// dropped or swapped. DecodeChecks removes or alters one part of it per case.
ctl::SubscriptionConfigEnvelope full_envelope() {
  ctl::SubscriptionConfigEnvelope e;
  e.set_revision(5);
  e.mutable_config()->set_toml("ip = \"10.26.0.9\"\n");
  e.mutable_config()->set_managed_ip(base::Ipv4(10, 26, 0, 9).value());
  e.mutable_config()->set_managed_prefix_len(24);
  e.mutable_config()->set_managed_device_name("node-9");
  e.mutable_server_proof()->set_server_nonce("nn");
  e.mutable_server_proof()->set_server_proof("pp");
  e.mutable_server_proof()->set_target_revision(6);
  e.set_network_code("net");
  e.set_device_id("dev");
  e.set_source_server_id("srv");
  e.set_content_sha256("hh");
  return e;
}

TEST(ControlResponse, RegistrationReplyGolden) {
  // ip 10.26.0.2, prefix 24, gateway 10.26.0.1, version "1.2", subnet sync on,
  // 32-byte server instance id.
  auto bytes = hex_bytes(
      "0a35"
      "0d02001a0a"
      "1018"
      "1d01001a0a"
      "2203312e32"
      "2801"
      "4220" +
      std::string(64, 'e'));
  // The outer '0a35' is field 1 of 53 bytes: 5 for ip, 2 for prefix, 5 for gateway, 5 for version,
  // 2 for the flag and 34 for the instance id.
  auto r = decode_response_message(bytes);
  ASSERT_TRUE(r) << r.error().full();
  // get returns nullptr when the decoded kind differs, hence the ASSERT_NE before dereferencing.
  const auto* reg = r->get<ResponseKind::Reg>();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->ip, base::Ipv4(10, 26, 0, 2));
  EXPECT_EQ(reg->prefix_len, 24);
  EXPECT_EQ(reg->gateway, base::Ipv4(10, 26, 0, 1));
  EXPECT_EQ(reg->server_version, "1.2");
  EXPECT_TRUE(reg->subnet_sync_supported);
  // Fields missing from the bytes decode as false and as an empty optional, not as errors.
  EXPECT_FALSE(reg->subscription_config_supported);
  EXPECT_FALSE(reg->subscription.has_value());
  // 64 hex 'e' characters make 32 bytes of 0xEE.
  EXPECT_EQ(reg->server_instance_id, std::vector<uint8_t>(32, 0xEE));
  EXPECT_EQ(r->name(), "Reg");
}

// Only the length of server_instance_id and the low byte of prefix_len are tested. An id of 0 or
// exactly 32 bytes passes, and the prefix is narrowed to 8 bits without a range check.
TEST(ControlResponse, RegistrationReplyChecks) {
  struct Case {
    const char* name;
    size_t instance_id_len;
    uint32_t prefix_len;
    bool ok;
    uint8_t prefix;
  };
  // Prefix 280 is 0x118, and keeping its low 8 bits gives 0x18 = 24. Prefix 40 passes unchanged
  // because this decoder applies no upper bound of 32.
  const Case cases[] = {
      {"no server_instance_id gives an empty one", 0, 24, true, 24},
      {"32 bytes pass", 32, 24, true, 24},
      {"31 bytes fail", 31, 24, false, 0},
      {"33 bytes fail", 33, 24, false, 0},
      {"prefix 280 keeps its low 8 bits", 0, 280, true, 24},
      {"prefix above 32 is not checked here", 0, 40, true, 40},
  };
  for (const auto& c : cases) {
    ctl::ResponseMessage m;
    m.mutable_reg()->set_prefix_len(c.prefix_len);
    m.mutable_reg()->set_server_instance_id(std::string(c.instance_id_len, 'x'));
    auto r = decode_response_message(enc(m));
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->get<ResponseKind::Reg>()->prefix_len, c.prefix) << c.name;
      EXPECT_EQ(r->get<ResponseKind::Reg>()->server_instance_id.size(), c.instance_id_len)
          << c.name;
    } else {
      EXPECT_EQ(r.error().full(), "server_instance_id must contain 32 bytes") << c.name;
    }
  }
}

// Each case maps input bytes to an exact error text, or to success when the text is empty. Every
// failure must also carry ErrorKind::InvalidData.
TEST(ControlResponse, DecodeChecks) {
  // Builds a ResponseMessage, lets the case fill it and returns its encoding.
  auto with = [](auto fill) {
    ctl::ResponseMessage m;
    fill(m);
    return enc(m);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: decodes
  };
  // Zero bytes, and a message holding only unknown fields, both decode to no kind and are refused
  // as unsupported.
  const Case cases[] = {
      {"zero bytes", {}, "unsupported"},
      {"only unknown fields", hex_bytes("4801"), "unsupported"},
      {"register reply without config",
       with([](ctl::ResponseMessage& m) { m.mutable_subscription_register(); }),
       "subscription registration response is missing config"},
      {"push without config nor proof",
       with([](ctl::ResponseMessage& m) { m.mutable_subscription_push()->set_revision(3); }),
       "subscription config is missing"},
      {"fetch without proof", with([](ctl::ResponseMessage& m) {
         *m.mutable_subscription_config() = full_envelope();
         // The envelope keeps its config but loses its proof, so only the proof check can fail.
         m.mutable_subscription_config()->clear_server_proof();
       }),
       "subscription server proof is missing"},
      {"managed prefix 255 passes", with([](ctl::ResponseMessage& m) {
         *m.mutable_subscription_push() = full_envelope();
         // 255 is accepted and 256 is refused, so the managed prefix check is an 8-bit range
         // check, not a limit of 32.
         m.mutable_subscription_push()->mutable_config()->set_managed_prefix_len(255);
       }),
       ""},
      {"managed prefix 256 fails", with([](ctl::ResponseMessage& m) {
         *m.mutable_subscription_push() = full_envelope();
         m.mutable_subscription_push()->mutable_config()->set_managed_prefix_len(256);
       }),
       "subscription managed prefix is invalid"},
      {"prefix is checked before the proof", with([](ctl::ResponseMessage& m) {
         *m.mutable_subscription_push() = full_envelope();
         // With a bad prefix and no proof together, the prefix error is the one reported, which
         // pins the order of the two checks.
         m.mutable_subscription_push()->mutable_config()->set_managed_prefix_len(999);
         m.mutable_subscription_push()->clear_server_proof();
       }),
       "subscription managed prefix is invalid"},
      {"truncated", hex_bytes("0a05 0d02"),
       "failed to decode Protobuf message: ResponseMessage.reg: buffer underflow"},
      {"wrong wire type for a kind", hex_bytes("0801"),
       "failed to decode Protobuf message: ResponseMessage.reg: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"wrong wire type inside a kind", hex_bytes("12020d01"),
       "failed to decode Protobuf message: ResponseMessage.error: ErrorResponseMsg.code: invalid "
       "wire type: "
       "ThirtyTwoBit (expected Varint)"},
      {"fixed32 field sent as varint", hex_bytes("0a020801"),
       "failed to decode Protobuf message: ResponseMessage.reg: RegResponseMsg.ip: invalid wire "
       "type: Varint "
       "(expected ThirtyTwoBit)"},
      {"invalid UTF-8 in a text", hex_bytes("12041202c328"),
       "failed to decode Protobuf message: ResponseMessage.error: ErrorResponseMsg.message: "
       "invalid string value: "
       "data is not UTF-8 encoded"},
      {"overlong varint", hex_bytes("48ffffffffffffffffffff01"),
       "failed to decode Protobuf message: invalid varint"},
      {"wire type 7", hex_bytes("0f"),
       "failed to decode Protobuf message: invalid wire type value: 7"},
      {"field number 0", hex_bytes("0001"),
       "failed to decode Protobuf message: invalid tag value: 0"},
      {"stray end group", hex_bytes("4c"),
       "failed to decode Protobuf message: unexpected end group tag"},
  };
  // Protobuf-level failures start with 'failed to decode Protobuf message:', followed by the chain
  // of message and field names down to where decoding stopped.
  for (const auto& c : cases) {
    auto r = decode_response_message(c.bytes);
    if (c.error.empty()) {
      // The streamed error text is evaluated only when the expectation fails, that is, when r
      // holds an error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
      EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData) << c.name;
    }
  }
}

// Decodes the full envelope once inside a SubscriptionRegister reply and once on its own; both
// paths must give equal structs.
TEST(ControlResponse, EnvelopeConversion) {
  ctl::ResponseMessage m;
  *m.mutable_subscription_register()->mutable_config() = full_envelope();
  auto r = decode_response_message(enc(m));
  ASSERT_TRUE(r) << r.error().full();
  const auto* reg = r->get<ResponseKind::SubscriptionRegister>();
  ASSERT_NE(reg, nullptr);
  const auto& e = reg->envelope;
  // Each field is compared with what full_envelope set. The bytes fields (nonce, proof and hash)
  // come back as byte vectors.
  EXPECT_EQ(e.revision, 5u);
  EXPECT_EQ(e.toml, "ip = \"10.26.0.9\"\n");
  EXPECT_EQ(e.managed_ip, base::Ipv4(10, 26, 0, 9));
  EXPECT_EQ(e.managed_prefix_len, 24);
  EXPECT_EQ(e.managed_device_name, "node-9");
  EXPECT_EQ(e.server_proof.server_nonce, qel_test::str_bytes("nn"));
  EXPECT_EQ(e.server_proof.server_proof, qel_test::str_bytes("pp"));
  EXPECT_EQ(e.server_proof.target_revision, 6u);
  EXPECT_EQ(e.network_code, "net");
  EXPECT_EQ(e.device_id, "dev");
  EXPECT_EQ(e.source_server_id, "srv");
  EXPECT_EQ(e.content_sha256, qel_test::str_bytes("hh"));

  // The same envelope bare, as a server connection receives it.
  auto bare = decode_subscription_push(enc(full_envelope()));
  ASSERT_TRUE(bare);
  // Equality of the whole struct shows both decoders convert the envelope in the same way.
  EXPECT_EQ(*bare, e);
}

// Concatenating two encoded messages merges them under protobuf rules. A different kind later in
// the bytes replaces the earlier one, so the FastReg reply is dropped and Error is what decodes.
TEST(ControlResponse, LaterKindReplacesEarlierOne) {
  ctl::ResponseMessage fast;
  fast.mutable_fast_reg()->set_success(true);
  ctl::ResponseMessage err;
  err.mutable_error()->set_code(3);
  err.mutable_error()->set_message("no");
  auto bytes = enc(fast);
  auto tail = enc(err);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  auto r = decode_response_message(bytes);
  ASSERT_TRUE(r);
  const auto* e = r->get<ResponseKind::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 3u);
  // describe prints the kind name followed by the message fields in a fixed text form.
  EXPECT_EQ(describe(*r), "Error(ErrorResponseMsg { code: 3, message: \"no\" })");

  // A repeat of the same kind merges: the second success flag wins.
  auto merged = hex_bytes("22020801 2200");
  // The second FastReg ('2200') has length 0 and carries no fields, so after the merge success
  // keeps the true value from the first.
  auto f = decode_response_message(merged);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->get<ResponseKind::FastReg>()->success);
}

// Client type 7 is not one of the named values and decodes as ClientType::Qel instead of failing.
TEST(ControlResponse, ClientTables) {
  ctl::ClientSimpleInfoList list;
  list.set_data_version(4);
  list.set_is_all(true);
  list.set_time(1234);
  auto* a = list.add_list();
  a->set_ip(base::Ipv4(10, 26, 0, 3).value());
  a->set_online(true);
  a->set_client_type(ctl::Wireguard);
  auto* b = list.add_list();
  b->set_ip(base::Ipv4(10, 26, 0, 4).value());
  b->set_client_type(ctl::ClientType(7));
  auto r = decode_client_simple_info_list(enc(list));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_version, 4u);
  EXPECT_TRUE(r->is_all);
  EXPECT_EQ(r->time, 1234u);
  ASSERT_EQ(r->list.size(), 2u);
  EXPECT_EQ(r->list[0], (ClientSimpleInfo{base::Ipv4(10, 26, 0, 3), true, ClientType::Wireguard}));
  // An unknown client type counts as a node of this system.
  EXPECT_EQ(r->list[1], (ClientSimpleInfo{base::Ipv4(10, 26, 0, 4), false, ClientType::Qel}));
}

// The bad subnet always sits in the second node, after a valid first node, so one bad subnet
// anywhere must fail the whole response.
TEST(ControlResponse, SubnetSyncChecks) {
  struct Case {
    const char* name;
    uint32_t network;
    uint32_t prefix;
    std::string error;
    base::Ipv4Net expected;
  };
  const Case cases[] = {
      {"host bits cleared", base::Ipv4(10, 1, 2, 3).value(), 24, "",
       base::Ipv4Net(base::Ipv4(10, 1, 2, 0), 24)},
      {"prefix 32", base::Ipv4(10, 1, 2, 3).value(), 32, "",
       base::Ipv4Net(base::Ipv4(10, 1, 2, 3), 32)},
      {"prefix 0", base::Ipv4(10, 1, 2, 3).value(), 0, "", base::Ipv4Net(base::Ipv4(), 0)},
      {"prefix 33", 0, 33, "invalid IP prefix length", {}},
      {"prefix 300", 0, 300, std::string(kIntegerRangeError), {}},
  };
  for (const auto& c : cases) {
    ctl::SubnetSyncResponse resp;
    resp.set_snapshot_hash("h1");
    // The first node is valid in every case, so only the tweaked subnet decides the result.
    auto* ok_node = resp.add_nodes();
    ok_node->set_ip(base::Ipv4(10, 26, 0, 7).value());
    auto* ok = ok_node->add_subnets();
    ok->set_network(base::Ipv4(192, 168, 0, 0).value());
    ok->set_prefix_len(16);
    auto* node = resp.add_nodes();
    node->set_ip(base::Ipv4(10, 26, 0, 8).value());
    auto* s = node->add_subnets();
    s->set_network(c.network);
    s->set_prefix_len(c.prefix);
    auto r = decode_subnet_sync_response(enc(resp));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->snapshot_hash, qel_test::str_bytes("h1"));
      ASSERT_EQ(r->nodes.size(), 2u);
      EXPECT_EQ(r->nodes[1].ip, base::Ipv4(10, 26, 0, 8));
      ASSERT_EQ(r->nodes[1].subnets.size(), 1u);
      EXPECT_EQ(r->nodes[1].subnets[0], c.expected) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
}

// An explicitly set empty key_sign decodes as a present but empty optional. A client that never
// set it decodes as absent.
TEST(ControlResponse, ClientListAnswer) {
  ctl::RpcMessageResponse resp;
  resp.set_id(1);
  auto* c = resp.mutable_client_list_res()->add_list();
  c->set_name("pc");
  c->set_version("2.0.11");
  c->set_ip(base::Ipv4(10, 26, 0, 5).value());
  c->set_key_sign("");
  c->set_online(true);
  c->set_last_connected_time(99);
  c->set_id("id5");
  c->set_client_type(ctl::Ikev2);
  // The second entry sets only its name, which gives the absent key_sign case.
  resp.mutable_client_list_res()->add_list()->set_name("other");
  auto r = decode_rpc_message_response(enc(resp));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 1u);
  ASSERT_TRUE(r->client_list);
  ASSERT_EQ(r->client_list->size(), 2u);
  const auto& first = (*r->client_list)[0];
  EXPECT_EQ(first.name, "pc");
  EXPECT_EQ(first.ip, base::Ipv4(10, 26, 0, 5));
  ASSERT_TRUE(first.key_sign);  // present though empty
  EXPECT_EQ(*first.key_sign, "");
  EXPECT_TRUE(first.online);
  EXPECT_EQ(first.last_connected_time, 99u);
  EXPECT_EQ(first.id, "id5");
  EXPECT_EQ(first.client_type, ClientType::Ikev2);
  EXPECT_FALSE((*r->client_list)[1].key_sign);

  // '0802' holds only field 1 with value 2, so the reply decodes with an id and no client list.
  auto bare = decode_rpc_message_response(hex_bytes("0802"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, 2u);
  EXPECT_FALSE(bare->client_list);
}

}  // namespace
}  // namespace qel_core::protocol
