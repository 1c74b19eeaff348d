#pragma once
// The node's stable device identifier when the configuration does not give
// one: the machine identifier, else a random UUID kept in a "device_id" file
// beside the executable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace qel_core::context {

// Where random bytes come from: the library's generator first, then the
// system's random device.
struct RandomSource {
  // Fills the span; false when it could not.
  std::function<bool(std::span<uint8_t>)> generator;
  std::filesystem::path device;

  // OpenSSL's generator and /dev/urandom.
  static RandomSource system();
};

struct DeviceIdSources {
  std::function<base::Result<std::string>()> machine_id;
  std::filesystem::path fallback_file;
  RandomSource random = RandomSource::system();

  // The machine id of this system and "device_id" beside the executable (in
  // the working directory when the executable's directory is unknown).
  static DeviceIdSources system();
};

// The machine id when it can be read; otherwise (after a warning) the
// trimmed content of the fallback file, created with a new UUID when missing,
// unreadable or blank. Fails when no random identifier can be made (nothing
// is written then) or when that file cannot be written: "Failed to write
// device_id file" with the system's reason as the cause.
base::Result<std::string> get_device_id(const DeviceIdSources& sources = DeviceIdSources::system());

// 16 random bytes as a version-4 UUID: 36 lower-case characters. Fails when
// neither source delivers all 16 bytes.
base::Result<std::string> random_uuid_v4(const RandomSource& random = RandomSource::system());

}  // namespace qel_core::context
