#pragma once
// Decoding and encoding of protocol-buffer messages at the edge of the system.
//
// Bytes from peers and servers are walked once against the message's
// descriptor before the generated parser sees them, so every failure comes
// back as a readable text ("failed to decode Protobuf message: <path>: <what>")
// instead of a bare false, and a known field that arrives with the wrong wire
// type is refused instead of being kept as an unknown field. Protobuf's own
// log output is switched off: a peer must not be able to fill our log.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "base/ipv4.h"

namespace qel_core::protocol {

// Nesting deeper than this is refused ("recursion limit reached").
inline constexpr int kMaxMessageDepth = 100;

// The text of a value that does not fit its narrower type.
inline constexpr std::string_view kIntegerRangeError =
    "out of range integral type conversion attempted";

// Routes protobuf's log output to nowhere. Idempotent and thread-safe; every
// decode calls it, so callers need not.
void silence_protobuf_logging();

// Checks `bytes` against the wire format of `msg`'s type and parses them into
// `msg` (cleared first). Errors are InvalidData.
base::Result<void> parse_message(google::protobuf::Message& msg, std::span<const uint8_t> bytes);

// Only the check of `parse_message`, for code that reads a message in place.
// Allocates nothing unless it fails.
base::Result<void> check_wire_format(const google::protobuf::Descriptor* type,
                                     std::span<const uint8_t> bytes);

template <class T>
base::Result<T> decode_message(std::span<const uint8_t> bytes) {
  T msg;
  if (auto r = parse_message(msg, bytes); !r) return base::fail(std::move(r.error()));
  return msg;
}

// The encoded bytes of `msg`, in one allocation of the exact size.
std::vector<uint8_t> encode_message(const google::protobuf::MessageLite& msg);

// A prefix length from its wire form: above 255 is an integer-range error,
// above 32 is "invalid IP prefix length".
base::Result<uint8_t> prefix_len_from_wire(uint32_t value);

// An IPv4 network from its wire form (fixed32 address, uint32 prefix), checked
// as `prefix_len_from_wire` does; host bits are kept.
base::Result<base::Ipv4Net> ipv4_net_from_wire(uint32_t network, uint32_t prefix_len);

}  // namespace qel_core::protocol
