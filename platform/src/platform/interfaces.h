#pragma once
// Network interface lookup by index and name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct InterfaceInfo {
  uint32_t index = 0;
  std::string name;  // the system's interface name
  // What a user would call it: on Linux the link's alias (`ip link set X
  // alias Y`, IFLA_IFALIAS), else the name itself.
  std::string friendly_name;
};

// The index of the interface `name`; nullopt when there is none.
std::optional<uint32_t> interface_index(const std::string& name);
// The name of interface `index`; nullopt when there is none.
std::optional<std::string> interface_name(uint32_t index);
// Every interface of the calling thread's network namespace, in the system's
// order, read over rtnetlink.
base::Result<std::vector<InterfaceInfo>> list_interfaces();

}  // namespace platform
