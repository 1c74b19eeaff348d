/*
 * Turns a table of configuration keys into a StartConfig, writes it back as TOML, and checks it.
 * Each key has one row in kRows that pairs its name with a reader, which checks the value's type
 * and stores it into a field, and a `written` function, which returns the field as absent, bool,
 * u16, string or string list. deserialize, serialize and the JSON writer all walk this one table,
 * so a new key needs both a field and a row. Reader errors carry the value's line and column when
 * known, and validate then applies the rules that span several fields.
 */
#include "qel_core/context/start_config.h"

#include <bitset>
#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "qel_core/context/ip_text.h"
#include "qel_core/context/start_config_keys.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

using Type = ConfigValue::Type;

// A found string as a type error quotes it: escaped, and cut short so that a
// huge value does not end up whole in an error text or a log line.
std::string quote_found(std::string_view s) {
  // The limit is checked before each character, so the result can pass 64 bytes by the last
  // character's encoding; 100 plain 'a's stop after 63 of them (the opening quote plus 63 makes
  // 64) and end in "\"..." to show the cut.
  constexpr size_t kMax = 64;
  std::string out = "\"";
  size_t i = 0;
  for (; i < s.size() && out.size() < kMax;) {
    char32_t c;
    size_t n = utf8_char_at(s, i, c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", uint32_t(c));
    } else {
      out += s.substr(i, n);
    }
    i += n;
  }
  out += i < s.size() ? "\"..." : "\"";
  return out;
}

std::string describe(const ConfigValue& v) {
  switch (v.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", v.b);
    case Type::Int:
      return fmt::format("integer `{}`", v.i);
    case Type::UInt:
      return fmt::format("integer `{}`", v.u);
    case Type::Float: {
      // Keep a whole number recognisable as a floating-point value.
      auto text = fmt::format("{}", v.f);
      // fmt prints 3.0 as "3", which becomes "3.0"; texts such as "1e+20", "inf" or "nan" already
      // hold one of the listed letters and stay unchanged.
      if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Type::String:
      return "string " + quote_found(v.s);
    case Type::Array:
      return "sequence";
    case Type::Table:
      return "map";
    case Type::DateTime:
      return "datetime";
  }
  return "value";
}

base::Error at(const ConfigValue& v, std::string message) {
  base::Error e(base::ErrorKind::InvalidData, std::move(message));
  if (v.line > 0) e.context(fmt::format("line {}, column {}", v.line, v.column));
  return e;
}

base::Error type_error(const ConfigValue& v, std::string_view expected) {
  // A string "abc" where a boolean was expected gives: invalid type: string "abc", expected a
  // boolean.
  return at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

base::Result<std::string> get_string(const ConfigValue& v) {
  if (v.type != Type::String) return std::unexpected(type_error(v, "a string"));
  return v.s;
}

base::Result<std::optional<std::string>> get_opt_string(const ConfigValue& v) {
  // Null reads as absent, so a JSON null clears an option; any other non-string is a type error.
  if (v.type == Type::Null) return std::optional<std::string>();
  auto s = get_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

base::Result<bool> get_bool(const ConfigValue& v) {
  if (v.type != Type::Bool) return std::unexpected(type_error(v, "a boolean"));
  return v.b;
}

base::Result<std::optional<uint16_t>> get_opt_u16(const ConfigValue& v) {
  switch (v.type) {
    case Type::Null:
      return std::optional<uint16_t>();
    case Type::Int:
      // Only integers from 0 to 65535 fit; -1 or 70000 fail with the value quoted.
      if (v.i < 0 || v.i > 65535) {
        return std::unexpected(
            at(v, fmt::format("invalid value: integer `{}`, expected u16", v.i)));
      }
      return std::optional<uint16_t>(uint16_t(v.i));
    case Type::UInt:
      // Every UInt is refused; the JSON reader makes one only for values above INT64_MAX.
      return std::unexpected(at(v, fmt::format("invalid value: integer `{}`, expected u16", v.u)));
    default:
      return std::unexpected(type_error(v, "u16"));
  }
}

// An array whose entries are all strings; each is handed to `each`, which may
// refuse it with its own message.
template <class F>
base::Result<void> for_each_string(const ConfigValue& v, F&& each) {
  // Stops at the first non-string item or the first item `each` refuses, so later items are not
  // looked at; an empty array succeeds.
  if (v.type != Type::Array) return std::unexpected(type_error(v, "a sequence"));
  for (const auto& item : v.items) {
    if (item.type != Type::String) return std::unexpected(type_error(item, "a string"));
    if (auto r = each(item); !r) return r;
  }
  return {};
}

base::Result<std::vector<std::string>> get_strings(const ConfigValue& v) {
  std::vector<std::string> out;
  auto r = for_each_string(v, [&](const ConfigValue& item) -> base::Result<void> {
    out.push_back(item.s);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Wraps a parser error from an entry so it carries the entry's position.
base::Error entry_error(const ConfigValue& item, const base::Error& e) {
  // The parser's error, as full() renders it, becomes the message, and the entry's line and column
  // become the new context.
  return at(item, e.full());
}

}  // namespace

// ---- the key table ----

namespace start_config_keys {
namespace {

using base::Result;

// Each reader template binds a StartConfig member pointer at compile time, so every row gets its
// own function with the common signature; on an error the field is left as it was.
template <auto Field>
Result<void> read_opt_string(const ConfigValue& v, StartConfig& c) {
  auto s = get_opt_string(v);
  if (!s) return std::unexpected(s.error());
  c.*Field = std::move(*s);
  return {};
}

template <auto Field>
Result<void> read_strings(const ConfigValue& v, StartConfig& c) {
  auto s = get_strings(v);
  if (!s) return std::unexpected(s.error());
  c.*Field = std::move(*s);
  return {};
}

template <auto Field>
Result<void> read_bool(const ConfigValue& v, StartConfig& c) {
  auto b = get_bool(v);
  if (!b) return std::unexpected(b.error());
  c.*Field = *b;
  return {};
}

template <auto Field>
Result<void> read_u16(const ConfigValue& v, StartConfig& c) {
  auto n = get_opt_u16(v);
  if (!n) return std::unexpected(n.error());
  c.*Field = *n;
  return {};
}

// A list of strings each parsed into an entry; `parse` returns the entry or
// the error to report at the entry's position. The field changes only when
// every entry parsed.
template <class T, class Parse>
Result<void> read_list(const ConfigValue& v, std::vector<T>& field, Parse&& parse) {
  std::vector<T> list;
  auto r = for_each_string(v, [&](const ConfigValue& item) -> Result<void> {
    base::Result<T> e = parse(item);
    if (!e) return std::unexpected(e.error());
    list.push_back(std::move(*e));
    return {};
  });
  if (r) field = std::move(list);
  return r;
}

Result<void> read_network_code(const ConfigValue& v, StartConfig& c) {
  auto s = get_string(v);
  if (!s) return std::unexpected(s.error());
  c.network_code = std::move(*s);
  return {};
}

Result<void> read_ip(const ConfigValue& v, StartConfig& c) {
  // Null clears the address like the other options; a string goes through parse_virtual_ip and its
  // error is placed at the value's position.
  if (v.type == Type::Null) {
    c.ip.reset();
    return {};
  }
  if (v.type != Type::String) return std::unexpected(type_error(v, "a string"));
  auto ip = parse_virtual_ip(v.s);
  if (!ip) return std::unexpected(entry_error(v, ip.error()));
  c.ip = *ip;
  return {};
}

Result<void> read_input(const ConfigValue& v, StartConfig& c) {
  return read_list(v, c.input, [](const ConfigValue& item) -> Result<context::InputRoute> {
    auto e = context::InputRoute::parse(item.s);
    if (!e) return std::unexpected(entry_error(item, e.error()));
    return e;
  });
}

Result<void> read_subnet_mapping(const ConfigValue& v, StartConfig& c) {
  return read_list(v, c.subnet_mapping,
                   [](const ConfigValue& item) -> Result<context::SubnetMapping> {
                     auto e = context::SubnetMapping::parse(item.s);
                     if (!e) return std::unexpected(entry_error(item, e.error()));
                     return e;
                   });
}

Result<void> read_output(const ConfigValue& v, StartConfig& c) {
  return read_list(v, c.output, [](const ConfigValue& item) -> Result<base::Ipv4Net> {
    auto e = parse_ipv4_net(item.s);
    // The parser's own error is dropped and the fixed syntax message is reported at the entry;
    // read_tunnel_addr does the same.
    if (!e) return std::unexpected(at(item, std::string(kInvalidIpSyntax)));
    return *e;
  });
}

Result<void> read_device_mode(const ConfigValue& v, StartConfig& c) {
  if (v.type != Type::String) return std::unexpected(type_error(v, "a string"));
  auto m = parse_device_mode(v.s);
  // An unknown mode fails with the value given and the three accepted names.
  if (!m) {
    return std::unexpected(
        at(v, fmt::format("unknown variant `{}`, expected one of `no`, `tun`, `tap`", v.s)));
  }
  c.device_mode = *m;
  return {};
}

Result<void> read_no_tun(const ConfigValue& v, StartConfig& c) {
  // Null or a boolean is accepted and stored only so that validate_tunnel can refuse an explicit
  // true.
  if (v.type == Type::Null) {
    c.no_tun.reset();
    return {};
  }
  auto b = get_bool(v);
  if (!b) return std::unexpected(b.error());
  c.no_tun = *b;
  return {};
}

Result<void> read_tunnel_addr(const ConfigValue& v, StartConfig& c) {
  return read_list(v, c.tunnel_addr, [](const ConfigValue& item) -> Result<base::SocketAddr> {
    auto e = base::parse_socket_addr(item.s);
    if (!e) return std::unexpected(at(item, std::string(base::kInvalidSocketAddrSyntax)));
    return *e;
  });
}

template <auto Field>
Written opt_string_value(const StartConfig& c) {
  const auto& v = c.*Field;
  // An absent option yields monostate, which both writers skip, so the key is left out instead of
  // being written empty.
  if (!v) return {};
  return *v;
}

template <auto Field>
Written strings_value(const StartConfig& c) {
  return c.*Field;
}

template <auto Field>
Written bool_value(const StartConfig& c) {
  return c.*Field;
}

template <auto Field>
Written u16_value(const StartConfig& c) {
  const auto& v = c.*Field;
  if (!v) return {};
  return *v;
}

template <class T>
std::string text_of(const T& item) {
  return item.to_string();
}
// This non-template overload wins over the template for base::SocketAddr, whose text comes from
// base::to_string rather than a member.
std::string text_of(const base::SocketAddr& a) { return base::to_string(a); }

// The text form of every entry of a list field.
template <auto Field>
Written texts_value(const StartConfig& c) {
  std::vector<std::string> out;
  out.reserve((c.*Field).size());
  for (const auto& item : c.*Field) out.push_back(text_of(item));
  return out;
}

Written network_code_value(const StartConfig& c) { return c.network_code; }

Written ip_value(const StartConfig& c) {
  if (!c.ip) return {};
  return c.ip->to_string();
}

Written device_mode_value(const StartConfig& c) { return std::string(to_string(c.device_mode)); }

Written no_tun_value(const StartConfig& c) {
  if (!c.no_tun) return {};
  return *c.no_tun;
}

// Every helper sets in_toml to true, so only rows spelled out by hand can leave TOML output.
template <auto Field>
constexpr Row opt_string_row(std::string_view name) {
  return {name, read_opt_string<Field>, opt_string_value<Field>, true};
}
template <auto Field>
constexpr Row strings_row(std::string_view name) {
  return {name, read_strings<Field>, strings_value<Field>, true};
}
template <auto Field>
constexpr Row bool_row(std::string_view name) {
  return {name, read_bool<Field>, bool_value<Field>, true};
}
template <auto Field>
constexpr Row u16_row(std::string_view name) {
  return {name, read_u16<Field>, u16_value<Field>, true};
}

using C = StartConfig;

// The order of the fields in StartConfig, which is the order written.
constexpr Row kRows[] = {
    opt_string_row<&C::config_name>("config_name"),
    opt_string_row<&C::subscription>("subscription"),
    strings_row<&C::server>("server"),
    strings_row<&C::peer_address>("peer_address"),
    strings_row<&C::turn>("turn"),
    strings_row<&C::punch_model>("punch_model"),
    opt_string_row<&C::cert_mode>("cert_mode"),
    {"network_code", read_network_code, network_code_value, true},
    opt_string_row<&C::device_id>("device_id"),
    opt_string_row<&C::device_name>("device_name"),
    opt_string_row<&C::tun_name>("tun_name"),
    opt_string_row<&C::outbound_interface>("outbound_interface"),
    {"ip", read_ip, ip_value, true},
    opt_string_row<&C::password>("password"),
    bool_row<&C::no_punch>("no_punch"),
    bool_row<&C::no_broadcast>("no_broadcast"),
    bool_row<&C::allow_ikev2>("allow_ikev2"),
    bool_row<&C::allow_wireguard>("allow_wireguard"),
    bool_row<&C::compress>("compress"),
    bool_row<&C::rtx>("rtx"),
    bool_row<&C::fec>("fec"),
    {"input", read_input, texts_value<&C::input>, true},
    {"subnet_mapping", read_subnet_mapping, texts_value<&C::subnet_mapping>, true},
    {"output", read_output, texts_value<&C::output>, true},
    bool_row<&C::auto_sync_subnet>("auto_sync_subnet"),
    bool_row<&C::no_nat>("no_nat"),
    {"device_mode", read_device_mode, device_mode_value, true},
    {"no_tun", read_no_tun, no_tun_value, false},
    u16_row<&C::mtu>("mtu"),
    strings_row<&C::port_mapping>("port_mapping"),
    bool_row<&C::allow_mapping>("allow_mapping"),
    strings_row<&C::udp_stun>("udp_stun"),
    strings_row<&C::tcp_stun>("tcp_stun"),
    {"tunnel_addr", read_tunnel_addr, texts_value<&C::tunnel_addr>, true},
    u16_row<&C::tunnel_port>("tunnel_port"),
    opt_string_row<&C::event_script>("event_script"),
};

// The index of network_code, the one key deserialize requires; the static_assert stops the build
// if a reordering of kRows moves that row.
constexpr size_t kNetworkCodeRow = 7;
static_assert(kRows[kNetworkCodeRow].name == "network_code");

// Linear scan over kRows; -1 marks a key that no row reads.
int row_index(std::string_view key) {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].name == key) return int(i);
  }
  return -1;
}

}  // namespace

std::span<const Row> rows() { return kRows; }

}  // namespace start_config_keys

base::Result<StartConfig> StartConfig::deserialize(const ConfigValue& table) {
  using namespace start_config_keys;
  // A root that is not a table, such as a JSON array, fails with "expected struct StartConfig".
  if (table.type != Type::Table) return std::unexpected(type_error(table, "struct StartConfig"));
  StartConfig c;
  // One bit per row records which keys were read, for the duplicate check and the network_code
  // check.
  std::bitset<std::size(kRows)> seen;
  for (const auto& [key, v] : table.entries) {
    int idx = row_index(key);
    // Unknown keys are skipped before the duplicate check, so a repeated unknown key is never an
    // error.
    if (idx < 0) continue;  // unknown keys are ignored whatever their value
    // A key given twice, as in {"mtu":1,"mtu":2}, fails at the second value's position instead of
    // letting the last one win.
    if (seen[size_t(idx)]) return std::unexpected(at(v, fmt::format("duplicate field `{}`", key)));
    seen[size_t(idx)] = true;
    // Readers run in document order and the first failure aborts; fields whose keys are not given
    // keep their defaults.
    if (auto r = kRows[idx].read(v, c); !r) return std::unexpected(r.error());
  }
  // This error has no position, since there is no value to point at.
  if (!seen[kNetworkCodeRow]) {
    return base::fail(base::ErrorKind::InvalidData, "missing field `network_code`");
  }
  return c;
}

std::vector<std::string> unknown_keys(const ConfigValue& table) {
  std::vector<std::string> out;
  // A non-table yields no keys; an unknown key repeated in the table is listed each time.
  if (table.type != Type::Table) return out;
  for (const auto& [key, v] : table.entries) {
    if (start_config_keys::row_index(key) < 0) out.push_back(key);
  }
  return out;
}

std::string unknown_key_warning(std::string_view key) {
  return fmt::format("unknown key '{}' ignored", key);
}

std::vector<std::string> unknown_key_warnings(const ConfigValue& table) {
  const auto keys = unknown_keys(table);
  std::vector<std::string> out;
  // For 20 unknown keys: 16 one-key warnings, then "4 more unknown keys ignored", 17 lines in all.
  for (std::size_t i = 0; i < keys.size() && i < kMaxUnknownKeyWarnings; ++i)
    out.push_back(unknown_key_warning(keys[i]));
  if (keys.size() > kMaxUnknownKeyWarnings)
    out.push_back(
        fmt::format("{} more unknown keys ignored", keys.size() - kMaxUnknownKeyWarnings));
  return out;
}

// ---- writing ----

std::string toml_string(std::string_view text) {
  // Text that is not UTF-8 cannot be written as TOML; such bytes become
  // U+FFFD so that the output stays a readable document.
  std::string valid;
  bool has_quote = false, has_backslash = false, has_apostrophe = false, has_lf = false,
       has_control = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t n = utf8_char_at(text, i, c);
    // A one-byte step over a byte at or above 0x80 is treated as not UTF-8 and replaced by the
    // three bytes of U+FFFD.
    if (n == 1 && uint8_t(text[i]) >= 0x80) {
      valid += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    has_quote |= c == '"';
    has_backslash |= c == '\\';
    has_apostrophe |= c == '\'';
    has_lf |= c == '\n';
    // Tab is left out of the control check because both quoted TOML forms may hold it as is; line
    // feed is tracked apart because neither single-line form may hold it raw.
    has_control |= (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
    valid.append(text.substr(i, n));
    i += n;
  }
  // `abc` is written "abc"; `C:\dir` becomes 'C:\dir', since a literal string keeps backslashes as
  // they are; text with an apostrophe as well as a quote or backslash, or with a line feed or
  // control character, gets the escaped form.
  if (!has_quote && !has_backslash && !has_lf && !has_control) return "\"" + valid + "\"";
  if (!has_apostrophe && !has_lf && !has_control) return "'" + valid + "'";
  std::string out = "\"";
  append_toml_escaped(out, valid, /*keep_line_feeds=*/false, /*keep_tabs=*/false);
  out += "\"";
  return out;
}

namespace {

void write_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

void write_strings(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += key;
  out += " = ";
  // An empty list gives "[]", one item stays inline as ["a"], and more items go one per line,
  // indented four spaces, each followed by a comma, which TOML arrays allow after the last item
  // too.
  if (items.empty()) {
    out += "[]\n";
  } else if (items.size() == 1) {
    // Appended piece by piece: `"[" + std::string&&` trips a false g++ 12
    // -Wrestrict at -O3.
    out += '[';
    out += toml_string(items[0]);
    out += "]\n";
  } else {
    out += "[\n";
    for (const auto& item : items) {
      out += "    ";
      out += toml_string(item);
      out += ",\n";
    }
    out += "]\n";
  }
}

struct TomlWriter {
  std::string& out;
  std::string_view key;
  void operator()(std::monostate) const {}
  void operator()(bool v) const { write_line(out, key, v ? "true" : "false"); }
  void operator()(uint16_t v) const { write_line(out, key, std::to_string(v)); }
  void operator()(const std::string& v) const { write_line(out, key, toml_string(v)); }
  void operator()(const std::vector<std::string>& v) const { write_strings(out, key, v); }
};

}  // namespace

std::string StartConfig::serialize() const {
  std::string out;
  for (const auto& row : start_config_keys::rows()) {
    // Only rows with in_toml false are skipped, here no_tun alone, so TOML output never carries
    // the removed key; to_json_value visits every row regardless.
    if (row.in_toml) std::visit(TomlWriter{out, row.name}, row.written(*this));
  }
  return out;
}

// ---- checks ----

base::Result<void> StartConfig::validate_tunnel() const {
  // An absent no_tun compares unequal to true, so only an explicit true fails and no_tun = false
  // passes.
  if (no_tun == true) {
    return base::fail(base::ErrorKind::InvalidInput,
                      "configuration key 'no_tun' was removed; use device_mode = \"no|tun|tap\"");
  }
  if (!tunnel_addr.empty() && tunnel_port) {
    return base::fail(base::ErrorKind::InvalidInput,
                      "tunnel_addr and tunnel_port cannot be configured together");
  }
  bool seen_v4 = false, seen_v6 = false;
  for (size_t i = 0; i < tunnel_addr.size(); ++i) {
    const auto& a = tunnel_addr[i];
    bool& seen = a.address().is_v6() ? seen_v6 : seen_v4;
    if (seen) {
      return base::fail(base::ErrorKind::InvalidInput,
                        "tunnel_addr supports at most one address per IP family");
    }
    seen = true;
    if (i > 0 && a.port() != tunnel_addr[i - 1].port()) {
      return base::fail(base::ErrorKind::InvalidInput,
                        "all tunnel_addr entries must use the same port");
    }
  }
  return {};
}

base::Result<void> StartConfig::validate() const {
  if (auto r = validate_tunnel(); !r) return r;
  // Exactly one server, or a given virtual IP, passes; otherwise the message differs between no
  // server and several servers.
  if (server.size() == 1 || ip) return {};
  if (server.empty()) {
    return base::fail(base::ErrorKind::InvalidInput, "未配置服务器时必须指定虚拟 IP");
  }
  return base::fail(base::ErrorKind::InvalidInput, "配置多个服务器时必须指定虚拟 IP");
}

std::filesystem::path config_file_path(std::string_view file_name) {
  return std::filesystem::path("qel_config") / std::filesystem::path(file_name);
}

}  // namespace qel_core::context
