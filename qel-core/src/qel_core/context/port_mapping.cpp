#include "qel_core/context/port_mapping.h"

#include <fmt/format.h>

#include "qel_core/context/ip_text.h"
#include "qel_core/context/server_address.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

base::Result<PortMapping> PortMapping::from_str(std::string_view text) {
  auto fail = [](std::string msg) {
    return base::fail(base::ErrorKind::InvalidInput, std::move(msg));
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("missing '://'");
  auto scheme = text.substr(0, sep);
  auto lower = to_lower(scheme);
  PortMapping m;
  if (lower == "tcp") {
    m.protocol = 6;
  } else if (lower == "udp") {
    m.protocol = 17;
  } else {
    return fail(fmt::format("unknown protocol: {}", scheme));
  }
  // At most three pieces: the destination keeps any further '-'.
  auto rest = text.substr(sep + 3);
  auto dash1 = rest.find('-');
  auto src_text = rest.substr(0, dash1);
  auto src = base::parse_socket_addr(src_text);
  if (!src) return fail(fmt::format("invalid src_addr: {}", base::kInvalidSocketAddrSyntax));
  m.src_addr = *src;
  if (dash1 == std::string_view::npos) return fail("missing virtual_target_ip");
  rest = rest.substr(dash1 + 1);
  auto dash2 = rest.find('-');
  auto vip = parse_ipv4(rest.substr(0, dash2));
  if (!vip) return fail(fmt::format("invalid virtual_target_ip: {}", kInvalidIpv4Syntax));
  m.virtual_target_ip = *vip;
  if (dash2 == std::string_view::npos) return fail("missing destination");
  auto dest = rest.substr(dash2 + 1);
  auto split = context::rsplit_once_colon(dest);
  if (!split) return fail("missing dst port");
  auto port = context::parse_port(split->second);
  if (!port) return fail(fmt::format("invalid dst_port: {}", context::to_string(port.error())));
  if (*port == 0) return fail("invalid dst port: 0");
  m.destination = std::string(split->first);
  m.dst_port = *port;
  return m;
}

std::string PortMapping::to_string() const {
  std::string_view scheme = protocol == 6 ? "tcp" : protocol == 17 ? "udp" : "unknown";
  return fmt::format("{}://{}-{}-{}:{}", scheme, src_addr, virtual_target_ip, destination,
                     dst_port);
}

}  // namespace qel_core::context
