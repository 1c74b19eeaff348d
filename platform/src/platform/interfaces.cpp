#include "platform/interfaces.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<uint32_t> interface_index(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE) return std::nullopt;
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return std::nullopt;
  return static_cast<uint32_t>(idx);
}

std::optional<std::string> interface_name(uint32_t index) {
  if (index == 0) return std::nullopt;
  char buf[IF_NAMESIZE] = {};
  if (::if_indextoname(index, buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

base::Result<std::vector<InterfaceInfo>> list_interfaces() {
  struct if_nameindex* all = ::if_nameindex();
  if (all == nullptr) {
    return base::failf(base::ErrorKind::Other, "list interfaces: {}", std::strerror(errno));
  }
  std::vector<InterfaceInfo> out;
  for (struct if_nameindex* p = all; p->if_index != 0 && p->if_name != nullptr; ++p) {
    out.push_back(InterfaceInfo{p->if_index, p->if_name, p->if_name});
  }
  ::if_freenameindex(all);
  return out;
}

}  // namespace platform
