// The TOML side of the start configuration: toml++ stays inside this file.
#include <algorithm>
#include <climits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "qel_core/context/start_config.h"

namespace qel_core::context {

namespace {

// Records where the node begins in the source text, as the line and column of its first character,
// so later errors can point back into the document.
void set_position(ConfigValue& out, const toml::source_region& src) {
  out.line = src.begin.line;
  out.column = src.begin.column;
}

// Copies a toml++ node into the format-free tree, recursing through tables and arrays; every node,
// nested ones included, keeps its own position.
ConfigValue convert(const toml::node& node) {
  ConfigValue out;
  set_position(out, node.source());
  switch (node.type()) {
    case toml::node_type::table: {
      out.type = ConfigValue::Type::Table;
      const auto& tbl = *node.as_table();
      // toml++ keeps keys sorted; the reader wants them in document order.
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      for (const auto& [k, v] : tbl) entries.emplace_back(&k, &v);
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
      });
      for (const auto& [k, v] : entries)
        out.entries.emplace_back(std::string(k->str()), convert(*v));
      break;
    }
    case toml::node_type::array:
      out.type = ConfigValue::Type::Array;
      for (const auto& item : *node.as_array()) out.items.push_back(convert(item));
      break;
    case toml::node_type::string:
      out.type = ConfigValue::Type::String;
      out.s = node.as_string()->get();
      break;
    case toml::node_type::integer:
      out.type = ConfigValue::Type::Int;
      out.i = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.type = ConfigValue::Type::Float;
      out.f = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.type = ConfigValue::Type::Bool;
      out.b = node.as_boolean()->get();
      break;
    // Any other node type lands here; toml++ streams its date or time value, and that text is kept
    // in `s`.
    default: {
      // Dates and times keep their text, so equal ones compare equal.
      out.type = ConfigValue::Type::DateTime;
      std::ostringstream text;
      node.visit([&](const auto& value) { text << value; });
      out.s = text.str();
      break;
    }
  }
  return out;
}

// Declared ahead because put_value and these two fillers call each other for nested arrays and
// tables.
base::Result<void> fill_array(const ConfigValue& v, toml::array& out);
base::Result<void> fill_table(const ConfigValue& v, toml::table& out);

// Hands the toml++ form of one tree value to `put`. Dates and times cannot
// be rebuilt and fail, as does a null (which TOML lacks).
template <class Put>
base::Result<void> put_value(const ConfigValue& v, Put&& put) {
  switch (v.type) {
    case ConfigValue::Type::Bool:
      put(v.b);
      return {};
    case ConfigValue::Type::Int:
      put(v.i);
      return {};
    case ConfigValue::Type::UInt:
      // TOML integers are signed 64-bit, so an unsigned value above INT64_MAX, such as 2^63, has
      // no form and is refused.
      if (v.u > uint64_t(INT64_MAX)) {
        return base::fail(base::ErrorKind::InvalidInput, "integer out of range");
      }
      put(int64_t(v.u));
      return {};
    case ConfigValue::Type::Float:
      put(v.f);
      return {};
    case ConfigValue::Type::String:
      put(v.s);
      return {};
    case ConfigValue::Type::Array: {
      toml::array arr;
      if (auto ok = fill_array(v, arr); !ok) return ok;
      put(std::move(arr));
      return {};
    }
    case ConfigValue::Type::Table: {
      toml::table tbl;
      if (auto ok = fill_table(v, tbl); !ok) return ok;
      put(std::move(tbl));
      return {};
    }
    case ConfigValue::Type::DateTime:
    case ConfigValue::Type::Null:
      break;
  }
  return base::fail(base::ErrorKind::InvalidInput, "value has no TOML form");
}

// Stops at the first item with no TOML form and returns its error; items already pushed stay in
// `out`.
base::Result<void> fill_array(const ConfigValue& v, toml::array& out) {
  for (const auto& item : v.items) {
    auto ok = put_value(item, [&](auto&& x) { out.push_back(std::forward<decltype(x)>(x)); });
    if (!ok) return ok;
  }
  return {};
}

base::Result<void> fill_table(const ConfigValue& v, toml::table& out) {
  for (const auto& [key, item] : v.entries) {
    // Because of insert_or_assign, a key that appears twice in `entries` ends with its last value.
    auto ok = put_value(item, [&, &key = key](auto&& x) {
      out.insert_or_assign(key, std::forward<decltype(x)>(x));
    });
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

// Parses TOML text into the tree. toml::parse reports failures by throwing, and they are turned
// into errors here.
base::Result<ConfigValue> parse_toml_tree(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    base::Error err(base::ErrorKind::InvalidData, std::string(e.description()));
    err.context(fmt::format("line {}, column {}", e.source().begin.line, e.source().begin.column));
    return std::unexpected(std::move(err));
  } catch (const std::exception& e) {
    // Any other exception has no position, so only its message is kept.
    return base::fail(base::ErrorKind::InvalidData, e.what());
  }
  return convert(root);
}

base::Result<std::string> write_toml_tree(const ConfigValue& table) {
  // Only a table can be a TOML document root, so any other tree fails before anything is built.
  if (table.type != ConfigValue::Type::Table) {
    return base::fail(base::ErrorKind::InvalidInput, "root must be a table");
  }
  toml::table root;
  if (auto ok = fill_table(table, root); !ok) return base::fail(std::move(ok.error()));
  std::ostringstream out;
  // toml_formatter renders the whole table, nested tables and arrays included.
  out << toml::toml_formatter(root);
  auto text = out.str();
  // Non-empty output ends with a line feed; an empty table gives an empty string.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Two stages: syntax errors come from the parse, and key and value checks are left to deserialize
// on the tree.
base::Result<StartConfig> StartConfig::from_toml_str(std::string_view text) {
  auto tree = parse_toml_tree(text);
  if (!tree) return std::unexpected(tree.error());
  return deserialize(*tree);
}

}  // namespace qel_core::context
