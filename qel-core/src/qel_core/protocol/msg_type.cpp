/*
 * Maps the type byte of an overlay packet to MsgType and a MsgType to its printed name. Validity
 * is one 64-bit mask with a bit set for each type value, so is_valid_msg_type needs one shift and
 * one test. msg_type_try_from runs that check before it casts, so it never yields a MsgType
 * outside the declared enumerators. to_string gives the name that log lines and the fmt formatter
 * in the header print.
 */
#include "qel_core/protocol/msg_type.h"

namespace qel_core::protocol {

namespace {

// Bit v set when value v is a type: 1-15, 17, 20-26, 29-32.
constexpr uint64_t kValidTypes = 0x0000'0000'0000'FFFEull  // 1-15
                                 | (1ull << 17)            // 17
                                 | (0x7Full << 20)         // 20-26
                                 | (0xFull << 29);         // 29-32

}  // namespace

// The value <= 32 test has to come first: shifting a 64-bit value by 64 or more is undefined, and
// any byte from 33 to 255 is rejected before the shift. For example, 16 reads bit 16 of the mask,
// which is clear, so it gives false; 17 reads bit 17, which is set, so it gives true.
bool is_valid_msg_type(uint8_t value) { return value <= 32 && ((kValidTypes >> value) & 1) != 0; }

base::Result<MsgType> msg_type_try_from(uint8_t value) {
  if (!is_valid_msg_type(value)) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid msg type:{}", value);
  }
  // The cast is sound only because the check above limits value to the declared enumerators.
  return static_cast<MsgType>(value);
}

std::string_view to_string(MsgType type) {
  switch (type) {
    case MsgType::Turn:
      return "Turn";
    case MsgType::Broadcast:
      return "Broadcast";
    case MsgType::ExcludeBroadcast:
      return "ExcludeBroadcast";
    case MsgType::TargetBroadcast:
      return "TargetBroadcast";
    case MsgType::Ping:
      return "Ping";
    case MsgType::Pong:
      return "Pong";
    case MsgType::PingTurn:
      return "PingTurn";
    case MsgType::PongTurn:
      return "PongTurn";
    case MsgType::PunchStart1:
      return "PunchStart1";
    case MsgType::PunchStart2:
      return "PunchStart2";
    case MsgType::PunchReq:
      return "PunchReq";
    case MsgType::PunchRes:
      return "PunchRes";
    case MsgType::PushClientIps:
      return "PushClientIps";
    case MsgType::RpcReq:
      return "RpcReq";
    case MsgType::RpcRes:
      return "RpcRes";
    case MsgType::Quic:
      return "Quic";
    case MsgType::DirectConnectReq:
      return "DirectConnectReq";
    case MsgType::DirectConnectRes:
      return "DirectConnectRes";
    case MsgType::FastReg:
      return "FastReg";
    case MsgType::SubnetSyncReq:
      return "SubnetSyncReq";
    case MsgType::SubnetSyncRes:
      return "SubnetSyncRes";
    case MsgType::Ikev2Relay:
      return "Ikev2Relay";
    case MsgType::WireGuardRelay:
      return "WireGuardRelay";
    case MsgType::NodeAnnouncement:
      return "NodeAnnouncement";
    case MsgType::DestinationUnreachable:
      return "DestinationUnreachable";
    case MsgType::SubscriptionConfigPush:
      return "SubscriptionConfigPush";
    case MsgType::SubscriptionConfigAck:
      return "SubscriptionConfigAck";
  }
  // Reached only by a MsgType holding a value that is not an enumerator, made by a cast elsewhere;
  // msg_type_try_from cannot produce one.
  return "Unknown";
}

}  // namespace qel_core::protocol
