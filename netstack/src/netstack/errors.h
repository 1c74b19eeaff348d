#pragma once
// The error texts callers of the stack see (and some of them match on).

#include <string_view>

namespace netstack::errors {

inline constexpr std::string_view kStackClosed = "ip stack close";
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";
inline constexpr std::string_view kNotUdp = "not udp";
inline constexpr std::string_view kBufTooShort = "buf too short";
inline constexpr std::string_view kBufTooLong = "buf too long";
inline constexpr std::string_view kInvalidPort = "invalid port";
inline constexpr std::string_view kAddressError = "address error";
inline constexpr std::string_view kEndpointInUse = "endpoint already open";
inline constexpr std::string_view kShortUdp = "udp payload shorter than its header";
inline constexpr std::string_view kShortTcp = "tcp payload shorter than its header";

}  // namespace netstack::errors
