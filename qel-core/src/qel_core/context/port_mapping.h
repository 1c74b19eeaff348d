#pragma once
// A local listening socket forwarded to a destination behind another node.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/socket_addr.h"

namespace qel_core::context {

struct PortMapping {
  uint8_t protocol = 6;  // IP protocol number: 6 TCP, 17 UDP
  base::SocketAddr src_addr;
  base::Ipv4 virtual_target_ip;
  std::string destination;  // host name or address, as written
  uint16_t dst_port = 0;    // 1-65535

  // "tcp://0.0.0.0:8080-10.26.0.3-192.168.1.10:80"; the text is not trimmed.
  static base::Result<PortMapping> from_str(std::string_view text);
  std::string to_string() const;

  bool operator==(const PortMapping&) const = default;
};

}  // namespace qel_core::context
