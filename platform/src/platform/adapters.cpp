/*
 * Lists network adapters by reading per-interface files under a sysfs-style net directory, and
 * lists interface addresses through getifaddrs. read_adapter builds one AdapterInfo from the files
 * of a single interface directory. list_adapters applies it to every entry and orders the results
 * by index. A missing or unreadable file falls back to a default rather than failing, except
 * ifindex, whose absence drops the adapter.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_line(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // Strips trailing newline, carriage return and space, so "up\n" compares equal to "up".
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
    line.pop_back();
  return line;
}

std::optional<long> read_number(const fs::path& file) {
  auto line = read_line(file);
  if (!line || line->empty()) return std::nullopt;
  try {
    // std::stol throws on text that starts with no number. That case, like an empty or missing
    // file, yields nothing.
    return std::stol(*line);
  } catch (...) {
    return std::nullopt;
  }
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

AdapterType type_of(long arphrd, bool wireless) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return wireless ? AdapterType::Wireless : AdapterType::Ethernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP:
      return AdapterType::Wireless;
    case ARPHRD_PPP:
      return AdapterType::Ppp;
    case ARPHRD_LOOPBACK:
      return AdapterType::Loopback;
    case ARPHRD_NONE:  // a TUN device
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return AdapterType::Tunnel;
    default:
      return AdapterType::Other;
  }
}

}  // namespace

std::optional<AdapterInfo> read_adapter(const fs::path& sys_class_net, const std::string& name) {
  const fs::path dir = sys_class_net / name;
  auto index = read_number(dir / "ifindex");
  // An interface without a positive index is left out of the listing entirely.
  if (!index || *index <= 0) return std::nullopt;
  AdapterInfo a;
  a.index = uint32_t(*index);
  a.name = name;
  auto alias = read_line(dir / "ifalias");
  a.friendly_name = alias && !alias->empty() ? *alias : name;
  const bool wireless = present(dir / "wireless") || present(dir / "phy80211");
  // A missing type file reads as -1, which maps to Other. The wireless or phy80211 entries turn an
  // Ethernet-typed device into Wireless.
  a.type = type_of(read_number(dir / "type").value_or(-1), wireless);
  a.tunnel = present(dir / "tun_flags") ? TunnelType::TunTap : TunnelType::None;
  // Only an operstate of exactly "up" counts as up. States such as "unknown" or a missing file
  // count as down.
  a.up = read_line(dir / "operstate").value_or("") == "up";
  return a;
}

base::Result<std::vector<AdapterInfo>> list_adapters(const fs::path& sys_class_net) {
  std::error_code ec;
  fs::directory_iterator it(sys_class_net, ec);
  if (ec) return base::os_fail(ec.value());
  std::vector<AdapterInfo> out;
  for (const auto& entry : it) {
    if (auto a = read_adapter(sys_class_net, entry.path().filename().string())) out.push_back(*a);
  }
  std::sort(out.begin(), out.end(),
            [](const AdapterInfo& x, const AdapterInfo& y) { return x.index < y.index; });
  return out;
}

// One entry is produced per IPv4 or IPv6 address, so an interface can appear several times. Other
// address families are skipped.
base::Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::last_os_fail();
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    InterfaceAddress entry;
    entry.name = i->ifa_name;
    // When if_nametoindex fails, the index stays at its default.
    if (unsigned idx = ::if_nametoindex(i->ifa_name); idx != 0) entry.index = idx;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network byte order, and ntohl gives the host-order value address_v4 expects.
      entry.address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), b.begin());
      // The scope id is kept so that link-local IPv6 addresses stay tied to their interface.
      entry.address = boost::asio::ip::address_v6(b, in6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
