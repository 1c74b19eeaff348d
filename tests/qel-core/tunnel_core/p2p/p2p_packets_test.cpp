/*
 * Golden-byte tests for the peer packet builders: each test builds a packet, seals it, and
 * compares the wire bytes or parses the payload back. Sealers made by plain_sealer have a null
 * cipher, so the expected bytes are readable and hold the counter value the sealer was given. The
 * handshake test also feeds the built packet to validate_handshake, linking the sending and
 * receiving sides. The last test seals with a password cipher and measures how much the packet
 * grows.
 */
#include <gtest/gtest.h>

#include <vector>

#include "client.pb.h"
#include "qel-core/tunnel_core/p2p/addresses.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/tunnel_core/p2p/identity.h"
#include "qel_core/tunnel_core/p2p/outbound.h"

namespace qel_core::tunnel_core::p2p {
namespace {

using p2p_test::kOwn;
using p2p_test::kPeer;

std::vector<uint8_t> bytes_of(const protocol::NetPacket& p) {
  return {p.data().begin(), p.data().end()};
}

// A null cipher plus a fresh counter starting at start, so the sequence value sealed into the
// header is known in advance.
PacketSealer plain_sealer(uint32_t start) {
  return PacketSealer{nullptr, std::make_shared<crypto::SequenceCounter>(start)};
}

TEST(P2pPackets, RouteProbeGolden) {
  auto p = build_route_probe(kOwn, kPeer, 1, 0x0102030405060708ull, 0);
  // Hop count 1 gives the 0x11 in the second byte, just as 3 gives 0x33 below; the counter start
  // and the 64-bit value appear in the expected bytes in order.
  ASSERT_TRUE(plain_sealer(0x11223344).seal(p));
  const std::vector<uint8_t> want = {0x85, 0x11, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 10, 0, 0, 1,
                                     10,   0,    0,    2,    1,    2,    3,    4,    5,  6, 7, 8};
  EXPECT_EQ(bytes_of(p), want);
  // A relayed route's probe carries its hop count as TTL.
  EXPECT_EQ(build_route_probe(kOwn, kPeer, 3, 0, 0).data()[1], 0x33);
}

TEST(P2pPackets, DestinationUnreachableGolden) {
  auto p = build_destination_unreachable(kOwn, kPeer, base::Ipv4(10, 0, 0, 9), 0);
  ASSERT_TRUE(plain_sealer(7).seal(p));
  const std::vector<uint8_t> want = {0x9E, 0x11, 0x00, 0x00, 0, 0, 0,  7, 10, 0,
                                     0,    1,    10,   0,    0, 2, 10, 0, 0,  9};
  EXPECT_EQ(bytes_of(p), want);
}

TEST(P2pPackets, DirectConnectReqGolden) {
  core::LocalIdentity local{"node-a", "2.0.11", "code", {}};
  auto p = build_direct_connect_req(local, kOwn, 0xABCDEF, 0);
  ASSERT_TRUE(plain_sealer(0x01020304).seal(p));
  auto b = bytes_of(p);
  // Only the first 16 bytes are fixed; the rest is a protobuf message whose encoding is checked by
  // parsing rather than by bytes.
  const std::vector<uint8_t> head = {0x94, 0x11, 0x00, 0x00, 1, 2, 3, 4, 10, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_GT(b.size(), head.size());
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 16), head);
  qel::client::PeerHandshake hs;
  ASSERT_TRUE(hs.ParseFromArray(b.data() + 16, int(b.size() - 16)));
  EXPECT_EQ(hs.request_id(), 0xABCDEFu);
  EXPECT_EQ(base::Ipv4(hs.identity().ip()), kOwn);
  EXPECT_EQ(hs.identity().name(), "node-a");
  // The network code is never sent as is: the field holds handshake_proof of the code, the request
  // id and the IP.
  EXPECT_EQ(hs.identity().network_code(), handshake_proof("code", 0xABCDEF, kOwn));
  // The receiver accepts it as coming from this node.
  auto v = validate_handshake(p.payload(), kOwn, base::Ipv4Net(kPeer, 24), "code", false);
  // The result is an expected bool: the outer check means validation ran, and the inner value
  // means the handshake was accepted.
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(*v);
}

TEST(P2pPackets, SealedProbeIsSixteenBytesLonger) {
  auto cipher =
      std::make_shared<const crypto::PacketCipher>(crypto::PacketCipher::from_password("secret"));
  PacketSealer sealer{cipher, cipher->shared_counter()};
  auto p = build_direct_connect_req(core::LocalIdentity{"a", "2.0.11", "c", {}}, kOwn, 1,
                                    sealer.spare());
  // The length is taken before sealing so that the growth added by the cipher can be measured
  // exactly.
  const size_t open_len = p.len();
  ASSERT_TRUE(sealer.seal(p));
  EXPECT_EQ(p.len(), open_len + 16);
  // The second byte and the destination still read as built after sealing, so those header parts
  // are not encrypted.
  EXPECT_EQ(p.data()[1], 0x11);
  EXPECT_EQ(p.destination(), base::Ipv4());
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
