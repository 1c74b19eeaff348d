#pragma once
// Socket options that differ between operating systems.

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace platform {

// Binds a socket to one network interface by index, so that its traffic leaves
// through that interface whatever the routing table says (SO_BINDTOIFINDEX,
// which serves both address families). No index leaves the socket untouched;
// index 0 removes the binding.
base::Result<void> bind_to_interface(int fd, std::optional<uint32_t> ifindex);

}  // namespace platform
