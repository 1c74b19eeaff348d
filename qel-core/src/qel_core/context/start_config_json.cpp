// The JSON form of the start configuration: nlohmann stays inside this file.
// Reading goes through a SAX handler of our own, because a parsed
// nlohmann object has already dropped all but one of a repeated member.
#include <nlohmann/json.hpp>

#include <variant>

#include <fmt/format.h>

#include "qel_core/context/start_config.h"
#include "qel_core/context/start_config_keys.h"

namespace qel_core::context {

namespace {

using json = nlohmann::ordered_json;

// Builds a ConfigValue tree, keeping repeated object members.
class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  ConfigValue root;
  std::string error;

  bool null() override { return add(ConfigValue{}); }
  bool boolean(bool v) override {
    ConfigValue x;
    x.type = ConfigValue::Type::Bool;
    x.b = v;
    return add(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    ConfigValue x;
    x.type = ConfigValue::Type::Int;
    x.i = v;
    return add(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    ConfigValue x;
    if (v <= uint64_t(INT64_MAX)) {
      x.type = ConfigValue::Type::Int;
      x.i = int64_t(v);
    } else {
      x.type = ConfigValue::Type::UInt;
      x.u = v;
    }
    return add(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    ConfigValue x;
    x.type = ConfigValue::Type::Float;
    x.f = v;
    return add(std::move(x));
  }
  bool string(string_t& v) override {
    ConfigValue x;
    x.type = ConfigValue::Type::String;
    x.s = std::move(v);
    return add(std::move(x));
  }
  bool binary(binary_t&) override { return add(ConfigValue{}); }
  bool start_object(std::size_t) override {
    ConfigValue x;
    x.type = ConfigValue::Type::Table;
    return open(std::move(x));
  }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    ConfigValue x;
    x.type = ConfigValue::Type::Array;
    return open(std::move(x));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Containers under construction, innermost last; finished values are
  // moved into their parent.
  std::vector<ConfigValue> stack_;
  std::vector<std::string> keys_;  // the member name each open container goes under
  std::string pending_key_;
  static constexpr size_t kMaxDepth = 128;

  bool add(ConfigValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& parent = stack_.back();
    if (parent.type == ConfigValue::Type::Table) {
      parent.entries.emplace_back(std::move(pending_key_), std::move(v));
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }
  bool open(ConfigValue v) {
    // The tree is freed recursively; a document nested deeper than any
    // configuration needs is refused instead of exhausting the stack.
    if (stack_.size() >= kMaxDepth) {
      error = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    keys_.push_back(std::move(pending_key_));
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    ConfigValue done = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return add(std::move(done));
  }
};

// nlohmann's message reads "[json.exception.parse_error.101] parse error at
// line L, column C: <what>; last read: '<input>'". The input excerpt may hold
// the very bytes that were refused (broken UTF-8 would then spread into API
// answers and logs), so only the position and the description are kept.
base::Error json_parse_error(std::string_view what) {
  if (what.empty()) return base::Error(base::ErrorKind::InvalidData, "invalid JSON");
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
    what.remove_prefix(close + 2);
  }
  if (auto last = what.find("; last read:"); last != what.npos) what = what.substr(0, last);
  std::string position;
  constexpr std::string_view kAt = "parse error at ";
  if (what.starts_with(kAt)) {
    auto colon = what.find(": ");
    if (colon != what.npos) {
      position = std::string(what.substr(kAt.size(), colon - kAt.size()));
      what.remove_prefix(colon + 2);
    }
  }
  base::Error e(base::ErrorKind::InvalidData, std::string(what));
  if (!position.empty()) e.context(std::move(position));
  return e;
}

struct JsonWriter {
  json& j;
  std::string_view key;
  void operator()(std::monostate) const {}
  void operator()(bool v) const { set(v); }
  void operator()(uint16_t v) const { set(v); }
  void operator()(const std::string& v) const { set(v); }
  void operator()(const std::vector<std::string>& v) const {
    json a = json::array();
    for (const auto& item : v) a.push_back(item);
    set(std::move(a));
  }
  void set(json v) const { j[std::string(key)] = std::move(v); }
};

json to_json_value(const StartConfig& c) {
  json j = json::object();
  for (const auto& row : start_config_keys::rows())
    std::visit(JsonWriter{j, row.name}, row.written(c));
  return j;
}

}  // namespace

base::Result<ConfigValue> parse_json_tree(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::InvalidData, e.what());
  }
  if (!ok) return std::unexpected(json_parse_error(builder.error));
  return std::move(builder.root);
}

std::string StartConfig::to_json_str() const {
  // Texts that are not UTF-8 are written with replacement characters rather
  // than failing: the record always has a JSON form.
  return to_json_value(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qel_core::context
