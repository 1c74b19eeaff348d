#include "qel_core/tunnel_core/server/transport/config.h"

#include <random>

#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_episodes.h"
#include "qel_core/context/text.h"

namespace qel_core::tunnel_core::server {
// The entry without user info (connection_manager.h; its header's helpers
// clash with this file's).
std::string server_display(const context::ServerAddress& server);
}  // namespace qel_core::tunnel_core::server

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::transport::config");
  return l;
}

// Double quotes around the text, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view variant_name(context::ProtocolType kind) {
  switch (kind) {
    case context::ProtocolType::Quic:
      return "Quic";
    case context::ProtocolType::TlsTcp:
      return "TlsTcp";
    case context::ProtocolType::Wss:
      return "Wss";
    case context::ProtocolType::Dynamic:
      return "Dynamic";
  }
  return "Unknown";
}

std::string debug_string(const context::CertMode& mode) {
  switch (mode.kind) {
    case context::CertMode::Kind::InsecureSkipVerification:
      return "InsecureSkipVerification";
    case context::CertMode::Kind::Standard:
      return "Standard";
    case context::CertMode::Kind::VerifyFingerprint:
      return fmt::format("VerifyFingerprint([{}])", fmt::join(mode.fingerprint, ", "));
  }
  return "Unknown";
}

std::string debug_string(const ConnectConfig& c) {
  const std::string iface =
      c.default_interface
          ? fmt::format("Some(LocalInterface {{ index: {} }})", c.default_interface->index)
          : std::string("None");
  return fmt::format(
      "ConnectConfig {{ protocol_type: {}, server_addr: {}, server_domain: {}, cert_mode: {}, "
      "default_interface: {} }}",
      variant_name(c.protocol_type), base::to_string(c.server_addr), quoted(c.server_domain),
      debug_string(c.cert_mode), iface);
}

std::vector<DynamicEntry> parse_dynamic_entries(const std::vector<std::string>& texts) {
  static constexpr std::pair<std::string_view, context::ProtocolType> kSchemes[] = {
      {"udp://", context::ProtocolType::Quic},   {"quic://", context::ProtocolType::Quic},
      {"tcp://", context::ProtocolType::TlsTcp}, {"ws://", context::ProtocolType::TlsTcp},
      {"wss://", context::ProtocolType::Wss},
  };
  std::vector<DynamicEntry> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    std::string lower = context::to_lower(text);
    DynamicEntry entry{context::ProtocolType::TlsTcp, lower};
    for (const auto& [scheme, kind] : kSchemes) {
      if (lower.starts_with(scheme)) {
        entry = DynamicEntry{kind, lower.substr(scheme.size())};
        break;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void shuffle_addresses(std::vector<std::string>& texts) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (size_t i = 1; i < texts.size(); ++i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(texts[i], texts[pick(rng)]);
  }
}

asio::awaitable<base::Result<std::vector<asio::ip::address>>> resolve_host_addresses(
    std::string_view host) {
  boost::system::error_code parse_ec;
  const auto literal = asio::ip::make_address(std::string(host), parse_ec);
  // A zone suffix is no plain literal: leave such text to the resolver.
  if (!parse_ec && !(literal.is_v6() && literal.to_v6().scope_id() != 0)) {
    co_return std::vector<asio::ip::address>{literal};
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // No flags: neither family is preferred or filtered out.
  auto [ec, results] =
      co_await resolver.async_resolve(std::string(host), "0", asio::ip::resolver_base::flags(),
                                      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return base::failf(base::ErrorKind::Other,
                          "DNS query failed: {},{{ code: {}, kind: {}, message: {} }}",
                          quoted(host), ec.value(), ec.category().name(), quoted(ec.message()));
  }
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

asio::awaitable<base::Result<std::vector<ConnectConfig>>> resolve_server_addresses(
    const context::ServerAddress& server, const context::CertMode& cert_mode,
    std::optional<LocalInterface> default_interface) {
  if (server.kind == context::ProtocolType::Dynamic) {
    // Server lists fetched over HTTP or DNS TXT are resolved by their own
    // component, which is not part of this build yet. The list URL may
    // carry user info: the message shows the entry's display form.
    co_return base::failf(base::ErrorKind::Other,
                          "dynamic server list {} cannot be resolved: list fetching is not "
                          "available",
                          server_display(server));
  }
  std::vector<ConnectConfig> targets;
  const std::vector<DynamicEntry> entries{DynamicEntry{server.kind, server.address}};
  for (const auto& entry : entries) {
    auto host_port = context::split_host_port(entry.address);
    if (!host_port) {
      SPDLOG_LOGGER_WARN(log(), "invalid server address {}: {}", quoted(entry.address),
                         host_port.error().full());
      continue;
    }
    auto ips = co_await resolve_host_addresses(host_port->host);
    // Retried every few seconds while offline: logged once per episode.
    static base::log::FailureEpisodes lookups;
    if (!ips) {
      if (lookups.failed(host_port->host))
        SPDLOG_LOGGER_WARN(log(), "DNS query failed for {}: {}", quoted(host_port->host),
                           ips.error().full());
      continue;
    }
    if (lookups.recovered(host_port->host))
      SPDLOG_LOGGER_INFO(log(), "DNS query for {} succeeds again", quoted(host_port->host));
    for (const auto& ip : *ips) {
      targets.push_back(ConnectConfig{entry.kind, base::SocketAddr(ip, host_port->port),
                                      host_port->host, cert_mode, default_interface});
    }
  }
  if (targets.empty()) {
    co_return base::failf(base::ErrorKind::Other, "no server address resolved for {}",
                          server.address);
  }
  co_return targets;
}

}  // namespace qel_core::tunnel_core::server::transport
