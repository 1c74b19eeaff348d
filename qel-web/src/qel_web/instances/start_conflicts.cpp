/*
 * Decides whether a configuration may start beside another one. When the two share a server entry
 * (or both list none) and have the same network code, they need distinct device ids. Otherwise
 * their tunnel listener sets must not overlap. tunnel_listen_set adds the unspecified IPv4 and
 * IPv6 addresses on the configured port, so listeners_clash only has to compare pairs.
 */
#include "qel_web/instances/start_conflicts.h"

#include <algorithm>

#include <fmt/format.h>

namespace qel_web {

using qel_core::context::StartConfig;

std::vector<base::SocketAddr> tunnel_listen_set(const StartConfig& config) {
  std::vector<base::SocketAddr> out;
  uint16_t port = 0;
  if (!config.tunnel_addr.empty()) {
    out = config.tunnel_addr;
    port = config.tunnel_addr.front().port();
  } else if (config.tunnel_port) {
    port = *config.tunnel_port;
  } else {
    return {};
  }
  // Port 0 gives an empty set, so such a configuration never clashes on tunnels.
  if (port == 0) return {};
  auto has = [&](bool v4) {
    return std::any_of(out.begin(), out.end(),
                       [&](const base::SocketAddr& a) { return a.address().is_v4() == v4; });
  };
  if (!has(true)) out.emplace_back(boost::asio::ip::address_v4::any(), port);
  if (!has(false)) out.emplace_back(boost::asio::ip::address_v6::any(), port);
  return out;
}

namespace {

// One shared server entry is enough to count as the same server, and two empty lists also match.
bool same_server(const StartConfig& a, const StartConfig& b) {
  if (a.server.empty() && b.server.empty()) return true;
  for (const auto& s : a.server)
    if (std::find(b.server.begin(), b.server.end(), s) != b.server.end()) return true;
  return false;
}

bool listeners_clash(const base::SocketAddr& a, const base::SocketAddr& b) {
  if (a.address().is_v4() != b.address().is_v4() || a.port() != b.port()) return false;
  if (a.address().is_unspecified() || b.address().is_unspecified()) return true;
  if (a.address().is_v4()) return a.address() == b.address();
  // Only the address bytes: scope and flow label do not separate listeners.
  return a.address().to_v6().to_bytes() == b.address().to_v6().to_bytes();
}

}  // namespace

std::optional<std::string> start_conflict(const StartConfig& own, const StartConfig& other) {
  // Device ids are checked first, so their message wins over a listener clash.
  if (same_server(own, other) && own.network_code == other.network_code) {
    if (!own.device_id && !other.device_id)
      return "启动冲突：与同服务器同组网的实例都未指定 device_id，缺省会使用相同的本机标识";
    if (own.device_id && other.device_id && *own.device_id == *other.device_id)
      return fmt::format("启动冲突：device_id \"{}\" 已被同服务器同组网的运行中实例使用",
                         *own.device_id);
  }
  auto mine = tunnel_listen_set(own);
  auto theirs = tunnel_listen_set(other);
  for (const auto& a : mine)
    for (const auto& b : theirs)
      if (listeners_clash(a, b)) return "启动冲突：P2P 隧道监听地址与其他运行中的实例冲突";
  return std::nullopt;
}

}  // namespace qel_web
