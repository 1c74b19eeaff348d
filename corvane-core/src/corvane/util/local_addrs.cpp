/*
 * Finds the node's own addresses in two ways. collect_interface_addrs feeds the platform's lists
 * to select_interface_addrs, which keeps addresses of up, non-tunnel Ethernet or wireless adapters
 * unless one interface index is forced. resolve_local_ipv4 and resolve_local_ipv6 instead ask the
 * system's routing, through local_source_addr, which source address reaches the STUN servers, with
 * fixed public resolvers as further targets.
 */
#include "corvane/util/local_addrs.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "corvane/util/addr.h"

namespace corvane::util {

namespace asio = boost::asio;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("corvane_core::util::addr");
  return log;
}

// Only routing targets for finding the local source address; nothing is sent.
const std::vector<std::string> kPublicDnsV4 = {"8.8.8.8:53", "1.1.1.1:53", "9.9.9.9:53",
                                               "208.67.222.222:53"};
const std::vector<std::string> kPublicDnsV6 = {"[2001:4860:4860::8888]:53",
                                               "[2606:4700:4700::1111]:53", "[2620:fe::fe]:53"};

bool v4_excluded(const asio::ip::address_v4& a) {
  const uint32_t v = a.to_uint();
  return v == 0 || v == 0xFFFFFFFF || (v >> 24) == 127 || (v >> 28) == 0xE;
}

// Appends then after first, so the STUN servers are tried before the fixed targets.
std::vector<std::string> with(std::vector<std::string> first,
                              const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

bool adapter_counts(const platform::AdapterInfo& adapter) {
  using platform::AdapterType;
  // The name test below lowercases the friendly name so that fragments match in any case.
  if (adapter.type != AdapterType::Ethernet && adapter.type != AdapterType::Wireless) return false;
  if (adapter.tunnel != platform::TunnelType::None || !adapter.up) return false;
  std::string lower = adapter.friendly_name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (auto fragment : kVirtualAdapterNameFragments)
    if (lower.find(fragment) != std::string::npos) return false;
  return true;
}

InterfaceAddrs select_interface_addrs(std::span<const platform::InterfaceAddress> addrs,
                                      std::span<const platform::AdapterInfo> adapters,
                                      std::optional<uint32_t> interface_index) {
  InterfaceAddrs out;
  for (const auto& entry : addrs) {
    if (interface_index) {
      // A forced interface takes every entry with that index and skips the adapter checks;
      // otherwise an entry lacking an index, or whose adapter is unlisted or does not count, is
      // dropped.
      if (entry.index != interface_index) continue;
    } else {
      if (!entry.index) continue;
      auto it = std::find_if(adapters.begin(), adapters.end(),
                             [&](const auto& a) { return a.index == *entry.index; });
      if (it == adapters.end() || !adapter_counts(*it)) continue;
    }
    if (entry.address.is_v4()) {
      if (!v4_excluded(entry.address.to_v4())) out.v4.push_back(entry.address.to_v4());
    } else {
      auto v6 = entry.address.to_v6();
      // Clearing the scope id lets the same address seen on two entries compare equal, so the
      // deduplication below removes it.
      v6.scope_id(0);
      if (!v6.is_unspecified() && is_global_ipv6(v6)) out.v6.push_back(v6);
    }
  }
  // Sorted and deduplicated, so the output does not depend on the platform's listing order.
  std::sort(out.v4.begin(), out.v4.end());
  out.v4.erase(std::unique(out.v4.begin(), out.v4.end()), out.v4.end());
  std::sort(out.v6.begin(), out.v6.end());
  out.v6.erase(std::unique(out.v6.begin(), out.v6.end()), out.v6.end());
  return out;
}

InterfaceAddrs collect_interface_addrs(std::optional<uint32_t> interface_index) {
  auto addrs = platform::list_interface_addresses();
  // Any listing failure gives empty lists, not an error.
  if (!addrs) return {};
  std::vector<platform::AdapterInfo> adapters;
  // Adapters are listed only without a forced interface, since select_interface_addrs ignores them
  // then.
  if (!interface_index) {
    auto listed = platform::list_adapters();
    if (!listed) return {};
    adapters = std::move(*listed);
  }
  return select_interface_addrs(*addrs, adapters, interface_index);
}

asio::awaitable<std::optional<asio::ip::address_v4>> resolve_local_ipv4(
    std::vector<std::string> stun_servers, std::optional<uint32_t> interface_index) {
  auto finding =
      local_source_addr("0.0.0.0:0", with(std::move(stun_servers), kPublicDnsV4), interface_index);
  auto found = co_await std::move(finding);
  if (!found) {
    SPDLOG_LOGGER_WARN(logger(), "could not resolve local IPv4: {}", found.error().full());
    co_return std::nullopt;
  }
  if (!found->is_v4()) co_return std::nullopt;
  co_return found->to_v4();
}

asio::awaitable<std::optional<asio::ip::address_v6>> resolve_local_ipv6(
    std::vector<std::string> stun_servers, std::optional<uint32_t> interface_index) {
  auto finding =
      local_source_addr("[::]:0", with(std::move(stun_servers), kPublicDnsV6), interface_index);
  auto found = co_await std::move(finding);
  if (!found) {
    SPDLOG_LOGGER_WARN(logger(), "could not resolve local IPv6: {}", found.error().full());
    co_return std::nullopt;
  }
  // A routed source that is not global, such as the unique-local fd00::1, is dropped, as is a
  // result that is not IPv6.
  if (found->is_v6() && is_global_ipv6(found->to_v6())) co_return found->to_v6();
  SPDLOG_LOGGER_DEBUG(logger(), "local ipv6 {} is not a global address, dropping",
                      found->to_string());
  co_return std::nullopt;
}

}  // namespace corvane::util
