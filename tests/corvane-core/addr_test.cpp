/*
 * Table tests for address classification and for the socket layer's value types. is_global_ipv4,
 * is_lan_ipv4 and is_global_ipv6 are probed on both sides of range edges. The rest checks
 * SocketAddr canonical form and text, RouteKey display, equality and hash, Config values and
 * tcp_bind_addr, and the port-conflict and permission-denied tests on OS errors.
 */
#include <gtest/gtest.h>

#include "corvane/endpoint/route_key.h"
#include "corvane/socket/config.h"
#include "corvane/socket/socket.h"
#include "corvane/util/addr.h"
#include "support/addr_literals.h"

namespace {

namespace asio = boost::asio;
using base::SocketAddr;

using support::sa;

TEST(GlobalAddress, Ipv4Table) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.2.3", false},         {"10.0.0.1", false},        {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},       {"192.168.1.1", false},
      {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.128.0.1", true},
      {"127.0.0.1", false},       {"169.254.1.1", false},     {"192.0.0.8", false},
      {"192.0.0.9", true},        {"192.0.0.10", true},       {"192.0.2.1", false},
      {"198.51.100.1", false},    {"203.0.113.7", false},     {"198.18.0.1", false},
      {"198.19.255.255", false},  {"198.20.0.1", true},       {"240.0.0.1", false},
      {"255.255.255.255", false}, {"224.0.0.1", true},        {"8.8.8.8", true},
      {"1.1.1.1", true},
  };
  for (const auto& [text, global] : cases) {
    EXPECT_EQ(corvane::util::is_global_ipv4(asio::ip::make_address_v4(text)), global) << text;
  }
}

TEST(GlobalAddress, LanIpv4Table) {
  // LAN here covers 10.x, 172.16 through 172.31, 192.168.x, 169.254.x and 100.64 through 100.127,
  // each checked across its edge. Loopback, multicast, broadcast, unspecified and public addresses
  // are not LAN.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},       {"10.255.255.255", true},  {"172.16.0.0", true},
      {"172.31.255.255", true}, {"172.32.0.0", false},     {"172.15.255.255", false},
      {"192.168.1.1", true},    {"192.169.0.1", false},    {"169.254.0.1", true},
      {"169.255.0.1", false},   {"100.64.0.0", true},      {"100.127.255.255", true},
      {"100.128.0.0", false},   {"100.63.255.255", false}, {"127.0.0.1", false},
      {"8.8.8.8", false},       {"0.0.0.0", false},        {"255.255.255.255", false},
      {"224.0.0.1", false},     {"198.51.100.1", false},
  };
  for (const auto& [text, lan] : cases)
    EXPECT_EQ(corvane::util::is_lan_ipv4(base::Ipv4(asio::ip::make_address_v4(text).to_uint())),
              lan)
        << text;
}

TEST(GlobalAddress, Ipv6Table) {
  // The edges are fine-grained: 64:ff9b::1 is global but 64:ff9b:1::1 is not. 2001:1::1 and
  // 2001:1::2 are global while 2001:1::3 is not. 2001:20:: through 2001:2f:: are global but
  // 2001:30:: is not. fec0::1 and ff02::1 count as global; fe80::1 through febf::1, fc00::1 and
  // fd00::1 do not.
  const std::pair<const char*, bool> cases[] = {
      {"::", false},           {"::1", false},         {"::ffff:1.2.3.4", false},
      {"64:ff9b:1::1", false}, {"64:ff9b::1", true},   {"100::1", false},
      {"2001::1", false},      {"2001:1::1", true},    {"2001:1::2", true},
      {"2001:1::3", false},    {"2001:3::1", true},    {"2001:4:112::1", true},
      {"2001:20::1", true},    {"2001:2f::1", true},   {"2001:30::1", false},
      {"2001:db8::1", false},  {"fd00::1", false},     {"fc00::1", false},
      {"fe80::1", false},      {"febf::1", false},     {"fec0::1", true},
      {"ff02::1", true},       {"2606:4700::1", true}, {"2001:200::1", true},
  };
  for (const auto& [text, global] : cases) {
    EXPECT_EQ(corvane::util::is_global_ipv6(asio::ip::make_address_v6(text)), global) << text;
  }
}

TEST(SocketAddr, CanonicalAndText) {
  // An IPv4-mapped IPv6 address collapses to plain IPv4 with its port; other IPv6 addresses are
  // left as they are.
  EXPECT_EQ(base::canonical(sa("[::ffff:1.2.3.4]:80")), sa("1.2.3.4:80"));
  EXPECT_EQ(base::canonical(sa("[2001:db8::1]:80")), sa("[2001:db8::1]:80"));
  EXPECT_EQ(base::to_string(sa("203.0.113.7:4500")), "203.0.113.7:4500");
  EXPECT_EQ(base::to_string(sa("[2001:db8::1]:2000")), "[2001:db8::1]:2000");
  EXPECT_FALSE(base::parse_socket_addr("1.2.3.4"));
  // A missing port and a port above 65535 both fail to parse.
  EXPECT_FALSE(base::parse_socket_addr("1.2.3.4:65536"));
}

TEST(RouteKey, TextForms) {
  using corvane::endpoint::ConnectProtocol;
  using corvane::endpoint::RouteKey;
  const RouteKey udp{ConnectProtocol::UDP, sa("0.0.0.0:4500"), sa("203.0.113.7:4500")};
  EXPECT_EQ(udp.to_string(), "udp://203.0.113.7:4500");
  EXPECT_EQ(fmt::format("{}", udp), "udp://203.0.113.7:4500");
  EXPECT_EQ(udp.debug(),
            "RouteKey { protocol: UDP, local_addr: 0.0.0.0:4500, peer_addr: 203.0.113.7:4500 }");
  const RouteKey tcp{ConnectProtocol::TCP, sa("[::]:1"), sa("[2001:db8::1]:2000")};
  EXPECT_EQ(tcp.to_string(), "tcp://[2001:db8::1]:2000");

  // The display ignores the local address; the key does not.
  RouteKey other = udp;
  other.local_addr = sa("0.0.0.0:4501");
  EXPECT_EQ(other.to_string(), udp.to_string());
  // Equality and RouteKeyHash include the local address, so routes through different local sockets
  // stay distinct keys even though they print alike.
  EXPECT_NE(other, udp);
  EXPECT_EQ(RouteKey(udp), udp);
  EXPECT_EQ(corvane::endpoint::RouteKeyHash{}(udp),
            corvane::endpoint::RouteKeyHash{}(RouteKey(udp)));
}

TEST(Config, InstanceSettingsAndTcpBind) {
  using corvane::socket::Config;
  // With every setting absent, the instance form still sets both ports to 0 and turns IPv6 on. Its
  // counts differ from a default-built Config: 82 assistant sockets and 4096-byte UDP buffers,
  // against 0 and 65536 below.
  auto c = Config::for_instance(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(c.udp_port, std::optional<uint16_t>(0));
  EXPECT_EQ(c.tcp_port, std::optional<uint16_t>(0));
  EXPECT_TRUE(c.enable_ipv6);
  EXPECT_EQ(c.assistant_sockets, 82u);
  EXPECT_EQ(c.udp_recv_buffer_size, 4096u);
  EXPECT_NE(c.codec_factory, nullptr);
  EXPECT_TRUE(c.stun_servers.empty() && c.mapping_tcp_addrs.empty() && c.mapping_udp_addrs.empty());

  auto p = Config::for_instance(uint16_t(4500), asio::ip::make_address_v4("10.0.0.2"),
                                asio::ip::make_address_v6("fd00::2"), 7u);
  EXPECT_EQ(p.udp_port, std::optional<uint16_t>(4500));
  // The TCP port follows the UDP port that was given.
  EXPECT_EQ(p.tcp_port, std::optional<uint16_t>(4500));
  EXPECT_EQ(p.interface_index, std::optional<uint32_t>(7));
  // The flag picks the instance's IPv4 or IPv6 address, bound with port 0.
  EXPECT_EQ(*corvane::socket::tcp_bind_addr(p, false), sa("10.0.0.2:0"));
  EXPECT_EQ(*corvane::socket::tcp_bind_addr(p, true), sa("[fd00::2]:0"));

  Config d;
  EXPECT_EQ(d.udp_recv_buffer_size, 65536u);
  EXPECT_EQ(d.assistant_sockets, 0u);
  EXPECT_EQ(*corvane::socket::tcp_bind_addr(d, false), sa("0.0.0.0:0"));
  d.enable_ipv6 = false;
  // Asking for IPv6 once enable_ipv6 is off fails with InvalidInput instead of returning an
  // address.
  auto e = corvane::socket::tcp_bind_addr(d, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(e.error().full(), "IPv6 TCP is disabled by Config::enable_ipv6");
}

TEST(PortConflict, KindsAndCodes) {
  using base::Error;
  EXPECT_TRUE(corvane::socket::is_port_conflict(base::Error::os(EADDRINUSE)));
  // EACCES counts both as a port conflict and as permission denied, while EADDRINUSE is only a
  // conflict.
  EXPECT_TRUE(corvane::socket::is_port_conflict(base::Error::os(EACCES)));
  EXPECT_FALSE(corvane::socket::is_port_conflict(base::Error::os(EINVAL)));
  EXPECT_FALSE(corvane::socket::is_port_conflict(base::Error::os(ECONNREFUSED)));
  EXPECT_TRUE(corvane::socket::is_permission_denied(base::Error::os(EACCES)));
  EXPECT_FALSE(corvane::socket::is_permission_denied(base::Error::os(EADDRINUSE)));
}

}  // namespace
