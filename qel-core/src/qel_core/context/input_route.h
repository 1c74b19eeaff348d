#pragma once
// A point-to-network route: traffic for `net` goes through the node
// `target_ip` of the virtual network.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"

namespace qel_core::context {

struct InputRoute {
  base::Ipv4 target_ip;
  base::Ipv4Net net;  // address as written

  // "net,target_ip", e.g. "192.168.0.0/24,10.26.0.2"; pieces are trimmed.
  static base::Result<InputRoute> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const InputRoute&) const = default;
};

}  // namespace qel_core::context
