#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/adapters.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::AdapterInfo;
using platform::AdapterType;
using platform::TunnelType;

// One fake interface: the ifindex, type and operstate files it gets, whether a tun_flags file and
// a wireless subdirectory are created, and its ifalias text.
struct SysRow {
  const char* name;
  int index;
  int arphrd;
  const char* operstate;
  bool tun_flags = false;
  bool wireless = false;
  const char* alias = "";
};

// Each file ends in a newline, so the reader has to trim it for names like "eth0" to match.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }

// The rows of a fake /sys/class/net, as the adapter list reads them.
TEST(NatTestAdapterRows, SysfsRows) {
  support::TempDir dir;
  const std::vector<SysRow> rows = {
      {"eth0", 2, 1, "up"},
      {"wlan0", 3, 1, "up", false, true},
      {"tap0", 4, 1, "up", true},  // TAP: an Ethernet type, marked by tun_flags
      {"tun0", 5, 65534, "unknown", true},
      {"ppp0", 6, 512, "up"},
      {"lo", 1, 772, "unknown"},
      {"eth1", 7, 1, "down"},
      {"veth9", 8, 1, "up", false, false, "vEthernet (WSL)"},
      {"gre1", 9, 778, "up"},
  };
  for (const auto& r : rows) {
    const fs::path d = dir.path() / r.name;
    fs::create_directories(d);
    write(d / "ifindex", std::to_string(r.index));
    write(d / "type", std::to_string(r.arphrd));
    write(d / "operstate", r.operstate);
    write(d / "ifalias", r.alias);
    if (r.tun_flags) write(d / "tun_flags", "0x1002");
    if (r.wireless) fs::create_directories(d / "wireless");
  }
  fs::create_directories(dir.path() / "broken");  // no ifindex: left out
  auto listed = platform::list_adapters(dir.path());
  ASSERT_TRUE(listed) << listed.error().full();
  // Sorted by index, not by row order; only operstate "up" counts as up ("unknown" and "down" do
  // not), and a non-empty ifalias replaces the name as the friendly name.
  const std::vector<AdapterInfo> expected = {
      {1, "lo", "lo", AdapterType::Loopback, TunnelType::None, false},
      {2, "eth0", "eth0", AdapterType::Ethernet, TunnelType::None, true},
      {3, "wlan0", "wlan0", AdapterType::Wireless, TunnelType::None, true},
      {4, "tap0", "tap0", AdapterType::Ethernet, TunnelType::TunTap, true},
      {5, "tun0", "tun0", AdapterType::Tunnel, TunnelType::TunTap, false},
      {6, "ppp0", "ppp0", AdapterType::Ppp, TunnelType::None, true},
      {7, "eth1", "eth1", AdapterType::Ethernet, TunnelType::None, false},
      {8, "veth9", "vEthernet (WSL)", AdapterType::Ethernet, TunnelType::None, true},
      {9, "gre1", "gre1", AdapterType::Tunnel, TunnelType::None, true},
  };
  EXPECT_EQ(*listed, expected);
  // A root that does not exist is an error, not an empty list.
  EXPECT_FALSE(platform::list_adapters(dir.path() / "missing"));
}

TEST(NatTestAdapterRows, SystemListsHaveLoopback) {
  auto adapters = platform::list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().full();
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const AdapterInfo& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->type, AdapterType::Loopback);
  auto addrs = platform::list_interface_addresses();
  ASSERT_TRUE(addrs) << addrs.error().full();
  EXPECT_TRUE(std::any_of(addrs->begin(), addrs->end(), [](const auto& a) {
    return a.name == "lo" && a.address == boost::asio::ip::make_address("127.0.0.1") && a.index;
  }));
}

}  // namespace
