#pragma once
// The kind of an overlay packet, carried in the low 7 bits of header byte 0.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace qel_core::protocol {

enum class MsgType : uint8_t {
  Turn = 1,
  Broadcast = 2,
  ExcludeBroadcast = 3,
  TargetBroadcast = 4,
  Ping = 5,
  Pong = 6,
  PingTurn = 7,
  PongTurn = 8,
  PunchStart1 = 9,
  PunchStart2 = 10,
  PunchReq = 11,
  PunchRes = 12,
  PushClientIps = 13,
  RpcReq = 14,
  RpcRes = 15,
  Quic = 17,
  DirectConnectReq = 20,
  DirectConnectRes = 21,
  FastReg = 22,
  SubnetSyncReq = 23,
  SubnetSyncRes = 24,
  Ikev2Relay = 25,
  WireGuardRelay = 26,
  NodeAnnouncement = 29,
  DestinationUnreachable = 30,
  SubscriptionConfigPush = 31,
  SubscriptionConfigAck = 32,
};

// True for the 27 values that name a type.
bool is_valid_msg_type(uint8_t value);

// The type of a value; "invalid msg type:{}" (invalid input) for any other.
base::Result<MsgType> msg_type_try_from(uint8_t value);

// The name the system prints for a type ("Turn", "PunchStart1", ...).
std::string_view to_string(MsgType type);

}  // namespace qel_core::protocol

template <>
struct fmt::formatter<qel_core::protocol::MsgType> : fmt::formatter<std::string_view> {
  auto format(qel_core::protocol::MsgType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qel_core::protocol::to_string(t), ctx);
  }
};
