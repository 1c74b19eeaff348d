#include "qel_core/context/ip_text.h"

namespace qel_core::context {

std::optional<base::Ipv4> parse_ipv4(std::string_view text) { return base::Ipv4::parse(text); }

std::optional<base::Ipv4Net> parse_ipv4_net(std::string_view text) {
  return base::Ipv4Net::parse(text);
}

}  // namespace qel_core::context
