#include "qel_core/context/start_config.h"

#include <array>
#include <bitset>

#include <fmt/format.h>

#include "qel_core/context/ip_text.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

using Type = ConfigValue::Type;

constexpr std::array<std::string_view, 36> kKeys = {
    "config_name",
    "subscription",
    "server",
    "peer_address",
    "turn",
    "punch_model",
    "cert_mode",
    "network_code",
    "device_id",
    "device_name",
    "tun_name",
    "outbound_interface",
    "ip",
    "password",
    "no_punch",
    "no_broadcast",
    "allow_ikev2",
    "allow_wireguard",
    "compress",
    "rtx",
    "fec",
    "input",
    "subnet_mapping",
    "output",
    "auto_sync_subnet",
    "no_nat",
    "device_mode",
    "no_tun",
    "mtu",
    "port_mapping",
    "allow_mapping",
    "udp_stun",
    "tcp_stun",
    "tunnel_addr",
    "tunnel_port",
    "event_script",
};

int key_index(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return int(i);
  }
  return -1;
}

// A found string as a type error quotes it: escaped, and cut short so that a
// huge value does not end up whole in an error text or a log line.
std::string quote_found(std::string_view s) {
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
  return at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

base::Result<std::string> get_string(const ConfigValue& v) {
  if (v.type != Type::String) return std::unexpected(type_error(v, "a string"));
  return v.s;
}

base::Result<std::optional<std::string>> get_opt_string(const ConfigValue& v) {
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
      if (v.i < 0 || v.i > 65535) {
        return std::unexpected(
            at(v, fmt::format("invalid value: integer `{}`, expected u16", v.i)));
      }
      return std::optional<uint16_t>(uint16_t(v.i));
    case Type::UInt:
      return std::unexpected(at(v, fmt::format("invalid value: integer `{}`, expected u16", v.u)));
    default:
      return std::unexpected(type_error(v, "u16"));
  }
}

// An array whose entries are all strings; each is handed to `each`, which may
// refuse it with its own message.
template <class F>
base::Result<void> for_each_string(const ConfigValue& v, F&& each) {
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
  return at(item, e.full());
}

}  // namespace

base::Result<StartConfig> StartConfig::deserialize(const ConfigValue& table) {
  if (table.type != Type::Table) return std::unexpected(type_error(table, "struct StartConfig"));
  StartConfig c;
  std::bitset<kKeys.size()> seen;
  bool have_network_code = false;

  for (const auto& [key, v] : table.entries) {
    int idx = key_index(key);
    if (idx < 0) continue;  // unknown keys are ignored whatever their value
    if (seen[size_t(idx)]) return std::unexpected(at(v, fmt::format("duplicate field `{}`", key)));
    seen[size_t(idx)] = true;

    base::Result<void> r;
    auto set_opt_string = [&](std::optional<std::string>& field) {
      auto s = get_opt_string(v);
      if (!s) return base::Result<void>(std::unexpected(s.error()));
      field = std::move(*s);
      return base::Result<void>();
    };
    auto set_strings = [&](std::vector<std::string>& field) {
      auto s = get_strings(v);
      if (!s) return base::Result<void>(std::unexpected(s.error()));
      field = std::move(*s);
      return base::Result<void>();
    };
    auto set_bool = [&](bool& field) {
      auto b = get_bool(v);
      if (!b) return base::Result<void>(std::unexpected(b.error()));
      field = *b;
      return base::Result<void>();
    };
    auto set_u16 = [&](std::optional<uint16_t>& field) {
      auto n = get_opt_u16(v);
      if (!n) return base::Result<void>(std::unexpected(n.error()));
      field = *n;
      return base::Result<void>();
    };

    std::string_view k = key;
    if (k == "config_name") {
      r = set_opt_string(c.config_name);
    } else if (k == "subscription") {
      r = set_opt_string(c.subscription);
    } else if (k == "server") {
      r = set_strings(c.server);
    } else if (k == "peer_address") {
      r = set_strings(c.peer_address);
    } else if (k == "turn") {
      r = set_strings(c.turn);
    } else if (k == "punch_model") {
      r = set_strings(c.punch_model);
    } else if (k == "cert_mode") {
      r = set_opt_string(c.cert_mode);
    } else if (k == "network_code") {
      auto s = get_string(v);
      if (s) {
        c.network_code = std::move(*s);
        have_network_code = true;
      } else {
        r = std::unexpected(s.error());
      }
    } else if (k == "device_id") {
      r = set_opt_string(c.device_id);
    } else if (k == "device_name") {
      r = set_opt_string(c.device_name);
    } else if (k == "tun_name") {
      r = set_opt_string(c.tun_name);
    } else if (k == "outbound_interface") {
      r = set_opt_string(c.outbound_interface);
    } else if (k == "ip") {
      if (v.type == Type::Null) {
        c.ip.reset();
      } else if (v.type != Type::String) {
        r = std::unexpected(type_error(v, "a string"));
      } else if (auto ip = parse_virtual_ip(v.s)) {
        c.ip = *ip;
      } else {
        r = std::unexpected(entry_error(v, ip.error()));
      }
    } else if (k == "password") {
      r = set_opt_string(c.password);
    } else if (k == "no_punch") {
      r = set_bool(c.no_punch);
    } else if (k == "no_broadcast") {
      r = set_bool(c.no_broadcast);
    } else if (k == "allow_ikev2") {
      r = set_bool(c.allow_ikev2);
    } else if (k == "allow_wireguard") {
      r = set_bool(c.allow_wireguard);
    } else if (k == "compress") {
      r = set_bool(c.compress);
    } else if (k == "rtx") {
      r = set_bool(c.rtx);
    } else if (k == "fec") {
      r = set_bool(c.fec);
    } else if (k == "input") {
      std::vector<tun::InputRoute> list;
      r = for_each_string(v, [&](const ConfigValue& item) -> base::Result<void> {
        auto e = tun::InputRoute::parse(item.s);
        if (!e) return std::unexpected(entry_error(item, e.error()));
        list.push_back(*e);
        return {};
      });
      if (r) c.input = std::move(list);
    } else if (k == "subnet_mapping") {
      std::vector<nat::SubnetMapping> list;
      r = for_each_string(v, [&](const ConfigValue& item) -> base::Result<void> {
        auto e = nat::SubnetMapping::parse(item.s);
        if (!e) return std::unexpected(entry_error(item, e.error()));
        list.push_back(*e);
        return {};
      });
      if (r) c.subnet_mapping = std::move(list);
    } else if (k == "output") {
      std::vector<base::Ipv4Net> list;
      r = for_each_string(v, [&](const ConfigValue& item) -> base::Result<void> {
        auto e = parse_ipv4_net(item.s);
        if (!e) return std::unexpected(at(item, std::string(kInvalidIpSyntax)));
        list.push_back(*e);
        return {};
      });
      if (r) c.output = std::move(list);
    } else if (k == "auto_sync_subnet") {
      r = set_bool(c.auto_sync_subnet);
    } else if (k == "no_nat") {
      r = set_bool(c.no_nat);
    } else if (k == "device_mode") {
      if (v.type != Type::String) {
        r = std::unexpected(type_error(v, "a string"));
      } else if (auto m = parse_device_mode(v.s)) {
        c.device_mode = *m;
      } else {
        r = std::unexpected(
            at(v, fmt::format("unknown variant `{}`, expected one of `no`, `tun`, `tap`", v.s)));
      }
    } else if (k == "no_tun") {
      if (v.type == Type::Null) {
        c.no_tun.reset();
      } else if (auto b = get_bool(v)) {
        c.no_tun = *b;
      } else {
        r = std::unexpected(b.error());
      }
    } else if (k == "mtu") {
      r = set_u16(c.mtu);
    } else if (k == "port_mapping") {
      r = set_strings(c.port_mapping);
    } else if (k == "allow_mapping") {
      r = set_bool(c.allow_mapping);
    } else if (k == "udp_stun") {
      r = set_strings(c.udp_stun);
    } else if (k == "tcp_stun") {
      r = set_strings(c.tcp_stun);
    } else if (k == "tunnel_addr") {
      std::vector<base::SocketAddr> list;
      r = for_each_string(v, [&](const ConfigValue& item) -> base::Result<void> {
        auto e = base::parse_socket_addr(item.s);
        if (!e) return std::unexpected(at(item, std::string(base::kInvalidSocketAddrSyntax)));
        list.push_back(*e);
        return {};
      });
      if (r) c.tunnel_addr = std::move(list);
    } else if (k == "tunnel_port") {
      r = set_u16(c.tunnel_port);
    } else if (k == "event_script") {
      r = set_opt_string(c.event_script);
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!have_network_code) {
    return base::fail(base::ErrorKind::InvalidData, "missing field `network_code`");
  }
  return c;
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
    if (n == 1 && uint8_t(text[i]) >= 0x80) {
      valid += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    has_quote |= c == '"';
    has_backslash |= c == '\\';
    has_apostrophe |= c == '\'';
    has_lf |= c == '\n';
    has_control |= (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
    valid.append(text.substr(i, n));
    i += n;
  }
  if (!has_quote && !has_backslash && !has_lf && !has_control) return "\"" + valid + "\"";
  if (!has_apostrophe && !has_lf && !has_control) return "'" + valid + "'";
  std::string out = "\"";
  for (char ch : valid) {
    auto c = uint8_t(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", unsigned(c));
        } else {
          out.push_back(ch);
        }
    }
  }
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

template <class T, class F>
void write_array(std::string& out, std::string_view key, const std::vector<T>& items,
                 F&& fmt_item) {
  out += key;
  out += " = ";
  if (items.empty()) {
    out += "[]\n";
  } else if (items.size() == 1) {
    // Appended piece by piece: `"[" + std::string&&` trips a false g++ 12
    // -Wrestrict at -O3.
    out += '[';
    out += fmt_item(items[0]);
    out += "]\n";
  } else {
    out += "[\n";
    for (const auto& item : items) {
      out += "    ";
      out += fmt_item(item);
      out += ",\n";
    }
    out += "]\n";
  }
}

void write_strings(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  write_array(out, key, items, [](const std::string& s) { return toml_string(s); });
}

void write_opt(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) write_line(out, key, toml_string(*v));
}

void write_bool(std::string& out, std::string_view key, bool v) {
  write_line(out, key, v ? "true" : "false");
}

}  // namespace

std::string StartConfig::serialize() const {
  std::string out;
  write_opt(out, "config_name", config_name);
  write_opt(out, "subscription", subscription);
  write_strings(out, "server", server);
  write_strings(out, "peer_address", peer_address);
  write_strings(out, "turn", turn);
  write_strings(out, "punch_model", punch_model);
  write_opt(out, "cert_mode", cert_mode);
  write_line(out, "network_code", toml_string(network_code));
  write_opt(out, "device_id", device_id);
  write_opt(out, "device_name", device_name);
  write_opt(out, "tun_name", tun_name);
  write_opt(out, "outbound_interface", outbound_interface);
  if (ip) write_line(out, "ip", toml_string(ip->to_string()));
  write_opt(out, "password", password);
  write_bool(out, "no_punch", no_punch);
  write_bool(out, "no_broadcast", no_broadcast);
  write_bool(out, "allow_ikev2", allow_ikev2);
  write_bool(out, "allow_wireguard", allow_wireguard);
  write_bool(out, "compress", compress);
  write_bool(out, "rtx", rtx);
  write_bool(out, "fec", fec);
  write_array(out, "input", input,
              [](const tun::InputRoute& r) { return toml_string(r.to_string()); });
  write_array(out, "subnet_mapping", subnet_mapping,
              [](const nat::SubnetMapping& m) { return toml_string(m.to_string()); });
  write_array(out, "output", output,
              [](const base::Ipv4Net& n) { return toml_string(n.to_string()); });
  write_bool(out, "auto_sync_subnet", auto_sync_subnet);
  write_bool(out, "no_nat", no_nat);
  write_line(out, "device_mode", toml_string(to_string(device_mode)));
  if (mtu) write_line(out, "mtu", std::to_string(*mtu));
  write_strings(out, "port_mapping", port_mapping);
  write_bool(out, "allow_mapping", allow_mapping);
  write_strings(out, "udp_stun", udp_stun);
  write_strings(out, "tcp_stun", tcp_stun);
  write_array(out, "tunnel_addr", tunnel_addr,
              [](const base::SocketAddr& a) { return toml_string(base::to_string(a)); });
  if (tunnel_port) write_line(out, "tunnel_port", std::to_string(*tunnel_port));
  write_opt(out, "event_script", event_script);
  return out;
}

// ---- checks ----

base::Result<void> StartConfig::validate_tunnel() const {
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
