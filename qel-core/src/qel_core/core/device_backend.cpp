#include "qel_core/core/device_backend.h"

namespace qel_core::core {

std::array<uint8_t, 6> mac_from_ipv4(base::Ipv4 ip) {
  const auto o = ip.octets();
  return {0x02, 0x00, o[0], o[1], o[2], o[3]};
}

}  // namespace qel_core::core
