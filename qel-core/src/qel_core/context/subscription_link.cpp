/*
 * Turns a join link into a checked SubscriptionLink in stages: match and strip the prefix, decode
 * the Base64URL payload, parse it as JSON, pull out the five members, then check each one.
 * read_payload checks only shape and types. check_payload applies the value rules, fills the
 * record and gives it a new random instance id. Each stage returns the first error it meets, so
 * later checks never see input an earlier one refused.
 */
#include "qel_core/context/subscription_link.h"

#include <optional>
#include <set>

#include <openssl/rand.h>

#include "base/base64url.h"
#include "qel_core/context/cert_mode.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/server_address.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

// Messages for the refusals below; each is sent as an InvalidData error or as context on one.
constexpr std::string_view kNotALink = "不是受支持的 QEL2 订阅链接";
constexpr std::string_view kBadPayload = "订阅链接 Base64URL 载荷无效";
constexpr std::string_view kBadJson = "订阅链接 JSON 载荷无效";
constexpr std::string_view kNoServer = "订阅链接未包含服务端地址";
constexpr std::string_view kNoSkip = "订阅链接接入禁止跳过服务端证书校验";
constexpr std::string_view kBadKey = "订阅链接凭据无效";
constexpr std::string_view kBadKeyLength = "订阅链接凭据长度无效";
constexpr std::string_view kBadJoinId = "订阅链接接入 ID 无效";
constexpr std::string_view kNoDynamic = "订阅链接不支持 dynamic:// 地址";

// The payload's members after type checks only; their values are not yet validated.
struct Payload {
  uint64_t v = 0;
  std::string server;
  std::string cert_mode;
  std::string join_id;
  std::string credential_key;
};

// Shape errors get the same context as JSON syntax errors, so both read as a bad JSON payload.
base::Error json_error(std::string cause) {
  base::Error e(base::ErrorKind::InvalidData, std::move(cause));
  e.context(std::string(kBadJson));
  return e;
}

// The five members from an object (others ignored, none repeated) or from an
// array of exactly five values.
base::Result<Payload> read_payload(const ConfigValue& root) {
  // One slot per name, in kNames order; a slot left null means that member was missing.
  std::array<const ConfigValue*, 5> members{};
  static constexpr std::array<std::string_view, 5> kNames = {"v", "server", "cert_mode", "join_id",
                                                             "credential_key"};
  if (root.type == ConfigValue::Type::Table) {
    std::set<std::string_view> seen;
    for (const auto& [key, value] : root.entries) {
      // Every key goes through the seen set, so a repeated key is refused even when it is not one
      // of the five.
      if (!seen.insert(key).second) return base::fail(json_error("duplicate field `" + key + "`"));
      for (size_t i = 0; i < kNames.size(); ++i) {
        if (key == kNames[i]) members[i] = &value;
      }
    }
  } else if (root.type == ConfigValue::Type::Array) {
    if (root.items.size() != kNames.size()) {
      return base::fail(json_error(fmt::format("array of {} values", root.items.size())));
    }
    // An array is read by position: v, server, cert_mode, join_id, credential_key.
    for (size_t i = 0; i < kNames.size(); ++i) members[i] = &root.items[i];
  } else {
    return base::fail(json_error("not an object"));
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (!members[i]) return base::fail(json_error(fmt::format("missing field `{}`", kNames[i])));
  }
  Payload p;
  const auto& v = *members[0];
  // The version may arrive as a signed or unsigned integer. A float, or anything outside 0-255, is
  // refused here; the exact value 2 is checked later.
  if (v.type == ConfigValue::Type::Int && v.i >= 0 && v.i <= 255) {
    p.v = uint64_t(v.i);
  } else if (v.type == ConfigValue::Type::UInt && v.u <= 255) {
    p.v = v.u;
  } else {
    return base::fail(json_error("`v` is not a number from 0 to 255"));
  }
  // Pointers to the four text fields in kNames order after `v`, so members[i + 1] fills texts[i].
  std::array<std::string*, 4> texts = {&p.server, &p.cert_mode, &p.join_id, &p.credential_key};
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& m = *members[i + 1];
    if (m.type != ConfigValue::Type::String) {
      return base::fail(json_error(fmt::format("`{}` is not a string", kNames[i + 1])));
    }
    *texts[i] = m.s;
  }
  return p;
}

base::Result<SubscriptionLink> check_payload(Payload p) {
  // A bad version is reported before any other member is looked at, and the certificate mode is
  // checked before the key.
  if (p.v != 2) return base::failf(base::ErrorKind::InvalidData, "不支持的订阅链接版本 {}", p.v);
  if (p.server.empty()) return base::fail(base::ErrorKind::InvalidData, std::string(kNoServer));
  auto mode = CertMode::from_str(p.cert_mode);
  if (!mode) return base::fail(std::move(mode.error()));
  if (mode->kind == CertMode::Kind::InsecureSkipVerification) {
    return base::fail(base::ErrorKind::InvalidData, std::string(kNoSkip));
  }
  auto key = base::base64url_decode(p.credential_key);
  if (!key) return base::fail(base::ErrorKind::InvalidData, std::string(kBadKey));
  // The credential must decode to exactly 32 bytes to fill credential_key.
  if (key->size() != 32)
    return base::fail(base::ErrorKind::InvalidData, std::string(kBadKeyLength));
  // The join id length is counted in bytes, not characters.
  if (p.join_id.empty() || p.join_id.size() > 64) {
    return base::fail(base::ErrorKind::InvalidData, std::string(kBadJoinId));
  }
  auto server = parse_server_address(p.server);
  if (!server) return base::fail(std::move(server.error()));
  // The address is parsed only to be checked; link.server keeps the payload text unchanged.
  if (server->kind == ProtocolType::Dynamic) {
    return base::fail(base::ErrorKind::InvalidData, std::string(kNoDynamic));
  }
  SubscriptionLink link;
  link.server = std::move(p.server);
  link.cert_mode = std::move(p.cert_mode);
  link.join_id = std::move(p.join_id);
  std::copy(key->begin(), key->end(), link.credential_key.begin());
  // Two joins with one id would take each other's place at the server.
  if (RAND_bytes(link.instance_id.data(), int(link.instance_id.size())) != 1) {
    return base::fail(base::ErrorKind::Other, "no random source for the instance id");
  }
  return link;
}

}  // namespace

base::Result<SubscriptionLink> parse_subscription_link(std::string_view text) {
  const auto trimmed = trim(text);
  // White space around the link is trimmed first, so a pasted link with a trailing newline still
  // matches the prefix.
  if (!trimmed.starts_with(kJoinLinkPrefix)) {
    return base::fail(base::ErrorKind::InvalidData, std::string(kNotALink));
  }
  auto bytes = base::base64url_decode(trimmed.substr(kJoinLinkPrefix.size()));
  if (!bytes) {
    base::Error e(base::ErrorKind::InvalidData, "invalid Base64URL text");
    e.context(std::string(kBadPayload));
    return base::fail(std::move(e));
  }
  auto tree = parse_json_tree(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // A JSON syntax error keeps its own message and gains the bad-JSON context.
  if (!tree) {
    auto e = std::move(tree.error());
    e.context(std::string(kBadJson));
    return base::fail(std::move(e));
  }
  auto payload = read_payload(*tree);
  if (!payload) return base::fail(std::move(payload.error()));
  return check_payload(std::move(*payload));
}

}  // namespace qel_core::context
