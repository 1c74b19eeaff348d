#include "qel_core/context/server_address.h"

#include <array>

namespace qel_core::context {

namespace {

constexpr std::array<std::pair<std::string_view, ProtocolType>, 4> kSchemes{{
    {"quic://", ProtocolType::Quic},
    {"tcp://", ProtocolType::TlsTcp},
    {"wss://", ProtocolType::Wss},
    {"dynamic://", ProtocolType::Dynamic},
}};

}  // namespace

std::string_view scheme_of(ProtocolType kind) {
  for (auto& [scheme, k] : kSchemes) {
    if (k == kind) return scheme;
  }
  return "tcp://";
}

std::string ServerAddress::to_string() const {
  std::string out(scheme_of(kind));
  out += address;
  return out;
}

std::string server_display(std::string_view input) {
  std::string text(input);
  size_t from = 0;
  while (true) {
    const size_t sep = text.find("://", from);
    if (sep == std::string::npos) break;
    const size_t start = sep + 3;
    const size_t end = text.find_first_of("/?#", start);
    const size_t authority_end = end == std::string::npos ? text.size() : end;
    const size_t at = text.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= start && at < authority_end) {
      text.erase(start, at + 1 - start);
    }
    from = start;
  }
  return text;
}

base::Result<ServerAddress> parse_server_address(std::string_view text) {
  auto trimmed = trim(text);
  auto lower = to_lower(trimmed);
  for (auto& [scheme, kind] : kSchemes) {
    // The schemes are ASCII; a match on the lower-cased copy means the same
    // number of leading bytes of the trimmed text hold the scheme.
    if (lower.starts_with(scheme) && trimmed.size() >= scheme.size()) {
      return ServerAddress{std::string(trimmed.substr(scheme.size())), kind};
    }
  }
  if (trimmed.find("://") != std::string_view::npos) {
    return base::failf(base::ErrorKind::InvalidInput, "Unknown protocol in server address: {}",
                       text);
  }
  return ServerAddress{std::string(trimmed), ProtocolType::TlsTcp};
}

std::optional<std::pair<std::string_view, std::string_view>> rsplit_once_colon(
    std::string_view text) {
  auto pos = text.rfind(':');
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, pos), text.substr(pos + 1)};
}

std::expected<uint16_t, IntError> parse_port(std::string_view text) {
  return parse_unsigned_as<uint16_t>(text);
}

base::Result<HostPort> split_host_port(std::string_view text) {
  auto invalid = [&] {
    return base::failf(base::ErrorKind::InvalidInput, "invalid address: {}", text);
  };
  auto no_port = [&] {
    return base::failf(base::ErrorKind::InvalidInput, "address has no port: {}", text);
  };
  if (text.starts_with('[')) {
    auto close = text.find(']', 1);
    if (close == std::string_view::npos) return invalid();
    auto rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return no_port();
    auto port = parse_port(rest.substr(1));
    if (!port) return no_port();
    auto host = text.substr(1, close - 1);
    if (host.empty()) return invalid();
    return HostPort{std::string(host), *port};
  }
  size_t colons = 0;
  for (char c : text) colons += c == ':';
  if (colons >= 2 && text.find('.') == std::string_view::npos) return no_port();
  auto split = rsplit_once_colon(text);
  if (!split) return no_port();
  auto port = parse_port(split->second);
  if (!port) return invalid();
  if (split->first.empty()) return invalid();
  return HostPort{std::string(split->first), *port};
}

}  // namespace qel_core::context
