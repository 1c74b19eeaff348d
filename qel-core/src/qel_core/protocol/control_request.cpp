/*
 * Builds the requests a node sends to its control servers as generated control.proto messages.
 * Each make_* helper sets exactly one payload of a RequestMessage, and encode_control_request
 * serialises it through encode_message. The registration and subscription-registration builders
 * draw a fresh nonce on every call and pair it with a proof over that nonce, so building twice
 * from the same inputs gives two different messages. The caller must take the nonce from the
 * message it actually sends.
 */
#include "qel_core/protocol/control_request.h"

#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/subscription_proof.h"

namespace qel_core::protocol {

namespace ctl = qel::control;

namespace {

// Copies the bytes into a protobuf bytes field one for one, with no length check; an empty span
// leaves the field empty.
void set_bytes(std::string* out, std::span<const uint8_t> bytes) {
  out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Any value other than the two named modes, including one from a newer wire definition, prints as
// "Unknown" instead of failing.
std::string_view to_string(RegisterMode mode) {
  switch (mode) {
    case ctl::Normal:
      return "Normal";
    case ctl::PreRegister:
      return "PreRegister";
    default:
      return "Unknown";
  }
}

void fill_ipv4_subnet(ctl::Ipv4Subnet& out, base::Ipv4Net net) {
  out.set_network(net.network().value());
  out.set_prefix_len(net.prefix_len());
}

ctl::RegRequestMsg build_registration_request(const RegistrationInputs& in, uint32_t server_index,
                                              RegisterMode mode) {
  ctl::RegRequestMsg msg;
  msg.set_network_code(in.network_code);
  msg.set_device_id(in.device_id);
  // Optional inputs that are absent are left unset rather than sent as zero or empty, so the
  // server can tell "none" from a real value.
  if (in.virtual_ip) msg.set_virtual_ip(in.virtual_ip->value());
  msg.set_device_name(in.device_name);
  for (const auto& net : in.advertised_subnets)
    fill_ipv4_subnet(*msg.add_advertised_subnets(), net);
  msg.set_version(std::string(kClientVersion));
  if (in.key_sign) msg.set_key_sign(*in.key_sign);
  if (in.subscription) {
    const auto& sub = *in.subscription;
    auto* auth = msg.mutable_subscription();
    // The nonce and the proof come from the same draw and must stay together; a rebuilt message
    // carries a different pair.
    Nonce32 nonce = random_nonce32();
    Digest32 proof = client_proof(sub.key, nonce);
    auth->set_auth_text(sub.network_code);
    auth->set_auth_text2(sub.device_id);
    set_bytes(auth->mutable_client_nonce(), nonce);
    set_bytes(auth->mutable_client_proof(), proof);
    // The task instance id travels in auth_bytes, copied as given without checking its length.
    set_bytes(auth->mutable_auth_bytes(), sub.task_instance_id);
    auth->set_revision(sub.applied_revision);
  }
  msg.set_no_virtual_ip(in.no_virtual_ip);
  msg.set_allow_ikev2(in.allow_ikev2);
  msg.set_allow_wireguard(in.allow_wireguard);
  msg.set_server_index(server_index);
  msg.set_mode(mode);
  set_bytes(msg.mutable_instance_token(), in.instance_token);
  return msg;
}

std::vector<uint8_t> encode_control_request(const ctl::RequestMessage& request) {
  return encode_message(request);
}

ctl::RequestMessage make_registration(ctl::RegRequestMsg reg) {
  ctl::RequestMessage req;
  *req.mutable_reg() = std::move(reg);
  return req;
}

ctl::RequestMessage make_fast_reg_request(base::Ipv4 new_ip) {
  ctl::RequestMessage req;
  req.mutable_fast_reg()->set_ip(new_ip.value());
  return req;
}

ctl::RequestMessage make_subscription_ack(uint64_t revision) {
  ctl::RequestMessage req;
  auto* ack = req.mutable_subscription_ack();
  ack->set_revision(revision);
  // The acknowledgement always reports status 1 for the given revision.
  ack->set_status(1);
  return req;
}

ctl::RequestMessage make_subscription_ping(uint64_t nonce) {
  ctl::RequestMessage req;
  req.mutable_subscription_ping()->set_nonce(nonce);
  return req;
}

ctl::SubscriptionRegisterRequest build_subscription_register_request(
    std::string_view join_id, std::span<const uint8_t> key, std::span<const uint8_t> instance_id,
    uint64_t revision) {
  ctl::SubscriptionRegisterRequest body;
  // Same pairing as in registration: one fresh nonce per body, with the proof computed over it.
  Nonce32 nonce = random_nonce32();
  Digest32 proof = client_proof(key, nonce);
  body.set_join_id(std::string(join_id));
  set_bytes(body.mutable_client_nonce(), nonce);
  set_bytes(body.mutable_client_proof(), proof);
  set_bytes(body.mutable_instance_id(), instance_id);
  body.set_revision(revision);
  return body;
}

ctl::RequestMessage make_subscription_register(ctl::SubscriptionRegisterRequest body) {
  ctl::RequestMessage req;
  *req.mutable_subscription_register() = std::move(body);
  return req;
}

ctl::RequestMessage make_subscription_config_request(ctl::SubscriptionRegisterRequest body) {
  ctl::RequestMessage req;
  *req.mutable_subscription_config() = std::move(body);
  return req;
}

std::vector<uint8_t> encode_client_list_request(uint64_t id) {
  ctl::RpcMessageRequest req;
  req.set_id(id);
  // Called only for its side effect: it marks the empty client-list sub-message present, so the
  // request carries that kind with no fields.
  req.mutable_client_list_req();
  return encode_message(req);
}

std::vector<uint8_t> encode_subnet_sync_request(std::span<const uint8_t> snapshot_hash) {
  ctl::SubnetSyncRequest req;
  set_bytes(req.mutable_snapshot_hash(), snapshot_hash);
  return encode_message(req);
}

}  // namespace qel_core::protocol
