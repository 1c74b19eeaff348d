// The configuration checks of an instance start, as one table of edge cases,
// plus the outbound-interface rules on a made-up interface list.
#include "qel_core/core/config_checks.h"
#include "support/addr_literals.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace {

using qel_core::context::CoreConfig;
using qel_core::context::ProtocolType;
using qel_core::context::PunchMode;
using qel_core::context::PunchModelRule;
using qel_core::context::ServerAddress;
using qel_core::context::SubnetMapping;
using qel_core::context::TurnRule;
using qel_core::core::check_core_config;

// Dereferences the parse result unchecked, so it must only be given valid literals.
base::Ipv4Net net(const char* text) { return *base::Ipv4Net::parse(text); }
using support::ip;
// A mapping as written, host bits kept (the check clears them).
SubnetMapping mapping(const char* mapped, const char* actual) {
  return SubnetMapping{net(mapped), net(actual)};
}

// A config the check accepts as is: one server, short names and no virtual IP, which a single
// server allows.
CoreConfig base_config() {
  CoreConfig c;
  c.server = {ServerAddress{"relay.example:29872", ProtocolType::TlsTcp}};
  c.network_code = "net";
  c.device_id = "device";
  c.device_name = "host";
  return c;
}

struct Case {
  const char* name;
  std::function<void(CoreConfig&)> edit;
  std::optional<std::string> error;  // nothing: the check passes
  // Runs on the config after the check, which edits it in place by deduplicating, merging and
  // clearing host bits.
  std::function<void(const CoreConfig&)> after = {};
};

TEST(CoreChecks, TableOfEdgeCases) {
  // Builds a mask with bits a and b set, e.g. both(0, 2) is 0b101, or 5.
  const auto both = [](uint8_t a, uint8_t b) { return uint8_t((1u << a) | (1u << b)); };
  const std::vector<Case> cases = {
      {"turn rules with one target and two turn addresses",
       [](CoreConfig& c) {
         c.turn = {TurnRule{ip("10.26.0.2"), net("10.0.0.0/8")},
                   TurnRule{ip("10.26.0.3"), net("10.0.0.0/8")}};
       },
       "conflicting turn rules for 10.0.0.0/8: 10.26.0.2 and 10.26.0.3"},
      {"tunnel address and port together",
       [](CoreConfig& c) {
         // Refused as a pair even though both name the same port 1000.
         c.tunnel_addr = {*base::parse_socket_addr("0.0.0.0:1000")};
         c.tunnel_port = 1000;
       },
       "tunnel_addr and tunnel_port cannot be configured together"},
      {"the same turn rule twice keeps one",
       [](CoreConfig& c) {
         c.turn = {TurnRule{ip("10.26.0.2"), net("10.0.0.0/8")},
                   TurnRule{ip("10.26.0.2"), net("10.0.0.0/8")}};
       },
       std::nullopt, [](const CoreConfig& c) { EXPECT_EQ(c.turn.size(), 1u); }},
      {"punch rules of one target merge at the place of the first",
       [](CoreConfig& c) {
         c.punch_model = {PunchModelRule{1u << uint8_t(PunchMode::IPv4Udp), net("10.0.0.0/8")},
                          PunchModelRule{1u << uint8_t(PunchMode::IPv6Tcp), net("11.0.0.0/8")},
                          PunchModelRule{1u << uint8_t(PunchMode::IPv4Tcp), net("10.0.0.0/8")}};
       },
       std::nullopt,
       [&](const CoreConfig& c) {
         ASSERT_EQ(c.punch_model.size(), 2u);
         EXPECT_EQ(c.punch_model[0].target, net("10.0.0.0/8"));
         EXPECT_EQ(c.punch_model[0].modes,
                   both(uint8_t(PunchMode::IPv4Udp), uint8_t(PunchMode::IPv4Tcp)));
         EXPECT_EQ(c.punch_model[1].target, net("11.0.0.0/8"));
       }},
      {"mapping masks differ",
       [](CoreConfig& c) { c.subnet_mapping = {mapping("10.0.0.0/24", "192.168.0.0/16")}; },
       "subnet mapping masks must match: 10.0.0.0/24 and 192.168.0.0/16"},
      {"mapping host bits cleared",
       [](CoreConfig& c) {
         c.subnet_mapping = {mapping("10.1.2.3/24", "192.168.5.7/24")};
         c.output = {net("192.168.5.0/24")};
       },
       std::nullopt,
       [](const CoreConfig& c) {
         ASSERT_EQ(c.subnet_mapping.size(), 1u);
         EXPECT_EQ(c.subnet_mapping[0], mapping("10.1.2.0/24", "192.168.5.0/24"));
       }},
      {"mapped equals actual after clearing",
       [](CoreConfig& c) { c.subnet_mapping = {mapping("10.0.0.1/24", "10.0.0.200/24")}; },
       "mapped and actual networks must differ: 10.0.0.0/24"},
      {"the same mapping twice keeps one",
       [](CoreConfig& c) {
         // Identical mappings collapse to one instead of being reported as a conflict.
         c.subnet_mapping = {mapping("10.0.0.0/24", "192.168.1.0/24"),
                             mapping("10.0.0.0/24", "192.168.1.0/24")};
         c.output = {net("192.168.1.0/24")};
       },
       std::nullopt, [](const CoreConfig& c) { EXPECT_EQ(c.subnet_mapping.size(), 1u); }},
      {"one mapped network, two actual networks",
       [](CoreConfig& c) {
         // Each mapped network may lead to only one actual network; the error lists both actual
         // networks in config order.
         c.subnet_mapping = {mapping("10.0.0.0/24", "192.168.1.0/24"),
                             mapping("10.0.0.0/24", "192.168.2.0/24")};
       },
       "conflicting subnet mappings for 10.0.0.0/24: 192.168.1.0/24 and 192.168.2.0/24"},
      {"two mapped networks, one actual network",
       [](CoreConfig& c) {
         // The reverse direction is checked too: one actual network may come from only one mapped
         // network.
         c.subnet_mapping = {mapping("10.0.0.0/24", "192.168.1.0/24"),
                             mapping("10.0.1.0/24", "192.168.1.0/24")};
       },
       "conflicting reverse subnet mappings for 192.168.1.0/24: 10.0.0.0/24 and 10.0.1.0/24"},
      {"actual network half covered",
       [](CoreConfig& c) {
         c.subnet_mapping = {mapping("10.0.0.0/24", "192.168.1.0/24")};
         c.output = {net("192.168.1.0/25")};
       },
       "actual range 192.168.1.0/24 is not fully covered by output routes (first uncovered "
       "address: 192.168.1.128)"},
      {"actual network covered by two halves",
       [](CoreConfig& c) {
         c.subnet_mapping = {mapping("10.0.0.0/24", "192.168.1.0/24")};
         // The halves are listed out of order, so coverage does not depend on the order of the
         // routes.
         c.output = {net("192.168.1.128/25"), net("192.168.1.0/25")};
       },
       std::nullopt},
      {"actual network inside a larger output network",
       [](CoreConfig& c) {
         c.subnet_mapping = {mapping("10.0.0.0/24", "192.168.1.0/24")};
         c.output = {net("192.168.0.0/16")};
       },
       std::nullopt},
      {"no server and no address", [](CoreConfig& c) { c.server.clear(); },
       "未配置服务器时必须指定虚拟 IP"},
      {"one server without an address", [](CoreConfig&) {}, std::nullopt},
      {"two servers without an address",
       [](CoreConfig& c) {
         c.server.push_back(ServerAddress{"other:1", ProtocolType::Quic});
       },
       "配置多个服务器时必须指定虚拟 IP"},
      {"the same server twice, address set",
       [](CoreConfig& c) {
         c.server.push_back(c.server[0]);
         // With an address set, the number of servers is no longer the failure, so the duplicate
         // is what gets reported.
         c.ip = qel_core::context::VirtualIp{ip("10.26.0.2"), 24};
       },
       "服务器地址不能相同"},
      {"network code of 32 bytes", [](CoreConfig& c) { c.network_code = std::string(32, 'n'); },
       std::nullopt},
      {"network code of 33 bytes", [](CoreConfig& c) { c.network_code = std::string(33, 'n'); },
       "network_code length exceeds 32 characters (current: 33)"},
      {"device id of 65 bytes", [](CoreConfig& c) { c.device_id = std::string(65, 'd'); },
       "device_id length exceeds 64 characters (current: 65)"},
      {"device name of 43 Chinese characters (129 bytes)",
       [](CoreConfig& c) {
         c.device_name.clear();
         // The limit is counted in bytes: each of these characters takes three UTF-8 bytes, so 43
         // of them make 129.
         for (int i = 0; i < 43; ++i) c.device_name += "网";
       },
       "name length exceeds 128 characters (current: 129)"},
      {"MTU 1500", [](CoreConfig& c) { c.mtu = 1500; }, std::nullopt},
      {"MTU 1501", [](CoreConfig& c) { c.mtu = 1501; }, "MTU is too large (Maximum mtu: 1500)"},
      {"MTU 1279 passes the first checks", [](CoreConfig& c) { c.mtu = 1279; }, std::nullopt},
  };
  // Each case starts from a fresh base config and SCOPED_TRACE names it in failures. An ASSERT in
  // the loop ends the whole test at the first case that goes wrong.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CoreConfig c = base_config();
    k.edit(c);
    auto r = check_core_config(c);
    if (k.error) {
      ASSERT_FALSE(r) << "expected: " << *k.error;
      // The full error text is compared, not just a prefix.
      EXPECT_EQ(r.error().full(), *k.error);
    } else {
      ASSERT_TRUE(r) << r.error().full();
    }
    if (k.after) k.after(c);
  }
}

TEST(CoreChecks, MappingsThatDoNotRoundTripFail) {
  CoreConfig c = base_config();
  c.subnet_mapping = {mapping("10.0.0.0/16", "192.168.0.0/16"),
                      mapping("10.1.0.0/24", "192.168.0.0/24")};
  c.output = {net("192.168.0.0/16")};
  auto r = check_core_config(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("subnet mappings are not a stable bijection near "))
      << r.error().full();
}

TEST(CoreChecks, Mtu) {
  // An absent MTU settles to 1380, and both bounds, 1280 and 1500, are accepted. 1279 passes
  // check_core_config in the table above but is refused here, so the lower bound is enforced by
  // this later step.
  EXPECT_EQ(qel_core::core::settle_mtu(std::nullopt).value(), 1380);
  EXPECT_EQ(qel_core::core::settle_mtu(1280).value(), 1280);
  EXPECT_EQ(qel_core::core::settle_mtu(1500).value(), 1500);
  auto low = qel_core::core::settle_mtu(1279);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().full(), "MTU 必须 >= 1280（P2P 栈 IPv6 MTU 下限），当前配置: 1279");
}

// A made-up host: index 3 "eth0" (friendly name "Ethernet"), index 5 "wan"
// with no index in the adapter list, and index 12 without a name.
qel_core::core::InterfaceLookup fake_host(int* list_calls) {
  // Lookup by name knows only eth0 and lookup by index knows only 3 and 7. The adapter list gives
  // eth0 and wan, with wan at index 0.
  qel_core::core::InterfaceLookup l;
  l.index_of = [](const std::string& n) -> std::optional<uint32_t> {
    if (n == "eth0") return 3;
    return std::nullopt;
  };
  l.name_of = [](uint32_t i) -> std::optional<std::string> {
    if (i == 3) return "eth0";
    if (i == 7) return "seven";
    return std::nullopt;
  };
  // Counts calls through the pointer, so the counter must outlive the lookup.
  l.list = [list_calls]() -> base::Result<std::vector<platform::InterfaceInfo>> {
    ++*list_calls;
    return std::vector<platform::InterfaceInfo>{{3, "eth0", "Ethernet"}, {0, "wan", "Uplink"}};
  };
  return l;
}

TEST(CoreChecks, OutboundInterfaceRules) {
  using qel_core::core::OutboundInterface;
  struct Row {
    std::optional<std::string> text;
    std::optional<OutboundInterface> result;
    std::string error;
  };
  // Absent or blank text means no interface. Trimmed text made of one optional plus and digits is
  // an index up to 4294967295, named by name_of or else by its own digits. A second plus, a minus
  // or 4294967296 is not taken as an index and ends in not found. Names match the interface or its
  // friendly name regardless of case, and an embedded NUL stays part of the name. wan is found as
  // Uplink, but its index 0 is refused.
  const std::vector<Row> rows = {
      {std::nullopt, OutboundInterface{}, ""},
      {"   ", OutboundInterface{}, ""},
      {" 12 ", OutboundInterface{12, "12"}, ""},
      {"+7", OutboundInterface{7, "seven"}, ""},
      {"3", OutboundInterface{3, "eth0"}, ""},
      {"4294967295", OutboundInterface{4294967295u, "4294967295"}, ""},
      {"eth0", OutboundInterface{3, "eth0"}, ""},
      {"ethernet", OutboundInterface{3, "eth0"}, ""},
      {"ETH0", OutboundInterface{3, "eth0"}, ""},
      {"-1", std::nullopt, "找不到出口网卡 '-1'"},
      {"+", std::nullopt, "找不到出口网卡 '+'"},
      {"++7", std::nullopt, "找不到出口网卡 '++7'"},
      {"4294967296", std::nullopt, "找不到出口网卡 '4294967296'"},
      {std::string("eth0\0x", 6), std::nullopt, std::string("找不到出口网卡 'eth0") + '\0' + "x'"},
      {"eth9", std::nullopt, "找不到出口网卡 'eth9'"},
      {"uplink", std::nullopt, "出口网卡 'wan' 没有可用索引"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.value_or("<absent>"));
    int list_calls = 0;
    auto r = qel_core::core::resolve_outbound_interface(row.text, fake_host(&list_calls));
    if (row.result) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *row.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), row.error);
    }
  }
  int list_calls = 0;
  auto failing = fake_host(&list_calls);
  // Only the adapter list fails here. eth7 is not an index and index_of does not know it, so the
  // lookup reaches the list, and the failure comes back wrapped with its OS error kept.
  failing.list = []() -> base::Result<std::vector<platform::InterfaceInfo>> {
    return base::fail(base::Error::os(EPERM));
  };
  auto r = qel_core::core::resolve_outbound_interface("eth7", failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("读取本机网卡列表失败: ")) << r.error().full();
  EXPECT_TRUE(r.error().is_os(EPERM));
}

}  // namespace
