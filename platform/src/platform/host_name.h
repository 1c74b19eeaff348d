#pragma once
// The computer's host name.

#include <optional>
#include <string>

namespace platform {

// None when the name cannot be read or is not UTF-8 text.
std::optional<std::string> host_name();

}  // namespace platform
