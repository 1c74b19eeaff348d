/*
 * Tests the adapter filter and address selection in util. adapter_counts decides from an adapter
 * row (type, up state, tunnel flags and name fragments) whether its addresses count as the node's
 * own connection. select_interface_addrs keeps the addresses of adapters that count, or only those
 * of one configured index, and drops excluded, duplicate and unindexed entries. It returns them
 * sorted, split into IPv4 and IPv6.
 */
#include <gtest/gtest.h>

#include "corvane/util/local_addrs.h"

namespace {

namespace asio = boost::asio;
using platform::AdapterInfo;
using platform::AdapterType;
using platform::TunnelType;

AdapterInfo row(uint32_t index, const char* name, AdapterType type, bool up,
                TunnelType tunnel = TunnelType::None) {
  // The same name fills both name fields, so a name fragment is seen whichever field the filter
  // reads.
  return AdapterInfo{index, name, name, type, tunnel, up};
}

// Which adapters' addresses count as the node's own network connection.
TEST(NatTestAdapterRows, OnlyPhysicalAdaptersThatAreUp) {
  struct Case {
    AdapterInfo adapter;
    bool counts;
  };
  // In these cases only up Ethernet or Wireless rows with no tunnel flag and no virtual name
  // fragment count. "tunnel0" fails on its name, "lan" on its TunTap flag, "Ethernet 2" on being
  // down and "em1" on its Other type.
  const std::vector<Case> cases = {
      {row(2, "Ethernet", AdapterType::Ethernet, true), true},
      {row(3, "Wi-Fi", AdapterType::Wireless, true), true},
      {row(4, "eth0", AdapterType::Ethernet, true), true},
      {row(5, "tunnel0", AdapterType::Ethernet, true), false},          // "tun"
      {row(6, "vEthernet (WSL)", AdapterType::Ethernet, true), false},  // "vethernet", "wsl"
      {row(7, "TAP0", AdapterType::Ethernet, true, TunnelType::TunTap), false},
      {row(8, "tap-device", AdapterType::Ethernet, true), false},
      {row(9, "lan", AdapterType::Ethernet, true, TunnelType::TunTap), false},  // TAP by its flags
      {row(10, "Ethernet 2", AdapterType::Ethernet, false), false},             // down
      {row(11, "ppp0", AdapterType::Ppp, true), false},
      {row(12, "wg", AdapterType::Tunnel, true), false},
      {row(13, "lo", AdapterType::Loopback, true), false},
      {row(14, "DOCKER bridge", AdapterType::Ethernet, true), false},
      {row(15, "Bluetooth Network", AdapterType::Ethernet, true), false},
      {row(16, "em1", AdapterType::Other, true), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(corvane::util::adapter_counts(c.adapter), c.counts) << c.adapter.name;
  // Each listed fragment, placed in an uppercased friendly name beside an otherwise counting row,
  // must exclude it, so matching ignores case and position.
  for (auto fragment : corvane::util::kVirtualAdapterNameFragments) {
    std::string name = "My " + std::string(fragment) + " Adapter";
    for (auto& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    AdapterInfo a = row(20, "x", AdapterType::Ethernet, true);
    a.friendly_name = name;
    EXPECT_FALSE(corvane::util::adapter_counts(a)) << name;
  }
}

TEST(NatTestAdapterRows, AddressSelection) {
  // Only index 2 is both up and of a counting type.
  const std::vector<AdapterInfo> adapters = {
      row(2, "eth0", AdapterType::Ethernet, true),
      row(3, "tunnel0", AdapterType::Tunnel, true),
      row(4, "eth1", AdapterType::Ethernet, false),
  };
  auto addr = [](const char* name, std::optional<uint32_t> index, const char* text) {
    return platform::InterfaceAddress{name, index, asio::ip::make_address(text)};
  };
  const std::vector<platform::InterfaceAddress> addrs = {
      addr("eth0", 2, "192.168.1.20"),
      addr("eth0", 2, "10.0.0.5"),
      addr("eth0", 2, "192.168.1.20"),
      addr("eth0", 2, "127.0.0.2"),
      addr("eth0", 2, "224.0.0.1"),
      addr("eth0", 2, "255.255.255.255"),
      addr("eth0", 2, "0.0.0.0"),
      addr("eth0", 2, "fe80::1"),
      addr("eth0", 2, "2a00:1450::5"),
      addr("eth0", 2, "2001:4860::1"),
      addr("tunnel0", 3, "10.26.0.2"),
      addr("eth1", 4, "172.16.0.9"),
      addr("noidx", std::nullopt, "8.8.8.8"),
      addr("lo", 1, "127.0.0.1"),
  };
  auto all = corvane::util::select_interface_addrs(addrs, adapters, std::nullopt);
  const std::vector<asio::ip::address_v4> v4 = {asio::ip::make_address_v4("10.0.0.5"),
                                                asio::ip::make_address_v4("192.168.1.20")};
  EXPECT_EQ(all.v4, v4);
  const std::vector<asio::ip::address_v6> v6 = {asio::ip::make_address_v6("2001:4860::1"),
                                                asio::ip::make_address_v6("2a00:1450::5")};
  EXPECT_EQ(all.v6, v6);

  // A configured interface: only its addresses, whatever the adapter is;
  // excluded addresses stay excluded.
  auto tunnel = corvane::util::select_interface_addrs(addrs, adapters, 3u);
  EXPECT_EQ(tunnel.v4, std::vector{asio::ip::make_address_v4("10.26.0.2")});
  // Index 1 is lo, whose only address is 127.0.0.1.
  auto lo = corvane::util::select_interface_addrs(addrs, adapters, 1u);
  EXPECT_TRUE(lo.v4.empty());
}

}  // namespace
