#pragma once
// The node's stable device identifier when the configuration does not give
// one: the machine identifier, else a random UUID kept in a "device_id" file
// beside the executable.

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace qel_core::context {

struct DeviceIdSources {
  std::function<base::Result<std::string>()> machine_id;
  std::filesystem::path fallback_file;

  // The machine id of this system and "device_id" beside the executable (in
  // the working directory when the executable's directory is unknown).
  static DeviceIdSources system();
};

// The machine id when it can be read; otherwise (after a warning) the
// trimmed content of the fallback file, created with a new UUID when missing,
// unreadable or blank. Fails only when that file cannot be written:
// "Failed to write device_id file".
base::Result<std::string> get_device_id(const DeviceIdSources& sources = DeviceIdSources::system());

// 16 random bytes as a version-4 UUID: 36 lower-case characters.
std::string random_uuid_v4();

}  // namespace qel_core::context
