// NAT traversal in the lab: two home routers in namespaces, nodes behind
// them, a STUN responder and the relay server on the public side.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "support/nat_lab.h"
#include "support/nat_lab_report.h"

namespace {

using support::LabHost;
using support::NatLab;
using support::NatMode;
namespace lab = support::nat_lab;

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }
std::string ip_of(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

// The node's `nat` answer is what every scenario reads: it must carry each
// field through, empty lists included, and refuse what is not an answer.
TEST(NatLabReport, ReadsBackWhatTheNodeWrites) {
  qel_core::core::NatInfo info;
  info.nat_type = qel_core::core::NatType::Symmetric;
  info.public_ips = {*base::Ipv4::parse("11.0.0.102")};
  info.public_udp_ports = {40001, 40007};
  info.public_tcp_port = 40100;
  info.public_port_range = 199;
  info.local_ipv4s = {*base::Ipv4::parse("192.168.2.10")};
  info.local_udp_ports = {5000};
  info.local_tcp_port = 5001;
  const auto line = support::nat_report_line(info, 82);
  auto r = support::parse_nat_report(line);
  ASSERT_TRUE(r) << line;
  EXPECT_EQ(r->nat_type, "Symmetric");
  EXPECT_EQ(r->public_ips, std::vector<std::string>{"11.0.0.102"});
  EXPECT_EQ(r->public_udp_ports, (std::vector<uint16_t>{40001, 40007}));
  EXPECT_EQ(r->public_tcp_port, 40100);
  EXPECT_EQ(r->port_range, 199);
  EXPECT_EQ(r->local_ipv4s, std::vector<std::string>{"192.168.2.10"});
  EXPECT_EQ(r->local_udp_ports, std::vector<uint16_t>{5000});
  EXPECT_EQ(r->local_tcp_port, 5001);
  EXPECT_EQ(r->assistants, 82u);

  const auto empty =
      support::parse_nat_report(support::nat_report_line(qel_core::core::NatInfo{}, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nat_type, "Cone");
  EXPECT_TRUE(empty->public_ips.empty());
  EXPECT_TRUE(empty->public_udp_ports.empty());

  const auto none = support::parse_nat_report(support::nat_report_line(std::nullopt, 3));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->nat_type, "-");
  EXPECT_EQ(none->assistants, 3u);

  for (const char* bad :
       {"", "error unknown command", "ok routes", "ok nat_type=Cone public_tcp_port=x",
        "ok nat_type=Cone public_udp_ports=70000"})
    EXPECT_FALSE(support::parse_nat_report(bad)) << bad;
}

// The routers themselves: before any node runs, the lab must translate the way
// each mode promises, else every scenario below would prove nothing.
TEST(NatLabRouters, TranslateAsTheirModePromises) {
  QEL_REQUIRE_NAT_LAB();
  auto made = NatLab::create(NatMode::Cone, NatMode::Symmetric);
  ASSERT_TRUE(made) << made.error().full();
  auto& lab = **made;
  if (auto proof = lab.prove_nat(); !proof) {
    if (support::running_in_ci())
      FAIL() << "NAT does not work in a namespace: " << proof.error().full();
    GTEST_SKIP() << "NAT does not work in a namespace here: " << proof.error().full();
  }

  struct Row {
    NatMode mode;
    bool same_port;  // one public port for every destination
  };
  const Row rows[] = {
      {NatMode::Cone, true}, {NatMode::Symmetric, false}, {NatMode::SymmetricRange, false}};
  const std::vector<int> destinations{7101, 7102, 7103, 7104};
  for (const auto& row : rows) {
    SCOPED_TRACE(support::to_string(row.mode));
    ASSERT_TRUE(lab.set_nat(LabHost::NatB, row.mode));
    const auto counted = lab.forwarded_to(LabHost::NatB, lab::kPub, false);
    const auto seen = lab.observed_sources(LabHost::HostB, destinations);
    EXPECT_EQ(lab.forwarded_to(LabHost::NatB, lab::kPub, false), counted + destinations.size());
    const auto mapped = lab.mapped_ports(LabHost::NatB, lab::kHostB, lab::kPub, false);
    ASSERT_EQ(seen.size(), destinations.size());
    std::set<std::string> ports;
    for (const auto& s : seen) {
      ASSERT_FALSE(s.empty()) << "a datagram from hB was lost";
      EXPECT_EQ(ip_of(s), lab::kNatBWan);
      ports.insert(port_of(s));
      // The router's own table names the port pub saw.
      EXPECT_NE(std::find(mapped.begin(), mapped.end(), std::stoi(port_of(s))), mapped.end()) << s;
      if (row.mode == NatMode::SymmetricRange) {
        const int p = std::stoi(port_of(s));
        EXPECT_GE(p, lab::kRangeFirstPort);
        EXPECT_LE(p, lab::kRangeLastPort);
      }
    }
    if (row.same_port) {
      EXPECT_EQ(ports.size(), 1u);
    } else {
      // Random ports may collide now and then; four destinations sharing one
      // port would mean no per-destination mapping at all.
      EXPECT_GT(ports.size(), 1u);
    }
  }
  // hA1 and hA2 share natA's public address.
  const auto a1 = lab.observed_sources(LabHost::HostA1, {7201});
  const auto a2 = lab.observed_sources(LabHost::HostA2, {7202});
  EXPECT_EQ(ip_of(a1.at(0)), lab::kNatAWan);
  EXPECT_EQ(ip_of(a2.at(0)), lab::kNatAWan);
}

}  // namespace
