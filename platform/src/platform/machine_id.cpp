#include "platform/machine_id.h"

#include "base/utf8.h"

#include <fstream>
#include <sstream>

namespace platform {

base::Result<std::string> read_machine_id(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::failf(base::ErrorKind::Other, "cannot open {}", path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::failf(base::ErrorKind::Other, "cannot read {}", path.string());
  std::string text = ss.str();
  if (!base::is_valid_utf8(text))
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
