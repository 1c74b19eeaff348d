/*
 * Renders a CoreConfig as read-only TOML. Each field that differs from its default is stored as
 * formatted value text in a std::map, so lines come out sorted by key bytes whatever the insertion
 * order. String values go through effective_toml_string, which uses the traits from traits_of to
 * pick the plainest TOML string form that holds the text.
 */
#include "qel_core/context/effective_config.h"

#include <map>

#include <fmt/format.h>

#include "base/socket_addr.h"
#include "qel_core/context/text.h"

namespace qel_core::context {
namespace {

// Character facts gathered in one pass over the text, used only to choose a string form.
struct TextTraits {
  bool quote = false;
  bool backslash = false;
  bool apostrophe = false;
  bool line_feed = false;
  bool control = false;
  bool three_quotes = false;
  bool three_apostrophes = false;
};

TextTraits traits_of(std::string_view text) {
  TextTraits t;
  for (unsigned char c : text) {
    t.quote |= c == '"';
    t.backslash |= c == '\\';
    t.apostrophe |= c == '\'';
    t.line_feed |= c == '\n';
    // Tab and line feed are not counted as control characters, because the chosen forms can hold
    // them raw; DEL is counted.
    t.control |= (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
  }
  t.three_quotes = text.find("\"\"\"") != std::string_view::npos;
  t.three_apostrophes = text.find("'''") != std::string_view::npos;
  return t;
}

// A basic string with every quote, backslash and control character escaped;
// with `multi_line` the line feeds stay as they are.
std::string escaped(std::string_view text, bool multi_line) {
  // The multi-line form opens with a newline, which TOML drops, so the text's own first line stays
  // intact.
  std::string out = multi_line ? "\"\"\"\n" : "\"";
  append_toml_escaped(out, text, /*keep_line_feeds=*/multi_line, /*keep_tabs=*/true);
  out += multi_line ? "\"\"\"" : "\"";
  return out;
}

std::string array_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += effective_toml_string(items[i]);
  }
  out += "]";
  return out;
}

template <class T, class F>
std::vector<std::string> texts(const std::vector<T>& items, F f) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(f(item));
  return out;
}

template <class T>
std::vector<std::string> written(const std::vector<T>& items) {
  return texts(items, [](const T& v) { return v.to_string(); });
}

}  // namespace

std::string effective_toml_string(std::string_view text) {
  auto t = traits_of(text);
  // The first matching case wins. "abc" becomes "abc" in double quotes; a"b becomes 'a"b'. Any
  // control character forces the escaped form. For it's C:\dir, the apostrophe rules out the
  // single-quoted form and the backslash the plain one, so it becomes '''it's C:\dir'''.
  if (!t.quote && !t.backslash && !t.control && !t.line_feed) return fmt::format("\"{}\"", text);
  if ((t.quote || t.backslash) && !t.apostrophe && !t.control && !t.line_feed)
    return fmt::format("'{}'", text);
  if (t.control) return escaped(text, t.line_feed);
  bool lf_or_apostrophe = t.line_feed || t.apostrophe;
  bool needs_escape = t.backslash || t.three_quotes;
  // When the text has line feeds, a newline after the opening delimiter is trimmed by TOML, so a
  // leading line feed in the text survives.
  const char* lead = t.line_feed ? "\n" : "";
  if (lf_or_apostrophe && needs_escape && !t.three_apostrophes)
    return fmt::format("'''{}{}'''", lead, text);
  // Three apostrophes together with a backslash or three quotes fit neither raw multi-line form,
  // so the text is escaped.
  if (t.three_apostrophes && needs_escape) return escaped(text, t.line_feed);
  // What reaches this line needs no escaping, e.g. "a\nb" becomes """ newline a, line feed, b """.
  return fmt::format("\"\"\"{}{}\"\"\"", lead, text);
}

std::string render_effective_config(const CoreConfig& c, RenderOptions options) {
  std::map<std::string, std::string> table;  // ordered by key bytes
  // text always stores its key; list and flag skip empty lists and false values, so defaults are
  // omitted.
  auto text = [&](const char* key, std::string_view v) { table[key] = effective_toml_string(v); };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) table[key] = array_of(v);
  };
  auto flag = [&](const char* key, bool v) {
    if (v) table[key] = "true";
  };

  text("network_code", c.network_code);
  text("device_id", c.device_id);
  if (!c.device_name.empty()) text("device_name", c.device_name);
  list("server", written(c.server));
  if (c.ip) text("ip", c.ip->to_string());
  list("peer_address", written(c.peer_address));
  list("turn", written(c.turn));
  list("punch_model", written(c.punch_model));
  // Skip mode is omitted whether it was configured or came from having no cert_mode.
  if (c.cert_mode.kind != CertMode::Kind::InsecureSkipVerification)
    text("cert_mode", c.cert_mode.to_string());
  // Masking changes only this text; the config keeps the real password.
  if (c.password) text("password", options.mask_password ? "***" : *c.password);
  if (c.outbound_interface) text("outbound_interface", *c.outbound_interface);
  if (c.tun_name) text("tun_name", *c.tun_name);
  if (c.device_mode != DeviceMode::Tun) text("device_mode", to_string(c.device_mode));
  // Numbers are written bare, without quotes.
  if (c.mtu) table["mtu"] = std::to_string(*c.mtu);
  if (c.tunnel_port) table["tunnel_port"] = std::to_string(*c.tunnel_port);
  list("tunnel_addr",
       texts(c.tunnel_addr, [](const base::SocketAddr& a) { return base::to_string(a); }));
  list("input", written(c.input));
  list("subnet_mapping", written(c.subnet_mapping));
  list("output", written(c.output));
  list("port_mapping", written(c.port_mapping));
  list("udp_stun", c.udp_stun);
  list("tcp_stun", c.tcp_stun);
  flag("no_punch", c.no_punch);
  flag("no_broadcast", c.no_broadcast);
  flag("allow_ikev2", c.allow_ikev2);
  flag("allow_wireguard", c.allow_wireguard);
  flag("rtx", c.rtx);
  flag("compress", c.compress);
  flag("fec", c.fec);
  flag("auto_sync_subnet", c.auto_sync_subnet);
  flag("no_nat", c.no_nat);
  flag("allow_mapping", c.allow_mapping);
  if (c.event_script) text("event_script", *c.event_script);

  std::string out = "# 当前生效配置（本地配置与服务端下发合并后的结果）\n";
  if (c.subscription_auth) {
    // Loads the revision that the subscription task currently shares, or 0 when no counter is
    // attached.
    uint64_t revision =
        c.subscription_auth->applied_revision ? c.subscription_auth->applied_revision->load() : 0;
    out += fmt::format("# 服务端管理: 已应用 revision {}\n", revision);
  }
  // The map iterates in key order, which gives the byte-ordered lines.
  for (const auto& [key, value] : table) out += fmt::format("{} = {}\n", key, value);
  return out;
}

}  // namespace qel_core::context
