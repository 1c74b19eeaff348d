/*
 * Checks how VirtualNetInfo::make derives the broadcast and network addresses, and which addresses
 * is_peer_ip accepts, for a /24, a /32 and a /0. Each case loops over addresses that must or must
 * not be peers. The address is streamed into the failure message, so a changed rule names the
 * address it broke on.
 */
#include "qel_core/protocol/virtual_net_info.h"

#include <gtest/gtest.h>

namespace qel_core::protocol {
namespace {

// The parse result is dereferenced unchecked, so every literal passed here must be a valid dotted
// quad.
base::Ipv4 ip(const char* text) { return *base::Ipv4::parse(text); }

TEST(VirtualNetInfo, PeerAddressesOfA24) {
  auto info = VirtualNetInfo::make(ip("10.0.0.5"), 24);
  EXPECT_EQ(info.broadcast, ip("10.0.0.255"));
  EXPECT_EQ(info.network(), ip("10.0.0.0"));
  for (const char* no : {"10.0.0.0", "10.0.0.255", "224.0.0.1", "255.255.255.255", "10.0.1.1",
                         "0.0.0.0", "239.255.255.255"}) {
    EXPECT_FALSE(info.is_peer_ip(ip(no))) << no;
  }
  for (const char* yes : {"10.0.0.5", "10.0.0.9", "10.0.0.1", "10.0.0.254"}) {
    EXPECT_TRUE(info.is_peer_ip(ip(yes))) << yes;
  }
}

TEST(VirtualNetInfo, PrefixLength32HasNoPeers) {
  // With prefix 32 the broadcast equals the node's own address, and not even that address counts
  // as a peer.
  auto info = VirtualNetInfo::make(ip("10.0.0.5"), 32);
  EXPECT_EQ(info.broadcast, info.ip);
  for (const char* a : {"10.0.0.5", "10.0.0.4", "10.0.0.6", "1.2.3.4"}) {
    EXPECT_FALSE(info.is_peer_ip(ip(a))) << a;
  }
}

TEST(VirtualNetInfo, WideNetworkStillExcludesSpecialAddresses) {
  // Prefix 0 makes the whole address space one network, yet the multicast and all-zero addresses
  // still stay outside it.
  auto info = VirtualNetInfo::make(ip("10.1.2.3"), 0);
  EXPECT_EQ(info.broadcast, ip("255.255.255.255"));
  EXPECT_TRUE(info.is_peer_ip(ip("192.168.1.1")));
  EXPECT_FALSE(info.is_peer_ip(ip("230.1.1.1")));
  EXPECT_FALSE(info.is_peer_ip(ip("0.0.0.0")));
}

}  // namespace
}  // namespace qel_core::protocol
