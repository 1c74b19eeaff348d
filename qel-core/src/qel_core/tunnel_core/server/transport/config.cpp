/*
 * Turns a configured server entry into connect targets and formats them for logs. A Dynamic
 * entry's list is fetched (the lines of an http(s) body, or a domain's TXT strings shuffled), cut
 * to `utils::kMaxListEntries`, and each text is parsed for its scheme; any other entry stands
 * alone as one entry of its own kind. Each entry is split into host and port, the host is looked
 * up, and one `ConnectConfig` is made per address, in entry order and then look-up order. Failed
 * look-ups are logged through the optional `FailureEpisodes`, so repeated failures of one host do
 * not flood the log.
 */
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
#include "qel_core/utils/dns_query.h"
#include "qel_core/utils/host_lookup.h"
#include "qel_core/utils/http_get.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::transport::config");
  return l;
}

}  // namespace

// The switch names every enumerator; "Unknown" is reached only by a value outside them, such as a
// cast integer.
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
      // The fingerprint elements are joined with ", " inside brackets, giving the form shown in
      // the header.
      return fmt::format("VerifyFingerprint([{}])", fmt::join(mode.fingerprint, ", "));
  }
  return "Unknown";
}

std::string debug_string(const ConnectConfig& c) {
  // Doubled braces are fmt's escape for literal braces; an unset interface prints "None".
  const std::string iface =
      c.default_interface
          ? fmt::format("Some(LocalInterface {{ index: {} }})", c.default_interface->index)
          : std::string("None");
  return fmt::format(
      "ConnectConfig {{ protocol_type: {}, server_addr: {}, server_domain: {}, cert_mode: {}, "
      "default_interface: {} }}",
      variant_name(c.protocol_type), base::to_string(c.server_addr),
      context::quoted(c.server_domain), debug_string(c.cert_mode), iface);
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
  // One generator per thread, seeded once from `random_device`, so concurrent callers share no
  // state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // At step i the element swaps with a uniform index in [0, i]; for three texts that is 2 × 3 = 6
  // equally likely outcomes, one per permutation. Zero or one text is left as is.
  for (size_t i = 1; i < texts.size(); ++i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(texts[i], texts[pick(rng)]);
  }
}

asio::awaitable<base::Result<std::vector<std::string>>> fetch_server_list(
    const std::string& address, std::optional<LocalInterface> default_interface) {
  const std::string lower = context::to_lower(address);
  // The scheme is tested on the lower-cased copy, but the original address is fetched, so the URL
  // keeps its case.
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    auto getting = utils::http_get_server_list(address);
    auto body = co_await std::move(getting);
    if (!body) co_return base::fail(std::move(body.error()));
    // A URL's list keeps the body's line order; only TXT results are shuffled.
    co_return utils::list_lines(*body);
  }
  utils::TxtQueryOptions options;
  // The TXT query goes out on the bound interface when one is given.
  if (default_interface) options.interface_index = default_interface->index;
  auto querying = utils::query_txt_records(address, std::move(options));
  auto texts = co_await std::move(querying);
  if (!texts) co_return base::fail(std::move(texts.error()));
  shuffle_addresses(*texts);
  co_return std::move(*texts);
}

asio::awaitable<base::Result<std::vector<ConnectConfig>>> resolve_server_addresses(
    const context::ServerAddress& server, const context::CertMode& cert_mode,
    std::optional<LocalInterface> default_interface, base::log::FailureEpisodes* lookup_failures) {
  // A non-Dynamic server is one entry of its own kind and address, neither lower-cased nor
  // scheme-parsed.
  std::vector<DynamicEntry> entries{DynamicEntry{server.kind, server.address}};
  if (server.kind == context::ProtocolType::Dynamic) {
    auto fetching = fetch_server_list(server.address, default_interface);
    auto texts = co_await std::move(fetching);
    if (!texts) co_return base::fail(std::move(texts.error()));
    // The cut comes after the shuffle, so for TXT lists the entries kept are a random subset.
    if (texts->size() > utils::kMaxListEntries) {
      SPDLOG_LOGGER_WARN(log(), "server list {} holds {} entries; the first {} are used",
                         context::server_display(server), texts->size(), utils::kMaxListEntries);
      texts->resize(utils::kMaxListEntries);
    }
    entries = parse_dynamic_entries(*texts);
  }
  std::vector<ConnectConfig> targets;
  for (const auto& entry : entries) {
    auto host_port = context::split_host_port(entry.address);
    if (!host_port) {
      SPDLOG_LOGGER_WARN(log(), "invalid server address {}: {}", context::quoted(entry.address),
                         host_port.error().full());
      continue;
    }
    auto ips = co_await utils::resolve_host_addresses(host_port->host);
    // Retried every few seconds while offline: logged once per episode of
    // the instance (another instance asking for the same name logs its own).
    if (!ips) {
      // With no tracker every failure is logged; with one, only when `failed` reports it, which
      // keeps one warning per episode of that host.
      if (!lookup_failures || lookup_failures->failed(host_port->host))
        SPDLOG_LOGGER_WARN(log(), "DNS query failed for {}: {}", context::quoted(host_port->host),
                           ips.error().full());
      continue;
    }
    // A host whose failures had been reported logs one recovery line.
    if (lookup_failures && lookup_failures->recovered(host_port->host))
      SPDLOG_LOGGER_INFO(log(), "DNS query for {} succeeds again",
                         context::quoted(host_port->host));
    for (const auto& ip : *ips) {
      // One target per looked-up address, all with the entry's host as the server name. Example:
      // "a:443" giving two addresses and "b:443" one make three targets, a's two first.
      targets.push_back(ConnectConfig{entry.kind, base::SocketAddr(ip, host_port->port),
                                      host_port->host, cert_mode, default_interface});
    }
  }
  // Every entry was skipped for a bad address or a failed look-up.
  if (targets.empty()) {
    co_return base::failf(base::ErrorKind::Other, "no server address resolved for {}",
                          context::server_display(server.address));
  }
  co_return targets;
}

}  // namespace qel_core::tunnel_core::server::transport
