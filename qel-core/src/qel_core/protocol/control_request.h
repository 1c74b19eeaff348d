#pragma once
// Requests a node sends to its relay and control servers: registration, fast
// re-registration, the subscription control requests, the client-list call and
// the subnet-synchronisation request. The messages are the generated classes
// of control.proto; this file fills them the way the servers expect.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "control.pb.h"

namespace qel_core::protocol {

using qel::control::RegisterMode;

// The client version every registration announces.
inline constexpr std::string_view kClientVersion = "2.0.11";

// "Normal" / "PreRegister", as the server-connection log shows the mode.
std::string_view to_string(RegisterMode mode);

// What a registration carries of a server-managed instance's credential, read
// at the moment the request is built.
struct RegistrationSubscription {
  std::array<uint8_t, 32> key{};          // never sent; keys the client proof
  std::string network_code;               // the managed network code
  std::string device_id;                  // the managed device id
  std::vector<uint8_t> task_instance_id;  // 32 bytes
  uint64_t applied_revision = 0;          // current value of the shared revision
};

// The values a registration is filled from, each read by the caller under the
// lock that guards it (settings, virtual-network record, identity snapshot).
struct RegistrationInputs {
  std::string network_code;
  std::string device_id;
  std::optional<base::Ipv4> virtual_ip;  // the address held now, if any
  std::string device_name;
  std::vector<base::Ipv4Net> advertised_subnets;  // host bits are cleared on the wire
  std::optional<std::string> key_sign;            // absent without a password
  bool no_virtual_ip = false;
  bool allow_ikev2 = false;
  bool allow_wireguard = false;
  std::optional<RegistrationSubscription> subscription;
  std::vector<uint8_t> instance_token;  // 32 bytes drawn once per run
};

// A registration request. With a subscription credential it draws a fresh
// client nonce and computes the client proof; the caller keeps
// `subscription().client_nonce()` to check the server's proof in the reply.
qel::control::RegRequestMsg build_registration_request(const RegistrationInputs& in,
                                                       uint32_t server_index, RegisterMode mode);

// Wire form of an advertised subnet: the network with host bits cleared.
void fill_ipv4_subnet(qel::control::Ipv4Subnet& out, base::Ipv4Net net);

// One control request as a whole frame (or overlay payload). Cannot fail.
std::vector<uint8_t> encode_control_request(const qel::control::RequestMessage& request);

// Request shorthands, each holding exactly one kind.
qel::control::RequestMessage make_registration(qel::control::RegRequestMsg reg);
qel::control::RequestMessage make_fast_reg_request(base::Ipv4 new_ip);
qel::control::RequestMessage make_subscription_ack(uint64_t revision);
qel::control::RequestMessage make_subscription_ping(uint64_t nonce);

// The body of a subscription registration (or one-time fetch, with revision
// 0): a fresh client nonce and its proof over `key`.
qel::control::SubscriptionRegisterRequest build_subscription_register_request(
    std::string_view join_id, std::span<const uint8_t> key, std::span<const uint8_t> instance_id,
    uint64_t revision);
qel::control::RequestMessage make_subscription_register(
    qel::control::SubscriptionRegisterRequest body);
qel::control::RequestMessage make_subscription_config_request(
    qel::control::SubscriptionRegisterRequest body);

// The client-list call with its identifier (overlay type RpcReq).
std::vector<uint8_t> encode_client_list_request(uint64_t id);

// The subnet-synchronisation request (overlay type SubnetSyncReq); an empty
// hash before the first answer.
std::vector<uint8_t> encode_subnet_sync_request(std::span<const uint8_t> snapshot_hash);

}  // namespace qel_core::protocol
