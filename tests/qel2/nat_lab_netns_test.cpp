// NAT traversal in the lab: two home routers in namespaces, nodes behind
// them, a STUN responder and the relay server on the public side.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/nat_lab.h"

namespace {

using support::LabHost;
using support::NatLab;
using support::NatMode;
namespace lab = support::nat_lab;

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }
std::string ip_of(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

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
    const auto seen = lab.observed_sources(LabHost::HostB, destinations);
    ASSERT_EQ(seen.size(), destinations.size());
    std::set<std::string> ports;
    for (const auto& s : seen) {
      ASSERT_FALSE(s.empty()) << "a datagram from hB was lost";
      EXPECT_EQ(ip_of(s), lab::kNatBWan);
      ports.insert(port_of(s));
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
