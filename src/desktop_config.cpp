/*
 * Parses the desktop application's TOML settings into DesktopKernelConfig, starting from its
 * defaults and overwriting only the keys present; any syntax or type error becomes an InvalidData
 * failure whose message names the key or the position.
 */
#include "desktop_config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

namespace qel2 {

base::Result<DesktopKernelConfig> parse_desktop_config(std::string_view text) {
  auto bad = [](std::string why) {
    return base::fail(base::ErrorKind::InvalidData, std::move(why));
  };
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The start position of the TOML error goes into the message as line and column.
    const auto& at = e.source().begin;
    return bad(fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
  }
  DesktopKernelConfig cfg;
  if (auto* v = table.get("listen_address")) {
    auto s = v->value<std::string>();
    // Both checks must pass: the node must be a string node and must yield a string.
    if (!v->is_string() || !s)
      return bad("invalid type for key `listen_address`, expected a string");
    cfg.listen_address = *s;
  }
  if (auto* v = table.get("port")) {
    if (!v->is_integer()) return bad("invalid type for key `port`, expected an integer");
    auto n = v->as_integer()->get();
    // The range is checked on the 64-bit TOML integer before narrowing, so 70000 fails instead of
    // wrapping to 4464.
    if (n < 0 || n > 65535)
      return bad(
          fmt::format("invalid value {} for key `port`, expected an integer in 0..65535", n));
    cfg.port = static_cast<uint16_t>(n);
  }
  if (auto* v = table.get("token")) {
    if (!v->is_string()) return bad("invalid type for key `token`, expected a string");
    cfg.token = v->as_string()->get();
  }
  return cfg;
}

}  // namespace qel2
