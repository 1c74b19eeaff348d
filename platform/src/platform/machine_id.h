#pragma once
// The machine's stable identifier: the systemd machine id on Linux.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace platform {

// The content of `path`, trimmed of white space at both ends. Fails when the
// file cannot be read, is not UTF-8 text, or holds no id (empty, or systemd's
// "uninitialized").
base::Result<std::string> read_machine_id(const std::filesystem::path& path = "/etc/machine-id");

}  // namespace platform
