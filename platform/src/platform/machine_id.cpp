#include "platform/machine_id.h"

#include <fstream>
#include <sstream>

namespace platform {

namespace {

bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = uint8_t(s[i]);
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < n; ++k) {
      auto c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

base::Result<std::string> read_machine_id(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::failf(base::ErrorKind::Other, "cannot open {}", path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::failf(base::ErrorKind::Other, "cannot read {}", path.string());
  std::string text = ss.str();
  if (!is_utf8(text))
    return base::failf(base::ErrorKind::InvalidData, "{} is not UTF-8", path.string());
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
  };
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  auto id = text.substr(b, e - b);
  // An empty file (common in container images) or systemd's "uninitialized"
  // marker names no machine: every such host would share one identifier.
  if (id.empty() || id == "uninitialized") {
    return base::failf(base::ErrorKind::InvalidData, "{} holds no machine id", path.string());
  }
  return id;
}

}  // namespace platform
