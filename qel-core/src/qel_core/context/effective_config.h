#pragma once
// The effective configuration of a running instance as TOML text, for
// reading only (never parsed back): a comment header, then one "key = value"
// line per key that differs from its default, keys in byte order.

#include <string>
#include <string_view>

#include "qel_core/context/core_config.h"

namespace qel_core::context {

struct RenderOptions {
  // Shown as "***": the text is served over the management API.
  bool mask_password = false;
};

std::string render_effective_config(const CoreConfig& config, RenderOptions options = {});

// The TOML form of one text value as the renderer chooses it (basic, literal,
// multi-line or escaped, by what the text contains).
std::string effective_toml_string(std::string_view text);

}  // namespace qel_core::context
