#include "qel_core/context/ip_target.h"

#include "qel_core/context/ip_text.h"

namespace qel_core::context {

base::Result<base::Ipv4Net> parse_ip_target(std::string_view piece) {
  if (piece.find('/') != std::string_view::npos) {
    auto net = parse_ipv4_net(piece);
    if (!net) return base::fail(base::ErrorKind::InvalidInput, std::string(kInvalidIpSyntax));
    return *net;
  }
  auto ip = parse_ipv4(piece);
  if (!ip) return base::fail(base::ErrorKind::InvalidInput, std::string(kInvalidIpv4Syntax));
  return base::Ipv4Net(*ip, 32);
}

std::string format_ip_target(const base::Ipv4Net& target) {
  if (target.prefix_len() == 32) return target.addr().to_string();
  return target.to_string();
}

}  // namespace qel_core::context
