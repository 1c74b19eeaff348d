#include <gtest/gtest.h>

#include "corvane/stun/nat_test.h"
#include "runtime.h"
#include "support/addr_literals.h"
#include "support/eventually.h"
#include "support/stun_responder.h"

namespace {

namespace asio = boost::asio;
namespace stun = corvane::stun;
using base::SocketAddr;
using corvane::endpoint::NatType;
using test_support::StunResponder;

using support::ip;
using support::sa;

const auto kPublic = asio::ip::make_address("11.0.0.101");

class StunNatTest : public ::testing::Test {
 protected:
  corvane_test::Runtime rt;
  // Answers never wait out the time-out, so a long one keeps the counts exact
  // on a loaded machine; silence waits out the short one.
  stun::Timings patient{std::chrono::milliseconds(5000)};
  stun::Timings fast{std::chrono::milliseconds(150)};

  static corvane::socket::Config config() {
    corvane::socket::Config c;
    c.bind_ipv4 = asio::ip::make_address_v4("127.0.0.1");
    c.enable_ipv6 = false;
    return c;
  }
  stun::StunNatResult run(std::vector<std::string> servers, bool silence_expected = false) {
    const auto t = silence_expected ? fast : patient;
    return rt.run([&] { return stun::stun_nat_test(servers, config(), t); });
  }
};

// The primary names the alternate; both see the same public address.
StunResponder::Options reporting(std::optional<SocketAddr> changed = std::nullopt) {
  StunResponder::Options o;
  o.mapped_ip = kPublic;
  o.changed_to = changed;
  o.changed_address = changed.has_value();
  return o;
}

TEST_F(StunNatTest, ConeAfterTwoPasses) {
  StunResponder alternate(reporting(), "127.0.0.11:0");
  StunResponder primary(reporting(alternate.address()), "127.0.0.10:0");
  const auto r = run({base::to_string(primary.address())});
  EXPECT_EQ(r.nat_type, NatType::Cone);
  EXPECT_EQ(r.public_ipv4s, std::vector<base::Ipv4>{ip("11.0.0.101")});
  EXPECT_EQ(r.port_range, 0);
  // Each pass used a fresh socket, so two ports; both servers asked in each.
  EXPECT_EQ(r.public_ports.size(), 2u);
  EXPECT_EQ(primary.request_count(), 2u);
  EXPECT_EQ(alternate.request_count(), 2u);
  // Primary: both change flags set; alternate: both clear.
  EXPECT_EQ(primary.requests()[0][27], 0x60);
  EXPECT_EQ(alternate.requests()[0][27], 0x00);
}

TEST_F(StunNatTest, SymmetricAfterOnePass) {
  struct Case {
    const char* name;
    int port_offset;
    std::optional<asio::ip::address> alternate_ip;
    uint16_t range;
    std::vector<base::Ipv4> ips;
  };
  const std::vector<Case> cases = {
      {"another port", 10, std::nullopt, 10, {ip("11.0.0.101")}},
      {"another address, same port",
       0,
       asio::ip::make_address("11.0.0.102"),
       0,
       {ip("11.0.0.101"), ip("11.0.0.102")}},
  };
  for (const auto& c : cases) {
    auto alt = reporting();
    alt.port_offset = c.port_offset;
    if (c.alternate_ip) alt.mapped_ip = c.alternate_ip;
    StunResponder alternate(alt, "127.0.0.11:0");
    StunResponder primary(reporting(alternate.address()), "127.0.0.10:0");
    const auto r = run({base::to_string(primary.address())});
    EXPECT_EQ(r.nat_type, NatType::Symmetric) << c.name;
    EXPECT_EQ(r.port_range, c.range) << c.name;
    EXPECT_EQ(r.public_ipv4s, c.ips) << c.name;
    // No second pass.
    EXPECT_EQ(primary.request_count(), 1u) << c.name;
    EXPECT_EQ(alternate.request_count(), 1u) << c.name;
  }
}

// Faults that leave a pass without any mapped address: Cone, empty, and each
// pass made both attempts at the primary. (The ids of these exchanges carry
// no tag, so a missing tag bit is a fault of the tagged queries only.)
TEST_F(StunNatTest, FaultsGiveConeWithEmptyResults) {
  struct Case {
    const char* name;
    StunResponder::Options options;
  };
  auto silent = reporting();
  silent.silent = true;
  auto no_mapped = reporting();
  no_mapped.mapped_address = false;
  no_mapped.xor_mapped_address = false;
  auto elsewhere = reporting();
  elsewhere.answer_from_other_source = true;
  for (const auto& c : {Case{"silent", silent}, Case{"no mapped address", no_mapped},
                        Case{"answer from another source", elsewhere}}) {
    StunResponder primary(c.options, "127.0.0.10:0");
    const auto r = run({base::to_string(primary.address())}, true);
    EXPECT_EQ(r, stun::StunNatResult{}) << c.name;
    // The test ends on a time-out: the server may read the last request after it.
    ASSERT_TRUE(support::eventually([&] { return primary.request_count() >= 4; }))
        << c.name << ": " << primary.request_count();
    EXPECT_EQ(primary.request_count(), 4u) << c.name;
  }
}

TEST_F(StunNatTest, UnresolvableAndSilentServersAreSkipped) {
  StunResponder alternate(reporting(), "127.0.0.11:0");
  StunResponder primary(reporting(alternate.address()), "127.0.0.10:0");
  auto quiet = reporting();
  quiet.silent = true;
  StunResponder silent(quiet, "127.0.0.12:0");
  const auto r =
      run({"no-port-here", base::to_string(silent.address()), base::to_string(primary.address())});
  EXPECT_EQ(r.nat_type, NatType::Cone);
  EXPECT_EQ(r.public_ipv4s, std::vector<base::Ipv4>{ip("11.0.0.101")});
  EXPECT_EQ(primary.request_count(), 2u);
}

TEST_F(StunNatTest, RawResultsKeepLoopbackAddresses) {
  // Without a reported IP the mapped address is the loopback source itself;
  // the library reports it as seen (the caller filters).
  StunResponder::Options o;
  o.changed_address = false;
  StunResponder primary(o, "127.0.0.10:0");
  const auto r = run({base::to_string(primary.address())});
  EXPECT_EQ(r.nat_type, NatType::Cone);
  EXPECT_EQ(r.public_ipv4s, std::vector<base::Ipv4>{ip("127.0.0.1")});
}

TEST(StunNatClassify, OnePassTable) {
  struct Case {
    std::vector<const char*> v4;
    NatType type;
    std::vector<base::Ipv4> ips;
    uint16_t range;
  };
  const std::vector<Case> cases = {
      {{}, NatType::Cone, {}, 0},
      {{"1.2.3.4:40000"}, NatType::Cone, {ip("1.2.3.4")}, 0},
      {{"1.2.3.4:40000", "1.2.3.4:40010"}, NatType::Symmetric, {ip("1.2.3.4")}, 10},
      {{"1.2.3.4:40000", "5.6.7.8:40000"}, NatType::Symmetric, {ip("1.2.3.4"), ip("5.6.7.8")}, 0},
  };
  for (const auto& c : cases) {
    stun::StunPassResult pass;
    for (auto a : c.v4) pass.v4.insert(sa(a));
    const auto r = stun::classify_pass(pass);
    EXPECT_EQ(r.nat_type, c.type);
    EXPECT_EQ(r.public_ipv4s, c.ips);
    EXPECT_EQ(r.port_range, c.range);
  }
  stun::StunPassResult v6;
  v6.v6.insert(sa("[2001:db8::1]:5000"));
  v6.v6.insert(sa("[2001:db8::1]:5007"));
  const auto r = stun::classify_pass(v6);
  EXPECT_EQ(r.nat_type, NatType::Symmetric);
  EXPECT_EQ(r.port_range, 7);
  EXPECT_EQ(r.public_ipv6, asio::ip::make_address_v6("2001:db8::1"));
  EXPECT_TRUE(r.public_ipv4s.empty());
}

}  // namespace
