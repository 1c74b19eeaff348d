/*
 * Turns control-server replies into plain structs and checks their shape. decode_response_message
 * parses a ResponseMessage, switches on which payload is set, and maps it to one ResponseKind
 * alternative. The three subscription kinds share into_subscription, which checks that the config
 * and server proof are present and that the prefix fits in a byte. describe and ResponseKind::name
 * produce log text for a decoded kind. The client-list, subnet-sync and RPC decoders each parse
 * their own message and copy its fields, passing client types through client_type_from_wire. Parse
 * errors from decode_message are passed through unchanged; shape errors are reported as
 * InvalidData.
 */
#include "qel_core/protocol/control_response.h"

#include <fmt/format.h>

#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {

namespace ctl = qel::control;

namespace {

// Copies a protobuf bytes field (held as std::string) into a byte vector.
std::vector<uint8_t> to_vec(const std::string& s) { return {s.begin(), s.end()}; }

SubscriptionServerProof proof_from(const ctl::SubscriptionServerProof& p) {
  return {to_vec(p.server_nonce()), to_vec(p.server_proof()), p.target_revision()};
}

base::Error invalid(std::string text) {
  return base::Error(base::ErrorKind::InvalidData, std::move(text));
}

// Prints bytes as decimal numbers, e.g. {1, 2, 255} gives "[1, 2, 255]".
std::string bytes_debug(const std::vector<uint8_t>& b) {
  return fmt::format("[{}]", fmt::join(b, ", "));
}

std::string proof_debug(const SubscriptionServerProof& p) {
  return fmt::format(
      "SubscriptionServerProof {{ server_nonce: {}, server_proof: {}, target_revision: {} }}",
      bytes_debug(p.server_nonce), bytes_debug(p.server_proof), p.target_revision);
}

// The {:?} fields print their strings quoted and escaped, so control characters in the TOML or in
// names show up visibly in logs.
std::string envelope_debug(const SubscriptionConfigEnvelope& e) {
  return fmt::format(
      "SubscriptionConfigEnvelope {{ revision: {}, toml: {:?}, managed_ip: {}, managed_prefix_len: "
      "{}, "
      "managed_device_name: {:?}, server_proof: {}, network_code: {:?}, device_id: {:?}, "
      "source_server_id: "
      "{:?}, content_sha256: {} }}",
      e.revision, e.toml, e.managed_ip, e.managed_prefix_len, e.managed_device_name,
      proof_debug(e.server_proof), e.network_code, e.device_id, e.source_server_id,
      bytes_debug(e.content_sha256));
}

}  // namespace

std::string_view ResponseKind::name() const {
  // Indexed by the variant's index(), so this array needs one name per ResponseKind alternative,
  // in the same order as the variant lists them.
  static constexpr std::string_view names[] = {"Reg",
                                               "Error",
                                               "ConfirmReg",
                                               "FastReg",
                                               "SubscriptionConfig",
                                               "SubscriptionRegister",
                                               "SubscriptionPush",
                                               "SubscriptionPong"};
  return names[value.index()];
}

// std::visit needs an overload for every alternative, so a new ResponseKind alternative will not
// compile until it gets a case here.
std::string describe(const ResponseKind& kind) {
  struct Visitor {
    std::string operator()(const ResponseKind::Reg& r) const {
      return fmt::format(
          "Reg(RegResponseMsg {{ ip: {}, prefix_len: {}, gateway: {}, server_version: {:?}, "
          "subnet_sync_supported: {}, subscription_config_supported: {}, subscription: {}, "
          "server_instance_id: {}, multi_link_supported: {} }})",
          r.ip, r.prefix_len, r.gateway, r.server_version, r.subnet_sync_supported,
          r.subscription_config_supported,
          r.subscription ? fmt::format("Some({})", proof_debug(*r.subscription))
                         : std::string("None"),
          bytes_debug(r.server_instance_id), r.multi_link_supported);
    }
    std::string operator()(const ResponseKind::Error& e) const {
      return fmt::format("Error(ErrorResponseMsg {{ code: {}, message: {:?} }})", e.code,
                         e.message);
    }
    std::string operator()(const ResponseKind::ConfirmReg& c) const {
      return fmt::format("ConfirmReg(ConfirmRegResponseMsg {{ success: {} }})", c.success);
    }
    std::string operator()(const ResponseKind::FastReg& f) const {
      return fmt::format("FastReg(FastRegResponseMsg {{ success: {} }})", f.success);
    }
    std::string operator()(const ResponseKind::SubscriptionConfig& s) const {
      return fmt::format("SubscriptionConfig({})", envelope_debug(s.envelope));
    }
    std::string operator()(const ResponseKind::SubscriptionRegister& s) const {
      return fmt::format("SubscriptionRegister({})", envelope_debug(s.envelope));
    }
    std::string operator()(const ResponseKind::SubscriptionPush& s) const {
      return fmt::format("SubscriptionPush({})", envelope_debug(s.envelope));
    }
    std::string operator()(const ResponseKind::SubscriptionPong& p) const {
      return fmt::format("SubscriptionPong(SubscriptionPong {{ nonce: {} }})", p.nonce);
    }
  };
  return std::visit(Visitor{}, kind.value);
}

base::Result<SubscriptionConfigEnvelope> into_subscription(
    const ctl::SubscriptionConfigEnvelope& raw) {
  // The checks run in a fixed order (config present, prefix range, proof present), and the first
  // failure is the one reported.
  if (!raw.has_config()) return base::fail(invalid("subscription config is missing"));
  const auto& config = raw.config();
  // Only values that do not fit the uint8_t field are rejected here, e.g. 24 passes and 300 fails;
  // values from 33 to 255 still pass.
  if (config.managed_prefix_len() >= 256)
    return base::fail(invalid("subscription managed prefix is invalid"));
  if (!raw.has_server_proof()) return base::fail(invalid("subscription server proof is missing"));
  SubscriptionConfigEnvelope out;
  out.revision = raw.revision();
  out.toml = config.toml();
  out.managed_ip = base::Ipv4(config.managed_ip());
  // The range check above ensures this narrowing keeps the value unchanged.
  out.managed_prefix_len = uint8_t(config.managed_prefix_len());
  out.managed_device_name = config.managed_device_name();
  out.server_proof = proof_from(raw.server_proof());
  out.network_code = raw.network_code();
  out.device_id = raw.device_id();
  out.source_server_id = raw.source_server_id();
  out.content_sha256 = to_vec(raw.content_sha256());
  return out;
}

base::Result<SubscriptionConfigEnvelope> decode_subscription_push(std::span<const uint8_t> bytes) {
  auto raw = decode_message<ctl::SubscriptionConfigEnvelope>(bytes);
  if (!raw) return base::fail(std::move(raw.error()));
  return into_subscription(*raw);
}

base::Result<ResponseKind> decode_response_message(std::span<const uint8_t> bytes) {
  auto decoded = decode_message<ctl::ResponseMessage>(bytes);
  if (!decoded) return base::fail(std::move(decoded.error()));
  const ctl::ResponseMessage& msg = *decoded;
  auto envelope = [](const ctl::SubscriptionConfigEnvelope& raw) { return into_subscription(raw); };
  switch (msg.response_payload_case()) {
    case ctl::ResponseMessage::kReg: {
      const auto& r = msg.reg();
      // An empty id is accepted; any other length must be exactly 32 bytes, so a 16-byte id fails
      // the whole response.
      if (!r.server_instance_id().empty() && r.server_instance_id().size() != 32)
        return base::fail(invalid("server_instance_id must contain 32 bytes"));
      ResponseKind::Reg out;
      out.ip = base::Ipv4(r.ip());
      // Only the low 8 bits are kept, so wire 280 becomes 24, while wire_prefix_len keeps 280 for
      // callers that need to see the original.
      out.prefix_len = uint8_t(r.prefix_len() & 0xFF);
      out.wire_prefix_len = r.prefix_len();
      out.gateway = base::Ipv4(r.gateway());
      out.server_version = r.server_version();
      out.subnet_sync_supported = r.subnet_sync_supported();
      out.subscription_config_supported = r.subscription_config_supported();
      if (r.has_subscription()) out.subscription = proof_from(r.subscription());
      out.server_instance_id = to_vec(r.server_instance_id());
      out.multi_link_supported = r.multi_link_supported();
      return ResponseKind{std::move(out)};
    }
    case ctl::ResponseMessage::kError:
      return ResponseKind{ResponseKind::Error{msg.error().code(), msg.error().message()}};
    case ctl::ResponseMessage::kConfirmReg:
      return ResponseKind{ResponseKind::ConfirmReg{msg.confirm_reg().success()}};
    case ctl::ResponseMessage::kFastReg:
      return ResponseKind{ResponseKind::FastReg{msg.fast_reg().success()}};
    case ctl::ResponseMessage::kSubscriptionConfig: {
      auto e = envelope(msg.subscription_config());
      if (!e) return base::fail(std::move(e.error()));
      return ResponseKind{ResponseKind::SubscriptionConfig{std::move(*e)}};
    }
    case ctl::ResponseMessage::kSubscriptionRegister: {
      // The registration reply wraps the envelope in an outer config field; its absence is checked
      // here, and into_subscription then checks the envelope's own inner config.
      if (!msg.subscription_register().has_config())
        return base::fail(invalid("subscription registration response is missing config"));
      auto e = envelope(msg.subscription_register().config());
      if (!e) return base::fail(std::move(e.error()));
      return ResponseKind{ResponseKind::SubscriptionRegister{std::move(*e)}};
    }
    case ctl::ResponseMessage::kSubscriptionPush: {
      auto e = envelope(msg.subscription_push());
      if (!e) return base::fail(std::move(e.error()));
      return ResponseKind{ResponseKind::SubscriptionPush{std::move(*e)}};
    }
    case ctl::ResponseMessage::kSubscriptionPong:
      return ResponseKind{ResponseKind::SubscriptionPong{msg.subscription_pong().nonce()}};
    // Covers both a reply with no payload set and a payload kind this code does not know.
    default:
      return base::fail(invalid("unsupported"));
  }
}

ClientType client_type_from_wire(int32_t value) {
  // 1 and 2 are the only values recognised; 0, negative or unknown values all map to Qel.
  switch (value) {
    case 1:
      return ClientType::Ikev2;
    case 2:
      return ClientType::Wireguard;
    default:
      return ClientType::Qel;
  }
}

std::string_view to_string(ClientType type) {
  switch (type) {
    case ClientType::Ikev2:
      return "Ikev2";
    case ClientType::Wireguard:
      return "Wireguard";
    default:
      return "Qel";
  }
}

base::Result<ClientSimpleInfoList> decode_client_simple_info_list(std::span<const uint8_t> bytes) {
  auto raw = decode_message<ctl::ClientSimpleInfoList>(bytes);
  if (!raw) return base::fail(std::move(raw.error()));
  ClientSimpleInfoList out;
  out.data_version = raw->data_version();
  out.is_all = raw->is_all();
  out.time = raw->time();
  // Reserving space first avoids repeated growth for long lists.
  out.list.reserve(size_t(raw->list_size()));
  for (const auto& c : raw->list())
    out.list.push_back(
        {base::Ipv4(c.ip()), c.online(), client_type_from_wire(int32_t(c.client_type()))});
  return out;
}

base::Result<SubnetSyncResponse> decode_subnet_sync_response(std::span<const uint8_t> bytes) {
  auto raw = decode_message<ctl::SubnetSyncResponse>(bytes);
  if (!raw) return base::fail(std::move(raw.error()));
  SubnetSyncResponse out;
  out.snapshot_hash = to_vec(raw->snapshot_hash());
  out.nodes.reserve(size_t(raw->nodes_size()));
  for (const auto& node : raw->nodes()) {
    NodeSubnetRoutes routes{base::Ipv4(node.ip()), {}};
    routes.subnets.reserve(size_t(node.subnets_size()));
    for (const auto& s : node.subnets()) {
      // One malformed subnet fails the whole response, and the routes collected so far are
      // discarded.
      auto net = ipv4_net_from_wire(s.network(), s.prefix_len());
      if (!net) return base::fail(std::move(net.error()));
      // Each subnet is stored in its trunc() form, not as it arrived on the wire.
      routes.subnets.push_back(net->trunc());
    }
    out.nodes.push_back(std::move(routes));
  }
  return out;
}

base::Result<RpcMessageResponse> decode_rpc_message_response(std::span<const uint8_t> bytes) {
  auto raw = decode_message<ctl::RpcMessageResponse>(bytes);
  if (!raw) return base::fail(std::move(raw.error()));
  RpcMessageResponse out;
  out.id = raw->id();
  // client_list is set only when the reply has a client-list result; otherwise just the id is
  // filled.
  if (raw->has_client_list_res()) {
    std::vector<ClientInfo> list;
    list.reserve(size_t(raw->client_list_res().list_size()));
    for (const auto& c : raw->client_list_res().list()) {
      ClientInfo info;
      info.name = c.name();
      info.version = c.version();
      info.ip = base::Ipv4(c.ip());
      // key_sign is copied only when the field is present, so an absent signature stays distinct
      // from an empty one.
      if (c.has_key_sign()) info.key_sign = c.key_sign();
      info.online = c.online();
      info.last_connected_time = c.last_connected_time();
      info.id = c.id();
      info.client_type = client_type_from_wire(int32_t(c.client_type()));
      list.push_back(std::move(info));
    }
    out.client_list = std::move(list);
  }
  return out;
}

}  // namespace qel_core::protocol
