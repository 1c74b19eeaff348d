#pragma once
// A parsed configuration document, independent of its text format: the TOML
// and JSON readers both produce this tree and the start-configuration reader
// walks it. Tables keep document order and repeated keys, so that the first
// failure in the document is the one reported.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qel_core::context {

struct ConfigValue {
  enum class Type : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Table, DateTime };

  Type type = Type::Null;
  bool b = false;
  int64_t i = 0;   // Int
  uint64_t u = 0;  // UInt: a JSON integer above the signed range
  double f = 0;
  std::string s;
  std::vector<ConfigValue> items;                            // Array
  std::vector<std::pair<std::string, ConfigValue>> entries;  // Table
  // Where the value starts in the text (1-based), 0 when unknown.
  uint32_t line = 0;
  uint32_t column = 0;

  // Declared here and defined below, once the type is complete: a table's
  // entries hold the type itself, and clang, checking std::pair's traits,
  // would otherwise need the implicit members while it is still incomplete.
  ConfigValue();
  ~ConfigValue();
  ConfigValue(const ConfigValue&);
  ConfigValue(ConfigValue&&) noexcept;
  ConfigValue& operator=(const ConfigValue&);
  ConfigValue& operator=(ConfigValue&&) noexcept;

  // The first member named `key` of a table; none otherwise.
  const ConfigValue* find(std::string_view key) const;
};

inline ConfigValue::ConfigValue() = default;
inline ConfigValue::~ConfigValue() = default;
inline ConfigValue::ConfigValue(const ConfigValue&) = default;
inline ConfigValue::ConfigValue(ConfigValue&&) noexcept = default;
inline ConfigValue& ConfigValue::operator=(const ConfigValue&) = default;
inline ConfigValue& ConfigValue::operator=(ConfigValue&&) noexcept = default;

inline const ConfigValue* ConfigValue::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Parses a whole JSON document into the tree, repeated members kept (for
// documents that embed a start configuration, such as a subscription state
// file whose `last_good_config` member goes to StartConfig::deserialize).
base::Result<ConfigValue> parse_json_tree(std::string_view text);

// Parses a TOML document into the tree, keys in document order.
base::Result<ConfigValue> parse_toml_tree(std::string_view text);

// A table as a TOML document in the writer's standard layout, keys in
// ascending order (comments and the former layout are not kept). Dates and
// times have no form here and fail.
base::Result<std::string> write_toml_tree(const ConfigValue& table);

}  // namespace qel_core::context
