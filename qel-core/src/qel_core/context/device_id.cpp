#include "qel_core/context/device_id.h"

#include "base/utf8.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "platform/exe_path.h"
#include "platform/machine_id.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::utils::device_id");
  return log;
}

// Two instances converting their configurations at the same time must not
// each create a different identifier.
std::mutex file_mutex;

}  // namespace

DeviceIdSources DeviceIdSources::system() {
  DeviceIdSources s;
  s.machine_id = [] { return platform::read_machine_id(); };
  s.fallback_file = "device_id";
  if (auto exe = platform::exe_path(); exe && exe->has_parent_path()) {
    s.fallback_file = exe->parent_path() / "device_id";
  }
  return s;
}

std::string random_uuid_v4() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system random source does not fail on Linux; should it, the
    // identifier must still be unpredictable enough to be unique.
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

base::Result<std::string> get_device_id(const DeviceIdSources& sources) {
  if (sources.machine_id) {
    auto id = sources.machine_id();
    if (id) return std::string(trim(*id));
    SPDLOG_LOGGER_WARN(logger(), "Failed to get system ID: {}. Using fallback.", id.error().full());
  }
  std::lock_guard lock(file_mutex);
  const auto& path = sources.fallback_file;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (!in.bad()) {
        auto text = ss.str();
        auto id = trim(text);
        if (base::is_valid_utf8(text) && !id.empty()) return std::string(id);
      }
    }
  }
  auto uuid = random_uuid_v4();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << uuid;
  if (out) out.flush();
  if (!out) {
    SPDLOG_LOGGER_WARN(logger(), "cannot write {}", path.string());
    return base::fail(base::ErrorKind::Other, "Failed to write device_id file");
  }
  return uuid;
}

}  // namespace qel_core::context
