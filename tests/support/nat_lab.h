#pragma once
// A small internet with two home routers, for the NAT traversal tests.
//
//   public side 11.0.0.0/8 (one bridge):
//     stun   11.0.0.10 (UDP primary and TCP), .11 (UDP alternate), .12 (TCP)
//     relay  11.0.0.20
//     pub    11.0.0.50
//     natA   wan0 11.0.0.101, LAN 192.168.1.1/24: hA1 .10, hA2 .11
//     natB   wan0 11.0.0.102, LAN 192.168.2.1/24: hB .10
//
// Each router translates what leaves wan0 (a cone or a symmetric mapping, see
// NatMode) and, as home routers do, drops every new connection arriving on
// wan0 (input and forward hooks). Without that drop an unsolicited punch
// leaves a conntrack entry behind, the router then remaps the peer's own
// outbound port and cone punching fails. Like a home router's small table it
// also tracks at most kMaxFlowsPerHost connections per LAN host and drops
// further new ones: the host's own table (256k entries here) would otherwise
// let two symmetric peers flood each other with some 130k mappings a side
// per punch, and a few of those meet by chance.
//
// Every namespace, link and ruleset belongs to the lab and goes with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/netns_util.h"

namespace support {

enum class NatMode {
  // `masquerade`: one public port per local socket, whatever the destination.
  Cone,
  // `masquerade random`: a fresh random public port per destination.
  Symmetric,
  // `snat to WAN:40000-40199 random`: per destination, from a 200-port range.
  SymmetricRange,
};
const char* to_string(NatMode mode);

enum class LabHost { Stun, Relay, Pub, NatA, NatB, HostA1, HostA2, HostB };
const char* to_string(LabHost host);

namespace nat_lab {
inline constexpr const char* kStunPrimary = "11.0.0.10";
inline constexpr const char* kStunAlternate = "11.0.0.11";
inline constexpr const char* kStunTcpSecond = "11.0.0.12";
inline constexpr const char* kRelay = "11.0.0.20";
inline constexpr const char* kPub = "11.0.0.50";
inline constexpr const char* kNatAWan = "11.0.0.101";
inline constexpr const char* kNatBWan = "11.0.0.102";
inline constexpr const char* kHostA1 = "192.168.1.10";
inline constexpr const char* kHostA2 = "192.168.1.11";
inline constexpr const char* kHostB = "192.168.2.10";
// Tracked connections per LAN host.
inline constexpr int kMaxFlowsPerHost = 1024;
// The port range of NatMode::SymmetricRange.
inline constexpr int kRangeFirstPort = 40000;
inline constexpr int kRangeLastPort = 40199;
}  // namespace nat_lab

// The host's own address (a router's public one).
const char* address_of(LabHost host);

class NatLab {
 public:
  // Why the lab cannot run here (no root, no namespaces, no nft or conntrack
  // program), or nothing when it can. The lab's own proof that translation
  // works is `prove_nat`.
  static std::optional<std::string> unavailable();

  // Builds the whole lab with natA and natB in the given modes.
  static base::Result<std::unique_ptr<NatLab>> create(NatMode a = NatMode::Cone,
                                                      NatMode b = NatMode::Cone);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  const NetNs& ns(LabHost host) const;

  // Replaces the router's translation (natA or natB) and forgets its
  // connections.
  base::Result<void> set_nat(LabHost router, NatMode mode);
  NatMode nat_mode(LabHost router) const;
  // Forgets the tracked connections of every router (between scenarios).
  base::Result<void> flush_conntrack();
  // Loads an nft ruleset (text as `nft -f` reads it) in a namespace.
  base::Result<void> nft(LabHost host, const std::string& ruleset);

  // Datagrams (UDP) or segments (TCP) a router has forwarded from its LAN to
  // `dst_ip` since the lab was built, counted before translation.
  uint64_t forwarded_to(LabHost router, const std::string& dst_ip, bool tcp);
  // The public ports the router gave to connections from `local_ip` to
  // `dst_ip`, from its conntrack table (sorted, without repeats).
  std::vector<int> mapped_ports(LabHost router, const std::string& local_ip,
                                const std::string& dst_ip, bool tcp);

  // Sends one datagram from one new socket of `from` to each of `count`
  // ports of `dst_ip` from `first_port` on.
  bool send_burst(LabHost from, const std::string& dst_ip, int first_port, int count);
  // Connections the router tracks for `local_ip` (all protocols).
  std::size_t tracked_flows(LabHost router, const std::string& local_ip);

  // Shows that the routers translate: a UDP echo from hA1 to pub must arrive
  // from natA's public address and its answer must come back, and pub must
  // not reach hA1 unasked. The error says what failed (the reason to skip).
  base::Result<void> prove_nat();

  // The public source address and port (as "IP:PORT") pub sees for a UDP
  // datagram sent from `from` through one local socket to pub's ports
  // `ports`, one datagram per port; empty entries for datagrams that did not
  // arrive. Shows a router's mapping behaviour.
  std::vector<std::string> observed_sources(LabHost from, const std::vector<int>& ports);

 private:
  struct Impl;
  explicit NatLab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace support

// Skips a test when the NAT lab cannot run here, or fails it when CI=true.
#define QEL_REQUIRE_NAT_LAB()                                                    \
  do {                                                                           \
    if (auto why_ = ::support::NatLab::unavailable()) {                          \
      if (::support::running_in_ci()) FAIL() << "NAT lab cannot run: " << *why_; \
      GTEST_SKIP() << "NAT lab skipped: " << *why_;                              \
    }                                                                            \
  } while (0)
