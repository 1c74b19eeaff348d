#pragma once
// Where the running executable lives.

#include <filesystem>

#include "base/error.h"

namespace platform {

// The absolute path of the running executable.
base::Result<std::filesystem::path> exe_path();

}  // namespace platform
