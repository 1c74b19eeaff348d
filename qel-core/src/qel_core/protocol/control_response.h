#pragma once
// What relay and control servers send to a node, decoded and checked: the
// control response with its eight kinds, the managed-configuration envelope,
// client tables, the subnet-synchronisation answer and the client-list answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "control.pb.h"

namespace qel_core::protocol {

struct SubscriptionServerProof {
  std::vector<uint8_t> server_nonce;
  std::vector<uint8_t> server_proof;
  uint64_t target_revision = 0;
  bool operator==(const SubscriptionServerProof&) const = default;
};

// A managed configuration as the node works with it.
struct SubscriptionConfigEnvelope {
  uint64_t revision = 0;
  std::string toml;
  base::Ipv4 managed_ip;
  uint8_t managed_prefix_len = 0;  // 33-255 pass here; applying checks them
  std::string managed_device_name;
  SubscriptionServerProof server_proof;
  std::string network_code;
  std::string device_id;
  std::string source_server_id;
  std::vector<uint8_t> content_sha256;
  bool operator==(const SubscriptionConfigEnvelope&) const = default;
};

// A decoded control response: exactly one of eight kinds.
struct ResponseKind {
  struct Reg {
    base::Ipv4 ip;
    uint8_t prefix_len = 0;        // low 8 bits of the wire value; not checked here
    uint32_t wire_prefix_len = 0;  // the value as sent, for the validity check
    base::Ipv4 gateway;
    std::string server_version;
    bool subnet_sync_supported = false;
    bool subscription_config_supported = false;
    std::optional<SubscriptionServerProof> subscription;
    std::vector<uint8_t> server_instance_id;  // empty or 32 bytes
    bool multi_link_supported = false;
  };
  struct Error {
    uint32_t code = 0;
    std::string message;
  };
  struct ConfirmReg {
    bool success = false;
  };
  struct FastReg {
    bool success = false;
  };
  struct SubscriptionConfig {
    SubscriptionConfigEnvelope envelope;
  };
  struct SubscriptionRegister {
    SubscriptionConfigEnvelope envelope;
  };
  struct SubscriptionPush {
    SubscriptionConfigEnvelope envelope;
  };
  struct SubscriptionPong {
    uint64_t nonce = 0;
  };

  std::variant<Reg, Error, ConfirmReg, FastReg, SubscriptionConfig, SubscriptionRegister,
               SubscriptionPush, SubscriptionPong>
      value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
  // "Reg", "Error", ... (the kind's name).
  std::string_view name() const;
};

// The debug form of a response for log lines, e.g.
// Error(ErrorResponseMsg { code: 1, message: "bad token" }).
std::string describe(const ResponseKind& kind);

// Bytes of one ResponseMessage (a bare frame or an overlay payload) to its
// kind. Errors: protobuf decoding; "unsupported" (no kind);
// "server_instance_id must contain 32 bytes"; "subscription registration
// response is missing config"; and those of `into_subscription`.
base::Result<ResponseKind> decode_response_message(std::span<const uint8_t> bytes);

// A received envelope to its working form. Errors, in this order:
// "subscription config is missing", "subscription managed prefix is invalid",
// "subscription server proof is missing".
base::Result<SubscriptionConfigEnvelope> into_subscription(
    const qel::control::SubscriptionConfigEnvelope& raw);

// A bare envelope (overlay type SubscriptionConfigPush) decoded and converted.
base::Result<SubscriptionConfigEnvelope> decode_subscription_push(std::span<const uint8_t> bytes);

// Kind of a client in a server's client table.
enum class ClientType : uint8_t { Qel = 0, Ikev2 = 1, Wireguard = 2 };
// Values a newer server may send beyond the known kinds count as `Qel`.
ClientType client_type_from_wire(int32_t value);
std::string_view to_string(ClientType type);

struct ClientSimpleInfo {
  base::Ipv4 ip;
  bool online = false;
  ClientType client_type = ClientType::Qel;
  bool operator==(const ClientSimpleInfo&) const = default;
};

// The server's table of the network's clients (overlay type PushClientIps).
struct ClientSimpleInfoList {
  uint64_t data_version = 0;
  std::vector<ClientSimpleInfo> list;
  bool is_all = false;  // complete table, or changes only
  uint64_t time = 0;    // server send time, ms
};
base::Result<ClientSimpleInfoList> decode_client_simple_info_list(std::span<const uint8_t> bytes);

struct NodeSubnetRoutes {
  base::Ipv4 ip;
  std::vector<base::Ipv4Net> subnets;  // host bits cleared
};

// Overlay type SubnetSyncRes. A prefix above 32 (or above 255: integer-range
// error) anywhere rejects the whole answer.
struct SubnetSyncResponse {
  std::vector<uint8_t> snapshot_hash;
  std::vector<NodeSubnetRoutes> nodes;
};
base::Result<SubnetSyncResponse> decode_subnet_sync_response(std::span<const uint8_t> bytes);

struct ClientInfo {
  std::string name;
  std::string version;
  base::Ipv4 ip;
  std::optional<std::string> key_sign;
  bool online = false;
  uint64_t last_connected_time = 0;
  std::string id;
  ClientType client_type = ClientType::Qel;
};

// Overlay type RpcRes: the answer to the call `id`; the client list when the
// server sent one.
struct RpcMessageResponse {
  uint64_t id = 0;
  std::optional<std::vector<ClientInfo>> client_list;
};
base::Result<RpcMessageResponse> decode_rpc_message_response(std::span<const uint8_t> bytes);

}  // namespace qel_core::protocol
