/*
 * Resolves this node's device identifier in order: the injected machine-id source, then the
 * fallback file, then a fresh version-4 UUID written to that file. The file step runs under one
 * process-wide mutex, so concurrent callers read or create the same file. Random bytes come from
 * the RandomSource generator, with the random device as a second source.
 */
#include "qel_core/context/device_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/exe_path.h"
#include "platform/machine_id.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

const base::log::Logger& logger() {
  // Created once, on first use, as a function-local static.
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
  // When the executable path is unknown or has no parent, the relative "device_id" resolves
  // against the working directory.
  if (auto exe = platform::exe_path(); exe && exe->has_parent_path()) {
    s.fallback_file = exe->parent_path() / "device_id";
  }
  return s;
}

RandomSource RandomSource::system() {
  RandomSource s;
  // RAND_bytes reports success with 1; any other result counts as failure.
  s.generator = [](std::span<uint8_t> out) { return RAND_bytes(out.data(), int(out.size())) == 1; };
  s.device = "/dev/urandom";
  return s;
}

base::Result<std::string> random_uuid_v4(const RandomSource& random) {
  uint8_t b[16];
  // An empty generator also falls through to the random device. A short read there fails rather
  // than leaving part of the buffer unfilled.
  if (!random.generator || !random.generator(b)) {
    // The generator does not fail on Linux; should it, the random device is
    // asked directly. An identifier from anything less than 16 random bytes
    // could collide with another node's, so there is none then.
    std::ifstream in(random.device, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(b), sizeof b)) {
      return base::failf(base::ErrorKind::Other, "no random bytes for a device id from {}",
                         random.device.string());
    }
  }
  // These set the version nibble to 4 and the top two bits of byte 8 to binary 10, e.g. b[6]=0xA7
  // becomes 0x47 and b[8]=0xFF becomes 0xBF.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  // Groups the 32 hex digits as 8-4-4-4-12 with four hyphens, 36 characters in all.
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

namespace {

// The whole text to `path`, replacing what was there; the OS error on failure.
base::Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC replaces any earlier content; the 0666 mode is narrowed by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::last_os_fail();
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is retried, and partial writes continue from where remove_prefix left
    // off.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = base::last_os_fail();
      ::close(fd);
      return err;
    }
    text.remove_prefix(size_t(n));
  }
  // An EINTR from close is not treated as a failure.
  if (::close(fd) != 0 && errno != EINTR) return base::last_os_fail();
  return {};
}

}  // namespace

base::Result<std::string> get_device_id(const DeviceIdSources& sources) {
  if (sources.machine_id) {
    auto id = sources.machine_id();
    // A successful machine-id read is returned trimmed, and the file is never consulted then.
    if (id) return std::string(trim(*id));
    SPDLOG_LOGGER_WARN(logger(), "Failed to get system ID: {}. Using fallback.", id.error().full());
  }
  // The lock spans read, check and create, so two callers cannot each write a different UUID.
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
        // The content must be valid UTF-8 and non-blank after trimming; otherwise a new UUID
        // overwrites the file.
        if (base::is_valid_utf8(text) && !id.empty()) return std::string(id);
      }
    }
  }
  auto uuid = random_uuid_v4(sources.random);
  if (!uuid) return std::unexpected(uuid.error());
  // If the write fails, the generated UUID is discarded and the call fails.
  if (auto w = write_file(path, *uuid); !w) {
    SPDLOG_LOGGER_WARN(logger(), "cannot write {}: {}", path.string(), w.error().full());
    return base::with_context(std::move(w), "Failed to write device_id file");
  }
  return uuid;
}

}  // namespace qel_core::context
