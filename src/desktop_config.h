#pragma once
// The kernel settings a desktop application saves for this program: listen
// address, port and access token (a TOML file).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel2 {

struct DesktopKernelConfig {
  std::string listen_address = "127.0.0.1";
  uint16_t port = 19099;
  std::string token;
};

// Reads the TOML text; other keys are ignored. Fails on bad TOML, a key
// given twice, a value of the wrong kind or a port outside 0..65535.
base::Result<DesktopKernelConfig> parse_desktop_config(std::string_view text);

}  // namespace qel2
