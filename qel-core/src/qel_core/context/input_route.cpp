#include "qel_core/context/input_route.h"

#include <fmt/format.h>

#include "qel_core/context/ip_text.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

base::Result<InputRoute> InputRoute::parse(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
    return base::fail(base::ErrorKind::InvalidInput,
                      "格式错误，应为 net,target_ip  例如: 192.168.0.0/24,10.26.0.2");
  }
  auto net = parse_ipv4_net(trim(text.substr(0, comma)));
  if (!net) {
    return base::failf(base::ErrorKind::InvalidInput, "网络段格式错误: {}", kInvalidIpSyntax);
  }
  auto target = parse_ipv4(trim(text.substr(comma + 1)));
  if (!target) {
    return base::failf(base::ErrorKind::InvalidInput, "目标 IP 格式错误: {}", kInvalidIpv4Syntax);
  }
  return InputRoute{*target, *net};
}

std::string InputRoute::to_string() const { return fmt::format("{},{}", net, target_ip); }

}  // namespace qel_core::context
