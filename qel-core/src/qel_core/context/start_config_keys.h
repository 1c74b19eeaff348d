#pragma once
// The keys of the start configuration as one table, shared by the reader and
// both writers so that a key is named, read and written in one place. Internal
// to the start-configuration files.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "qel_core/context/config_value.h"

namespace qel_core::context {

struct StartConfig;

namespace start_config_keys {

// A field as the writers see it: absent (nothing written), a flag, a number,
// a text, or a list of texts. Each writer renders these in its own format.
using Written = std::variant<std::monostate, bool, uint16_t, std::string, std::vector<std::string>>;

struct Row {
  std::string_view name;
  // Reads the document's value of the key into the record; the error carries
  // the message and, where known, the value's position.
  base::Result<void> (*read)(const ConfigValue& v, StartConfig& c);
  // The field's value for the writers.
  Written (*written)(const StartConfig& c);
  // False for the removed `no_tun` key, which the TOML writer drops; the
  // JSON form carries it.
  bool in_toml;
};

// Every key, in the order the writers emit them.
std::span<const Row> rows();

}  // namespace start_config_keys
}  // namespace qel_core::context
