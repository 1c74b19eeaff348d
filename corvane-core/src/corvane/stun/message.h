#pragma once
// The parts of the STUN message format (RFC 5389, with the CHANGE-REQUEST and
// CHANGED-ADDRESS attributes of RFC 3489) that the library reads; its one
// request is built whole in stun.cpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane/util/addr.h"

namespace corvane::stun {

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingResponse = 0x0101;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderLen = 20;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;

using TxId = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type;
  std::span<const uint8_t> value;
};

// The attributes of a message in order, read only as far as the declared
// length; nothing when the datagram is shorter than the header or than the
// declared length. A truncated last attribute ends the list.
std::optional<std::vector<Attribute>> read_attributes(std::span<const uint8_t> msg);

// The transaction id (bytes 8 to 19) of a datagram of at least 20 bytes.
std::optional<TxId> transaction_id(std::span<const uint8_t> msg);

// The address of a MAPPED-ADDRESS / CHANGED-ADDRESS (plain) or
// XOR-MAPPED-ADDRESS attribute; nothing when the value is malformed.
std::optional<base::SocketAddr> decode_address(const Attribute& attr, const TxId& txid);

}  // namespace corvane::stun
