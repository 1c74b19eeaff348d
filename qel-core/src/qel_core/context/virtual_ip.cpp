/*
 * Reads a virtual address with an optional prefix, defaulting to /24, and checks it through
 * virtual_ip_net, which also checks an address given with a separate prefix length.
 */
#include "qel_core/context/virtual_ip.h"

#include <fmt/format.h>

#include "qel_core/context/ip_text.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

std::string VirtualIp::to_string() const { return fmt::format("{}/{}", addr, prefix_len); }

base::Result<VirtualIp> parse_virtual_ip(std::string_view text) {
  auto trimmed = trim(text);
  auto slash = trimmed.find('/');
  // With no slash, substr(0, npos) takes the whole trimmed text as the address.
  auto addr = parse_ipv4(trimmed.substr(0, slash));
  if (!addr) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid virtual IP '{}': {}", trimmed,
                       kInvalidIpv4Syntax);
  }
  uint8_t prefix_len = 24;
  if (slash != std::string_view::npos) {
    // Values above 255 fail here as too large; 33 to 255 reach the range check below.
    auto len = parse_unsigned_as<uint8_t>(trimmed.substr(slash + 1));
    if (!len) {
      return base::failf(base::ErrorKind::InvalidInput, "invalid virtual IP prefix '{}': {}",
                         trimmed, to_string(len.error()));
    }
    prefix_len = *len;
  }
  return virtual_ip_net(*addr, prefix_len);
}

base::Result<VirtualIp> virtual_ip_net(base::Ipv4 addr, uint8_t prefix_len) {
  if (prefix_len > 32) return base::fail(base::ErrorKind::InvalidInput, "invalid IP prefix length");
  // In a /31 or /32, every address is the network or broadcast address, so no host address is
  // left.
  if (prefix_len > 30) {
    return base::fail(base::ErrorKind::InvalidInput, "virtual IP prefix must be between 0 and 30");
  }
  base::Ipv4Net net(addr, prefix_len);
  if (addr == net.network() || addr == net.broadcast()) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "virtual IP {}/{} cannot be the network or broadcast address", addr,
                       prefix_len);
  }
  return VirtualIp{addr, prefix_len};
}

}  // namespace qel_core::context
