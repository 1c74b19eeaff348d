/*
 * Tests for hole-punch coordination between nodes. The first groups cover the wire forms of the
 * punch packets, the payload check, and the per-peer rules: turn rules, punch-model rules, and the
 * node's own and peers' NAT descriptions. The later groups cover the PunchDispatcher and the two
 * entry points that use it: PunchPacketHandler for starts and datagrams over the overlay, and
 * ServerPunchControl for starts relayed by a server. PunchSide from the fixture wires a
 * dispatcher, an engine whose calls are counted and kept, a fake clock and shared tables. Handlers
 * built from side.deps() share that dispatcher, so holds and permits set on one path show on the
 * other. Punches run as separate tasks, so tests poll with eventually and move side.clock instead
 * of sleeping.
 */
#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "base/hex.h"
#include "client.pb.h"
#include "qel-core/tunnel_core/p2p/punch_fixture.h"
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "support/bytes.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::p2p::transport::punch_test {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so only valid hex may be passed.
std::vector<uint8_t> hex(std::string_view text) { return *test_support::from_hex(text); }
std::string hex_of(std::span<const uint8_t> bytes) { return base::to_hex(bytes); }

// Rebuilds a NetPacket from raw bytes so that a packet captured by the engine can be decrypted and
// read.
NetPacket packet_of(const std::vector<uint8_t>& bytes) {
  base::TransmissionBuffer b(bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.as_mut_slice().begin());
  return std::move(*NetPacket::create(std::move(b)));
}

// Both parsers are dereferenced unchecked, so only well-formed rule text may be used.
context::PunchModelRule rule(const char* text) { return *context::PunchModelRule::from_str(text); }
context::TurnRule turn(const char* text) { return *context::TurnRule::from_str(text); }

// These loggers are lowered to debug so that the skip and reject lines checked through LogCapture
// are emitted.
void debug_logs() {
  base::log::get("qel_core::tunnel_core::p2p::transport::punch")->set_level(spdlog::level::debug);
  base::log::get("qel_core::tunnel_core::p2p::inbound")->set_level(spdlog::level::debug);
  base::log::get("qel_core::tunnel_core::server::inbound")->set_level(spdlog::level::debug);
}

// ---- Wire forms ----

TEST(PunchGolden, NetworkCodeHashMatchesPythonOracle) {
  // Computed once with:
  //   python3 -c "import hashlib; print(hashlib.sha256(
  //       b'qel2-punch-proof-v1\x00' + CODE.encode('utf-8')).digest()[:16].hex())"
  struct Row {
    std::string code;
    const char* hash;
  };
  // The rows cover an empty code, a non-ASCII UTF-8 code and a 64-byte code, as well as plain
  // ones.
  const Row rows[] = {
      {"", "730a96e84cac0096ba51f60a4f15c124"},
      {"code", "531de01b93e92f7da14ba1cf26014c54"},
      {"my-network", "425ae4292c6145c040b58825a79d37ac"},
      {"网络码", "14806f9aadbf68f3f0c5c8e443c3de60"},
      {std::string(64, 'a'), "6cd6c17605040264d9302f36ac74720f"},
  };
  for (const Row& r : rows) {
    // Each expected value is 32 hex digits, so the hash is 16 bytes long.
    auto h = network_code_hash(r.code);
    EXPECT_EQ(hex_of(h), r.hash) << r.code;
  }
}

TEST(PunchGolden, PunchReqIsHeaderAndHash) {
  crypto::SequenceCounter counter(0x01020304);
  NetPacket p = build_punch_req(kOwn, kPeer, network_code_hash(kCode), 0);
  // Sealing with a null cipher still writes the counter: 01020304 follows the first four bytes,
  // and 32 bytes in total means a 16-byte head plus the 16-byte hash.
  ASSERT_TRUE(crypto::PacketCipher::encrypt(counter, nullptr, p));
  EXPECT_EQ(hex_of(p.data()),
            "8b110000"
            "01020304"
            "0a000001"
            "0a000002"
            "531de01b93e92f7da14ba1cf26014c54");
  EXPECT_EQ(p.len(), 32u);
}

TEST(PunchGolden, PunchResCarriesTheRequestsForm) {
  const auto hash = network_code_hash(kCode);
  // With the flag set, the payload is the code hash. With it clear, the given 64-bit value takes
  // its place, written most significant byte first, as the second expected string shows.
  NetPacket h = build_punch_res(kOwn, kPeer, true, hash, 0, 0);
  EXPECT_EQ(hex_of(h.data()), "8c110000000000000a0000010a000002531de01b93e92f7da14ba1cf26014c54");
  NetPacket t = build_punch_res(kOwn, kPeer, false, hash, 0x0102030405060708ull, 0);
  EXPECT_EQ(hex_of(t.data()), "8c110000000000000a0000010a0000020102030405060708");
}

TEST(PunchGolden, PunchStartsAndTheirPayload) {
  PunchInfoRecord empty;  // Cone, no addresses
  // 0b0010 is the ipv4udp kind, as the rule rows in LocalKindsAndPlan show.
  empty.punch_modes = 0b0010;
  auto s1 = build_punch_start(MsgType::PunchStart1, 2, kOwn, kPeer, empty, 0);
  ASSERT_TRUE(s1);
  EXPECT_EQ(hex_of(s1->data()),
            "8922000000000000"
            "0a000001"
            "0a000002"
            "0a001002");
  // Only the second argument differs from s1, and it changes only the second byte, from 22 to ff.
  auto overlay = build_punch_start(MsgType::PunchStart1, 15, kOwn, kPeer, empty, 0);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(hex_of(overlay->data().first(2)), "89ff");
  // PunchStart2 differs from PunchStart1 here only in the first byte.
  auto s2 = build_punch_start(MsgType::PunchStart2, 15, kOwn, kPeer, empty, 0);
  ASSERT_TRUE(s2);
  EXPECT_EQ(hex_of(s2->data().first(2)), "8aff");
  // An empty kind set would reach the peer as all four: never built.
  empty.punch_modes = 0;
  // An empty set is refused with an error instead of being built.
  auto none = build_punch_start(MsgType::PunchStart1, 2, kOwn, kPeer, empty, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "empty punch kind set");
}

TEST(PunchGolden, DecodeReportsTheFirstBadPortInFieldOrder) {
  struct Row {
    const char* what;
    std::function<void(qel::client::NatInfo&)> fill;
    const char* error;
  };
  // Each row also puts a bad value in a later field, so a match proves that decode stops at the
  // earliest bad field in order. Any port above 65535 counts as bad.
  const Row rows[] = {
      {"public UDP before the range",
       [](auto& n) {
         n.add_public_udp_ports(65536);
         n.set_public_port_range(70000);
       },
       "invalid port number: 65536"},
      {"range before local UDP",
       [](auto& n) {
         n.set_public_port_range(70000);
         n.add_local_udp_ports(70001);
       },
       "invalid port number: 70000"},
      {"local UDP before local TCP",
       [](auto& n) {
         n.add_local_udp_ports(4000);
         n.add_local_udp_ports(70001);
         n.set_local_tcp_port(70002);
       },
       "invalid port number: 70001"},
      {"local TCP before public TCP",
       [](auto& n) {
         n.set_local_tcp_port(70002);
         n.set_public_tcp_port(70003);
       },
       "invalid port number: 70002"},
      {"public TCP", [](auto& n) { n.set_public_tcp_port(65536); }, "invalid port number: 65536"},
  };
  for (const Row& r : rows) {
    qel::client::PunchInfo msg;
    // Only NatInfo is filled in a fresh PunchInfo, so a port is the only thing that can fail.
    r.fill(*msg.mutable_nat_info());
    const std::string bytes = msg.SerializeAsString();
    // decode takes raw bytes, so the serialized string is viewed as uint8_t.
    auto got = protocol::PunchInfo::decode(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().text(), r.error) << r.what;
  }
}

// ---- Checks and rules ----

TEST(PunchPayload, CheckTable) {
  const auto right = network_code_hash(kCode);
  auto wrong = right;
  // Flipping one bit in the last byte, and in first_wrong one bit in the first byte, shows that
  // every byte of the hash is compared.
  wrong[15] ^= 0x01;
  auto first_wrong = right;
  first_wrong[0] ^= 0x80;
  // An 8-byte payload is the time form; the 16-byte payload is the hash form.
  const std::vector<uint8_t> time(8, 7);
  struct Row {
    const char* what;
    std::vector<uint8_t> payload;
    bool key_opened;
    std::optional<bool> want;  // nullopt: refused with `error`
    const char* error = "";
  };
  // The result separates the two accepted forms: true for a matching hash, and false for the time
  // form, which is allowed only when key_opened is set. Lengths 0, 12 and 17 around the valid 8
  // and 16 are all refused.
  const Row rows[] = {
      {"hash", {right.begin(), right.end()}, false, true},
      {"hash under the key", {right.begin(), right.end()}, true, true},
      {"last byte wrong",
       {wrong.begin(), wrong.end()},
       true,
       std::nullopt,
       "punch network code hash mismatch"},
      {"first byte wrong",
       {first_wrong.begin(), first_wrong.end()},
       false,
       std::nullopt,
       "punch network code hash mismatch"},
      {"time form under the key", time, true, false},
      {"time form without a key", time, false, std::nullopt,
       "punch time form without network key refused"},
      {"12 bytes", std::vector<uint8_t>(12, 1), true, std::nullopt,
       "invalid punch payload length: 12"},
      {"empty", {}, true, std::nullopt, "invalid punch payload length: 0"},
      {"17 bytes", std::vector<uint8_t>(17, 1), true, std::nullopt,
       "invalid punch payload length: 17"},
  };
  for (const Row& r : rows) {
    auto got = check_punch_payload(r.payload, kCode, r.key_opened);
    if (r.want) {
      ASSERT_TRUE(got) << r.what << ": " << got.error().text();
      EXPECT_EQ(*got, *r.want) << r.what;
    } else {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().text(), r.error) << r.what;
    }
  }
}

TEST(PunchRules, TurnRules) {
  // Each rule is a target network followed by its turn node, as the first two rows show.
  const std::vector<context::TurnRule> rules = {turn("10.0.0.0/24,10.0.0.5"),
                                                turn("10.0.2.0/24,10.0.0.9")};
  struct Row {
    base::Ipv4 ip;
    bool allowed;
  };
  const Row rows[] = {
      {base::Ipv4(10, 0, 0, 5), true},   // the turn node itself
      {base::Ipv4(10, 0, 0, 6), false},  // inside a target network
      {base::Ipv4(10, 0, 1, 6), true},   // outside every target
      {base::Ipv4(10, 0, 0, 9), true},   // a turn node inside another rule's target
      {base::Ipv4(10, 0, 2, 1), false},
  };
  for (const Row& r : rows) EXPECT_EQ(punch_allowed(rules, r.ip), r.allowed) << r.ip.to_string();
  // Without rules, every address may be punched.
  EXPECT_TRUE(punch_allowed({}, base::Ipv4(10, 0, 0, 6)));
}

TEST(PunchRules, LocalKindsAndPlan) {
  const std::vector<context::PunchModelRule> rules = {
      rule("10.0.0.0/8,ipv4udp"), rule("10.1.0.0/16,ipv4tcp"), rule("10.1.0.0/16,ipv6udp"),
      rule("10.2.0.0/16,ipv4tcp,ipv4udp")};
  struct Row {
    const char* what;
    base::Ipv4 peer;
    PunchModeSet local;
  };
  const Row rows[] = {
      {"no rule", base::Ipv4(192, 168, 0, 1), protocol::kAllPunchModes},
      {"broad rule", base::Ipv4(10, 9, 0, 1), 0b0010},
      {"longest prefix, later wins the tie", base::Ipv4(10, 1, 2, 3), 0b1000},
      {"two kinds", base::Ipv4(10, 2, 0, 1), 0b0011},
  };
  for (const Row& r : rows) EXPECT_EQ(local_punch_modes(rules, r.peer), r.local) << r.what;

  core::RuntimeSettings s;
  s.punch_model = std::make_shared<const std::vector<context::PunchModelRule>>(
      std::vector{rule("10.0.0.0/8,ipv4udp")});
  struct PlanRow {
    const char* what;
    base::Ipv4 peer;
    PunchModeSet offered;
    std::optional<PunchPlan> want;
  };
  // A PunchPlan holds the local kinds, the peer's offered kinds and their intersection. For
  // example, 0b0010 and 0b1111 give 0b0010, and with no rule 0b1111 and 0b0101 give 0b0101. An
  // empty intersection gives no plan at all.
  const PlanRow plans[] = {
      {"all offered", base::Ipv4(10, 1, 2, 3), protocol::kAllPunchModes,
       PunchPlan{0b0010, 0b1111, 0b0010}},
      {"only TCP offered", base::Ipv4(10, 1, 2, 3), 0b0001, std::nullopt},
      {"nothing offered", base::Ipv4(10, 1, 2, 3), 0, std::nullopt},
      {"no rule: the peer's kinds", base::Ipv4(192, 168, 0, 1), 0b0101,
       PunchPlan{0b1111, 0b0101, 0b0101}},
  };
  for (const PlanRow& r : plans) {
    EXPECT_EQ(PunchDispatcher::plan(s, r.peer, peer_info(r.offered)), r.want) << r.what;
  }
  // A mask with only unknown bits decodes to nothing that both allow.
  auto decoded = protocol::PunchInfo::decode(hex("0a001010"));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(PunchDispatcher::plan(s, base::Ipv4(10, 1, 2, 3), *decoded));
}

TEST(PunchRules, OwnInfoLeavesOverlayAddressesOut) {
  // current_nat_info gives nothing until a NatInfo has been stored.
  core::NatContext nat;
  std::optional<VirtualNetInfo> none;
  EXPECT_FALSE(current_nat_info(nat, kNet, {}));
  protocol::NatInfo n = own_nat();
  n.local_ipv4 = base::Ipv4(10, 0, 0, 1);
  n.local_ipv4s = {base::Ipv4(10, 0, 0, 1), base::Ipv4(192, 168, 1, 10), base::Ipv4(172, 16, 0, 9),
                   base::Ipv4(10, 0, 0, 255)};
  nat.set_nat_info(n);
  const std::vector<context::InputRoute> routes = {
      {base::Ipv4(10, 0, 0, 3), *base::Ipv4Net::parse("172.16.0.0/24")}};
  auto got = current_nat_info(nat, kNet, routes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->local_ipv4, base::Ipv4());
  EXPECT_EQ(got->local_ipv4s, std::vector<base::Ipv4>{base::Ipv4(192, 168, 1, 10)});
  // Before the node has a network nothing is removed.
  auto unregistered = current_nat_info(nat, none, routes);
  ASSERT_TRUE(unregistered);
  EXPECT_EQ(unregistered->local_ipv4s.size(), 4u);
  // A routed subnet counts as local, whatever host in it is asked.
  EXPECT_TRUE(ip_in_local_networks(kNet, routes, base::Ipv4(172, 16, 0, 200)));
  EXPECT_FALSE(ip_in_local_networks(kNet, routes, base::Ipv4(192, 168, 1, 10)));
  // With no network and no routes, no address counts as local.
  EXPECT_FALSE(ip_in_local_networks(none, {}, base::Ipv4(10, 0, 0, 2)));
}

TEST(PunchRules, PeerNatInfosReportChanges) {
  PeerNatInfos infos;
  protocol::NatInfo a = peer_info().nat_info;
  // update returns true only when an already stored description changes in a way that matters;
  // inserting a new peer returns false.
  EXPECT_FALSE(infos.update(kPeer, a));  // first one
  EXPECT_FALSE(infos.update(kPeer, a));  // equal
  protocol::NatInfo b = a;
  b.public_udp_ports = {40001};  // counts for a cone peer
  EXPECT_TRUE(infos.update(kPeer, b));
  protocol::NatInfo sym = b;
  sym.nat_type = protocol::NatType::Symmetric;
  // A change of NAT type counts.
  EXPECT_TRUE(infos.update(kPeer, sym));
  protocol::NatInfo sym2 = sym;
  sym2.public_udp_ports = {50000};  // not for a symmetric one
  // A changed public UDP port list does not count for a symmetric peer, but the new description is
  // still stored, as get shows.
  EXPECT_FALSE(infos.update(kPeer, sym2));
  EXPECT_EQ(infos.get(kPeer)->public_udp_ports, std::vector<uint16_t>{50000});
  EXPECT_EQ(infos.size(), 1u);
}

// A stored description holds no more than a punch would read of it, and the
// store holds a bounded number of peers.
TEST(PunchRules, PeerNatInfosKeepCappedDescriptions) {
  PeerNatInfos infos;
  protocol::NatInfo big;
  // Each list gets 1000 entries, more than any cap.
  for (uint32_t i = 0; i < 1000; ++i) {
    big.public_ips.push_back(base::Ipv4(0x01000000u + i));
    big.local_ipv4s.push_back(base::Ipv4(0x0A000000u + i));
    big.public_udp_ports.push_back(uint16_t(1000 + i));
    big.local_udp_ports.push_back(uint16_t(1000 + i));
    big.stun_mapped_ports.push_back(uint16_t(1000 + i));
    big.mapping_udp_addr.push_back(
        base::SocketAddr(boost::asio::ip::make_address_v4("1.2.3.4"), uint16_t(1000 + i)));
    big.mapping_tcp_addr.push_back(
        base::SocketAddr(boost::asio::ip::make_address_v4("1.2.3.4"), uint16_t(1000 + i)));
  }
  big.local_ipv4s.insert(big.local_ipv4s.begin(), base::Ipv4(8, 8, 8, 8));  // not a LAN address
  infos.update(kPeer, big);
  auto got = infos.get(kPeer);
  ASSERT_TRUE(got);
  // The caps differ by field: 8 public IPs, 16 of each port list and of the local IPv4s, 96 local
  // UDP ports, and 8 of each mapping list.
  EXPECT_EQ(got->public_ips.size(), 8u);
  EXPECT_EQ(got->public_udp_ports.size(), 16u);
  EXPECT_EQ(got->stun_mapped_ports.size(), 16u);
  EXPECT_EQ(got->local_ipv4s.size(), 16u);
  EXPECT_EQ(got->local_ipv4s.front(), base::Ipv4(10, 0, 0, 0));
  EXPECT_EQ(got->local_udp_ports.size(), 96u);
  EXPECT_EQ(got->mapping_udp_addr.size(), 8u);
  EXPECT_EQ(got->mapping_tcp_addr.size(), 8u);

  // Adding kMaxPeers + 10 distinct peers leaves the store at kMaxPeers.
  for (uint32_t i = 0; i < PeerNatInfos::kMaxPeers + 10; ++i)
    infos.update(base::Ipv4(0x0A010000u + i), peer_info().nat_info);
  EXPECT_EQ(infos.size(), PeerNatInfos::kMaxPeers);
  // A known peer is updated in place, never evicted for itself.
  const base::Ipv4 last(0x0A010000u + PeerNatInfos::kMaxPeers + 9);
  // last is the newest peer and is already stored, so this update changes its entry without
  // dropping any peer.
  infos.update(last, big);
  EXPECT_EQ(infos.size(), PeerNatInfos::kMaxPeers);
  EXPECT_TRUE(infos.get(last));
}

// ---- The dispatcher ----

TEST(PunchCoordination, AnswerSpawnsOnePunchWithTheSealedRequest) {
  auto cipher =
      std::make_shared<const crypto::PacketCipher>(crypto::PacketCipher::from_password("pw"));
  // The arguments are the settings, the engine's block flag (off here) and a cipher, so the
  // request handed to the engine is sealed. The rule gives local kinds 0b1010.
  PunchSide side(settings_with({}, {rule("10.0.0.0/8,ipv4udp,ipv6udp")}), false, cipher);
  // The result is an expected optional: an error means failure, an empty optional means skipped,
  // and a value is the agreed set, here 0b1010 & 0b0011 = 0b0010.
  auto agreed = side.dispatcher->on_punch_start1(kPeer, peer_info(0b0011));
  ASSERT_TRUE(agreed);
  ASSERT_TRUE(*agreed);
  EXPECT_EQ(**agreed, 0b0010);
  ASSERT_TRUE(eventually([&] { return side.engine->count() == 1; }));
  auto call = side.engine->calls().front();
  EXPECT_EQ(call.plan, (PunchPlan{0b1010, 0b0011, 0b0010}));
  EXPECT_EQ(call.peer, peer_info().nat_info);
  // The engine receives the sealed PunchReq bytes. Opened with the same cipher, they show the same
  // head as the golden PunchReq, from kOwn to kPeer with the code hash.
  auto opened = std::optional<NetPacket>(packet_of(call.packet));
  ASSERT_TRUE(crypto::PacketCipher::decrypt(cipher.get(), *opened));
  EXPECT_EQ(hex_of(opened->data().first(2)), "8b11");
  EXPECT_EQ(opened->source(), kOwn);
  EXPECT_EQ(opened->destination(), kPeer);
  EXPECT_EQ(hex_of(opened->payload()), hex_of(network_code_hash(kCode)));
  // All four permits come back once the punch task ends.
  EXPECT_TRUE(eventually([&] { return side.dispatcher->permits_available() == 4; }));
}

// A peer that shares its LAN through its internal NAT lists its LAN address;
// when this node routes that LAN through the peer, a punch there would come
// back through the overlay and open a "direct" path inside it.
TEST(PunchCoordination, AddressesThisNodeRoutesIntoTheOverlayAreNotPunched) {
  PunchSide side;
  side.route_list->store({{kPeer, *base::Ipv4Net::parse("192.168.77.0/24")}});
  auto peer = peer_info();
  peer.nat_info.local_ipv4 = base::Ipv4(192, 168, 77, 1);
  peer.nat_info.local_ipv4s = {base::Ipv4(192, 168, 77, 1), base::Ipv4(11, 0, 0, 3),
                               base::Ipv4(10, 0, 0, 9)};
  peer.nat_info.public_ips = {base::Ipv4(192, 168, 77, 1), base::Ipv4(198, 51, 100, 7)};
  auto agreed = side.dispatcher->on_punch_start1(kPeer, peer);
  ASSERT_TRUE(agreed);
  ASSERT_TRUE(*agreed);
  ASSERT_TRUE(eventually([&] { return side.engine->count() == 1; }));
  const auto punched = side.engine->calls().front().peer;
  EXPECT_EQ(punched.local_ipv4, base::Ipv4());
  EXPECT_EQ(punched.local_ipv4s, std::vector<base::Ipv4>{base::Ipv4(11, 0, 0, 3)});
  EXPECT_EQ(punched.public_ips, std::vector<base::Ipv4>{base::Ipv4(198, 51, 100, 7)});
  EXPECT_EQ(punched.local_udp_ports, peer.nat_info.local_udp_ports);
}

TEST(PunchCoordination, SkipsAndTheirMessages) {
  debug_logs();
  test_support::LogCapture logs;
  PunchSide side(settings_with({}, {rule("10.0.0.0/8,ipv4udp")}));
  // No common kind.
  auto r = side.dispatcher->on_punch_start1(kPeer, peer_info(0b0001));
  ASSERT_TRUE(r);
  // The peer offers only ipv4tcp against the local ipv4udp. With no common kind, the result is an
  // empty optional rather than an error, and one line is logged.
  EXPECT_FALSE(*r);
  EXPECT_EQ(logs.matching("skip punch to 10.0.0.2: punch model intersection is empty").size(), 1u);
  // Punching switched off: nothing, no line.
  set_no_punch(*side.settings, true);
  EXPECT_FALSE(*side.dispatcher->on_punch_start1(kPeer, peer_info()));
  // With punching off, PunchStart1 gives an empty optional and PunchStart2 still reports success.
  EXPECT_TRUE(side.dispatcher->on_punch_start2(kPeer, peer_info()));
  set_no_punch(*side.settings, false);
  // No address yet: "not ip", the permit back.
  side.slot->clear();
  // Once side.slot is cleared the result is an error, not a skip; the permit count stays at 4 and
  // the engine is never called.
  auto no_ip = side.dispatcher->on_punch_start1(kPeer, peer_info());
  ASSERT_FALSE(no_ip);
  EXPECT_EQ(no_ip.error().text(), "not ip");
  EXPECT_EQ(side.dispatcher->permits_available(), 4u);
  EXPECT_EQ(side.engine->count(), 0u);
}

TEST(PunchCoordination, AnswersAPeerOncePerHoldTime) {
  debug_logs();
  test_support::LogCapture logs;
  PunchSide side;
  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    bool answered;
  };
  // Answered at 0 s, held at 3 s, answered at 6 s, held again right after.
  const Step steps[] = {{0ms, true}, {3000ms, false}, {3000ms, true}, {10ms, false}};
  size_t punches = 0;
  for (const Step& s : steps) {
    // The fake clock moves at once, with no real wait.
    side.clock.advance(s.after);
    auto r = side.dispatcher->on_punch_start1(kPeer, peer_info());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), s.answered);
    if (s.answered) ++punches;
    ASSERT_TRUE(eventually([&] { return side.engine->count() == punches; }));
    ASSERT_TRUE(eventually([&] { return side.dispatcher->permits_available() == 4; }));
  }
  EXPECT_EQ(logs.matching("skip punch to 10.0.0.2: punched within the last 5 seconds").size(), 2u);
  // The hold also keeps this node's own punches back.
  EXPECT_FALSE(side.nat->needs_punch(kPeer, side.clock.now()));
  EXPECT_FALSE(side.nat->try_punch(kPeer, side.clock.now()));
}

TEST(PunchCoordination, AtMostFourPunchesAtOnce) {
  debug_logs();
  test_support::LogCapture logs;
  // With block set, engine calls keep running until release, so their permits stay taken.
  PunchSide side(settings_with(), /*block=*/true);
  int answered = 0;
  // Each peer is asked first so that its PunchStart2 answers a request of ours. Ten starts meet
  // four permits, which leaves six refusals; together with the fifth PunchStart1 below, that makes
  // the seven logged lines.
  for (uint8_t i = 2; i < 12; ++i) {
    side.ask(base::Ipv4(10, 0, 0, i));
    auto r = side.dispatcher->on_punch_start2(base::Ipv4(10, 0, 0, i), peer_info());
    ASSERT_TRUE(r);
  }
  ASSERT_TRUE(eventually([&] { return side.engine->running() == 4; }));
  EXPECT_EQ(side.dispatcher->permits_available(), 0u);
  auto fifth = side.dispatcher->on_punch_start1(base::Ipv4(10, 0, 0, 20), peer_info());
  ASSERT_TRUE(fifth);
  EXPECT_FALSE(*fifth);
  EXPECT_EQ(logs.matching("concurrent punch limit reached").size(), 7u);
  // A refused peer got no hold: it is answered once permits are back.
  side.engine->release();
  // release lets the blocked calls finish and return their permits.
  ASSERT_TRUE(eventually([&] { return side.dispatcher->permits_available() == 4; }));
  auto later = side.dispatcher->on_punch_start1(base::Ipv4(10, 0, 0, 20), peer_info());
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->has_value());
  // answered is used only in the failure message.
  answered = int(side.engine->count());
  // Four punches from the loop plus the later one make five.
  EXPECT_TRUE(eventually([&] { return side.engine->count() == 5; })) << answered;
}

TEST(PunchCoordination, PunchTasksEndOnTheInstanceStop) {
  PunchSide side(settings_with(), /*block=*/true);
  // Three blocked punches leave one of the four permits free.
  for (uint8_t i = 2; i < 5; ++i) {
    side.ask(base::Ipv4(10, 0, 0, i));
    ASSERT_TRUE(side.dispatcher->on_punch_start2(base::Ipv4(10, 0, 0, i), peer_info()));
  }
  ASSERT_TRUE(eventually([&] { return side.engine->running() == 3; }));
  EXPECT_EQ(side.dispatcher->permits_available(), 1u);
  side.stop.request_stop();  // the engine never lets go by itself
  // The stop ends the running punch tasks, and their permits return.
  ASSERT_TRUE(eventually([&] { return side.engine->running() == 0; }));
  EXPECT_TRUE(eventually([&] { return side.dispatcher->permits_available() == 4; }));
  // After the stop a started attempt punches nothing.
  side.ask(base::Ipv4(10, 0, 0, 9));
  // A PunchStart2 after the stop still reports success, yet the engine count stays at 3.
  ASSERT_TRUE(side.dispatcher->on_punch_start2(base::Ipv4(10, 0, 0, 9), peer_info()));
  EXPECT_TRUE(eventually([&] { return side.dispatcher->permits_available() == 4; }));
  EXPECT_EQ(side.engine->count(), 3u);
}

// A PunchStart2 starts a punch only as the answer to a request of ours that
// still waits for it: one answer per request, within the answer window.
TEST(PunchCoordination, PunchStart2AnswersOnlyOurOwnRequests) {
  debug_logs();
  test_support::LogCapture logs;
  PunchSide side;
  struct Step {
    const char* what;
    bool ask;                         // a PunchStart1 of ours goes out first
    std::chrono::milliseconds after;  // then this long passes
    bool punched;
  };
  // Each step's peer is new, so the answer hold of one never hides another.
  const Step steps[] = {
      {"unsolicited", false, 0ms, false},
      {"answer to our request", true, 0ms, true},
      {"answer late in the window", true, 14900ms, true},
      {"answer after the window", true, 15000ms, false},
  };
  uint8_t last = 10;
  size_t punches = 0;
  for (const Step& s : steps) {
    const base::Ipv4 peer(10, 0, 0, ++last);
    if (s.ask) side.ask(peer);
    side.clock.advance(s.after);
    // The window ends at 15 s: 14900 ms still punches, 15000 ms does not. The unsolicited step and
    // the late step produce the two logged lines.
    ASSERT_TRUE(side.dispatcher->on_punch_start2(peer, peer_info())) << s.what;
    if (s.punched) ++punches;
    ASSERT_TRUE(eventually([&] { return side.engine->count() == punches; })) << s.what;
  }
  EXPECT_EQ(logs.matching("it answers no request of ours").size(), 2u);
  // One request, one answer: a repeated PunchStart2 starts nothing, even
  // once the answer hold has passed.
  const base::Ipv4 twice(10, 0, 0, 30);
  side.ask(twice);
  ASSERT_TRUE(side.dispatcher->on_punch_start2(twice, peer_info()));
  // 6 s is past the 5 s answer hold, so only the used-up request keeps this second answer from
  // punching.
  side.clock.advance(6000ms);
  ASSERT_TRUE(side.dispatcher->on_punch_start2(twice, peer_info()));
  ASSERT_TRUE(eventually([&] { return side.dispatcher->permits_available() == 4; }));
  EXPECT_EQ(side.engine->count(), punches + 1);
  // Over the overlay and through a server alike: the unsolicited answer is
  // recorded but punches nothing.
  side.nat->set_nat_info(own_nat());
  // Both entry points need the node's own NatInfo, which is set just above.
  PunchPacketHandler handler(side.deps());
  ServerPunchControl control(side.deps());
  const base::Ipv4 stranger(10, 0, 0, 40);
  auto overlay = handler.on_punch_start(punch_start(MsgType::PunchStart2, stranger, peer_info()),
                                        MsgType::PunchStart2, kNet);
  ASSERT_TRUE(overlay);
  auto relayed = control.answer(punch_start(MsgType::PunchStart2, stranger, peer_info()),
                                MsgType::PunchStart2, kNet);
  ASSERT_TRUE(relayed);
  // The stranger's description is stored by both paths, but no punch starts because nothing of
  // ours asked.
  EXPECT_TRUE(side.peers->get(stranger));
  EXPECT_EQ(side.engine->count(), punches + 1);
}

// ---- Punch starts over the overlay ----

TEST(PunchInbound, PunchStart1IsAnsweredWithTheAgreedKinds) {
  // The rule gives local kinds 0b0011 for this network.
  PunchSide side(settings_with({}, {rule("10.0.0.0/24,ipv4udp,ipv4tcp")}));
  side.nat->set_nat_info(own_nat());
  PunchPacketHandler handler(side.deps());
  // on_punch_start returns an expected optional packet: an error for a bad payload, an empty
  // optional for no reply, or the reply to send.
  auto answer = handler.on_punch_start(punch_start(MsgType::PunchStart1, kPeer, peer_info(0b0011)),
                                       MsgType::PunchStart1, kNet);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  const NetPacket& a = **answer;
  // The reply is a PunchStart2 whose first two bytes match the golden start built with 15.
  EXPECT_EQ(hex_of(a.data().first(4)), "8aff0000");
  EXPECT_EQ(a.source(), kOwn);
  EXPECT_EQ(a.destination(), kPeer);
  auto info = protocol::PunchInfo::decode(a.payload());
  ASSERT_TRUE(info);
  // The agreed kinds are 0b0011 & 0b0011, and the payload also carries the node's own NatInfo.
  EXPECT_EQ(info->punch_modes, 0b0011);
  EXPECT_EQ(info->nat_info.public_ips, own_nat().public_ips);
  // The stored description is the capped form of what the peer sent.
  EXPECT_EQ(side.peers->get(kPeer), capped_nat_info(peer_info().nat_info));
  ASSERT_TRUE(eventually([&] { return side.engine->count() == 1; }));

  // PunchStart2: punch at once, nothing sent back.
  const base::Ipv4 other(10, 0, 0, 3);
  // The request goes out first so that the PunchStart2 below answers it.
  side.ask(other);
  auto s2 = handler.on_punch_start(punch_start(MsgType::PunchStart2, other, peer_info()),
                                   MsgType::PunchStart2, kNet);
  ASSERT_TRUE(s2);
  EXPECT_FALSE(*s2);
  EXPECT_TRUE(eventually([&] { return side.engine->count() == 2; }));
}

TEST(PunchInbound, PunchStartRefusals) {
  PunchSide side(settings_with({turn("10.0.0.0/25,10.0.0.100")}));
  side.nat->set_nat_info(own_nat());
  PunchPacketHandler handler(side.deps());
  struct Row {
    const char* what;
    base::Ipv4 source;
    std::vector<uint8_t> payload;
    bool error;
  };
  const auto good = protocol::PunchInfo::encode(peer_info().nat_info, protocol::kAllPunchModes);
  // The first five sources are refused quietly, with a success result and no reply. The last two
  // payloads fail to decode and give an error. Each row runs for both start types.
  const Row rows[] = {
      {"turn-rule target", kPeer, good, false},
      {"outside the network", base::Ipv4(10, 9, 0, 2), good, false},
      {"the network address", base::Ipv4(10, 0, 0, 0), good, false},
      {"multicast", base::Ipv4(224, 0, 0, 1), good, false},
      {"own address", kOwn, good, false},
      {"undecodable", base::Ipv4(10, 0, 0, 200), {0xFF, 0xFF}, true},
      {"no nat_info", base::Ipv4(10, 0, 0, 200), {0x10, 0x01}, true},
  };
  for (const Row& r : rows) {
    for (MsgType type : {MsgType::PunchStart1, MsgType::PunchStart2}) {
      auto got =
          handler.on_punch_start(raw_packet(type, 15, r.source, kOwn, r.payload), type, kNet);
      EXPECT_EQ(!got, r.error) << r.what;
      if (got) {
        EXPECT_FALSE(*got) << r.what;
      }
    }
  }
  // No refused start was recorded or punched.
  EXPECT_EQ(side.peers->size(), 0u);
  EXPECT_EQ(side.engine->count(), 0u);
  // The turn node itself may be punched.
  auto turn_node = handler.on_punch_start(
      punch_start(MsgType::PunchStart1, base::Ipv4(10, 0, 0, 100), peer_info()),
      MsgType::PunchStart1, kNet);
  ASSERT_TRUE(turn_node);
  EXPECT_TRUE(*turn_node);
}

TEST(PunchInbound, PunchStart1WithoutOwnNatInfoRecordsThePeerOnly) {
  PunchSide side;
  PunchPacketHandler handler(side.deps());
  // Without its own NatInfo, the node stores the peer's description but sends nothing and punches
  // nothing.
  auto got = handler.on_punch_start(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                                    MsgType::PunchStart1, kNet);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(side.peers->get(kPeer));
  EXPECT_EQ(side.engine->count(), 0u);
}

TEST(PunchInbound, ChangedPeerDescriptionResetsItsBackoff) {
  PunchSide side;
  PunchPacketHandler handler(side.deps());
  // A stored back-off with 6 attempts and its next try an hour away.
  core::PunchBackoff far{side.clock.now() + std::chrono::hours(1), side.clock.now(), 6, {}};
  side.nat->set_backoff(kPeer, far);
  ASSERT_TRUE(handler.on_punch_start(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                                     MsgType::PunchStart1, kNet));
  EXPECT_EQ(side.nat->backoff(kPeer)->attempts, 6u);  // first description: no reset
  // A description that differs from the stored one resets the attempts to zero.
  ASSERT_TRUE(handler.on_punch_start(punch_start(MsgType::PunchStart1, kPeer, peer_info(15, 40001)),
                                     MsgType::PunchStart1, kNet));
  EXPECT_EQ(side.nat->backoff(kPeer)->attempts, 0u);
}

TEST(PunchInbound, PunchStartFloodSpawnsBoundedPunches) {
  PunchSide side(settings_with(), /*block=*/true);
  side.nat->set_nat_info(own_nat());
  PunchPacketHandler handler(side.deps());
  size_t answers = 0;
  // Fifty starts cycle through ten sources with a blocked engine: only four are answered, and each
  // of the ten peers is stored once.
  for (int round = 0; round < 50; ++round) {
    const base::Ipv4 src(10, 0, 0, uint8_t(2 + round % 10));
    auto got = handler.on_punch_start(punch_start(MsgType::PunchStart1, src, peer_info()),
                                      MsgType::PunchStart1, kNet);
    ASSERT_TRUE(got);
    if (*got) ++answers;
  }
  EXPECT_EQ(answers, 4u);
  ASSERT_TRUE(eventually([&] { return side.engine->running() == 4; }));
  EXPECT_EQ(side.peers->size(), 10u);
}

// ---- Punch datagrams on the punched connection ----

struct PunchReqCase {
  // Each case has a fresh PunchSide and a handler over its deps.
  PunchSide side;
  PunchPacketHandler handler{side.deps()};
  // Builds a datagram of the given type from src to kOwn carrying payload.
  NetPacket req(std::span<const uint8_t> payload, MsgType type = MsgType::PunchReq,
                base::Ipv4 src = kPeer) {
    return raw_packet(type, 1, src, kOwn, payload);
  }
  // The dispatcher's hash for kCode, the payload a valid PunchReq must carry.
  std::span<const uint8_t> hash() { return side.dispatcher->code_hash(); }
};

TEST(PunchInbound, ValidPunchReqAddsDirectRouteAndIsAnswered) {
  debug_logs();
  test_support::LogCapture logs;
  PunchReqCase c;
  // A back-off with 3 attempts is set so the test can show that the first direct route clears it.
  c.side.nat->set_backoff(kPeer, core::PunchBackoff{c.side.clock.now(), c.side.clock.now(), 3, {}});
  // The arguments are the packet, its type, the route key it arrived on, the network, and whether
  // the network key opened it. A valid request is answered with a PunchRes carrying the same hash
  // back to kPeer, and the route key becomes a direct route.
  auto res = c.handler.on_punch_packet(c.req(c.hash()), MsgType::PunchReq, udp_key(), kNet, false);
  ASSERT_TRUE(res);
  ASSERT_TRUE(*res);
  EXPECT_EQ(hex_of((*res)->data().first(4)), "8c110000");
  EXPECT_EQ((*res)->destination(), kPeer);
  EXPECT_EQ(hex_of((*res)->payload()), hex_of(c.hash()));
  auto direct = c.side.routes->best_direct_route(kPeer);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->key, udp_key());
  EXPECT_FALSE(c.side.nat->backoff(kPeer)) << "a first direct route forgets the back-off";
  const auto ok = logs.matching("PunchReq 打洞成功 10.0.0.2->10.0.0.1,route=RouteKey");
  EXPECT_EQ(ok.size(), 1u);

  // PunchRes: recorded, not answered.
  const RouteKey other = udp_key("198.51.100.7", 5001);
  // A PunchRes on another key adds a second route for the peer but gets no reply.
  auto none = c.handler.on_punch_packet(c.req(c.hash(), MsgType::PunchRes), MsgType::PunchRes,
                                        other, kNet, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(logs.matching("PunchRes 打洞成功").size(), 1u);
  EXPECT_EQ(c.side.routes->routes_of(kPeer)->size(), 2u);
}

TEST(PunchInbound, BadPunchDatagramsAreDropped) {
  debug_logs();
  test_support::LogCapture logs;
  PunchReqCase c;
  c.side.settings->store([&] {
    core::RuntimeSettings s = *c.side.settings->load();
    s.turn = std::make_shared<const std::vector<context::TurnRule>>(
        std::vector{turn("10.0.0.128/25,10.0.0.99")});
    return s;
  }());
  c.side.route_list->store({{base::Ipv4(10, 0, 0, 3), *base::Ipv4Net::parse("172.16.0.0/24")}});
  auto wrong = c.side.dispatcher->code_hash();
  wrong[3] ^= 0x10;
  const std::vector<uint8_t> time(8, 1);
  struct Row {
    const char* what;
    std::vector<uint8_t> payload;
    base::Ipv4 src;
    RouteKey key;
    const char* line;
  };
  const std::vector<uint8_t> good(c.hash().begin(), c.hash().end());
  // The rows are refused in three ways: by payload (hash, length, time form), by the arrival key's
  // address (overlay, routed subnet, v4-mapped overlay), and by source (turn target, outside the
  // network, unspecified). Each yields success with no reply and its own log line.
  const Row rows[] = {
      {"wrong hash",
       {wrong.begin(), wrong.end()},
       kPeer,
       udp_key(),
       "reject PunchReq from 10.0.0.2: punch network code hash mismatch"},
      {"12 bytes", std::vector<uint8_t>(12, 0), kPeer, udp_key(),
       "reject PunchReq from 10.0.0.2: invalid punch payload length: 12"},
      {"time form without a key", time, kPeer, udp_key(),
       "reject PunchReq from 10.0.0.2: punch time form without network key refused"},
      {"looped through the overlay", good, kPeer, udp_key("10.0.0.7"),
       "===========loop PunchReq RouteKey"},
      {"looped through a routed subnet", good, kPeer, udp_key("172.16.0.40"),
       "===========loop PunchReq RouteKey"},
      {"looped, v4-mapped", good, kPeer, udp_key("::ffff:10.0.0.7"),
       "===========loop PunchReq RouteKey"},
      {"turn-rule target", good, base::Ipv4(10, 0, 0, 200), udp_key(),
       "ignore configured turn target PunchReq from 10.0.0.200"},
      {"outside the network", good, base::Ipv4(10, 0, 1, 2), udp_key(),
       "ignore invalid PunchReq from 10.0.1.2 via RouteKey"},
      {"unspecified source", good, base::Ipv4(), udp_key(), "ignore invalid PunchReq from 0.0.0.0"},
  };
  for (const Row& r : rows) {
    auto got = c.handler.on_punch_packet(c.req(r.payload, MsgType::PunchReq, r.src),
                                         MsgType::PunchReq, r.key, kNet, false);
    ASSERT_TRUE(got) << r.what;
    EXPECT_FALSE(*got) << r.what;
    EXPECT_FALSE(logs.matching(r.line).empty()) << r.what;
  }
  // No refused datagram adds a route, and the success line is logged only after the proof check.
  EXPECT_TRUE(c.side.routes->snapshot().empty());
  EXPECT_TRUE(logs.matching("打洞成功").empty()) << "success is logged only after the proof";
}

TEST(PunchInbound, TimeFormOnlyUnderTheNetworkKey) {
  PunchReqCase c;
  const std::vector<uint8_t> time = {0, 0, 1, 2, 3, 4, 5, 6};
  // Without the network key, the time form is dropped quietly and no route is added.
  auto refused = c.handler.on_punch_packet(c.req(time), MsgType::PunchReq, udp_key(), kNet, false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(c.side.routes->best_direct_route(kPeer));
  // Under the key, the same payload is answered with an 8-byte payload and the direct route is
  // added.
  auto res = c.handler.on_punch_packet(c.req(time), MsgType::PunchReq, udp_key(), kNet, true);
  ASSERT_TRUE(res);
  ASSERT_TRUE(*res);
  EXPECT_EQ((*res)->payload().size(), 8u);
  EXPECT_TRUE(c.side.routes->best_direct_route(kPeer));
}

// The seam as the inbound dispatch uses it: sealed datagram in, sealed answer
// on the arrival tunnel.
TEST(PunchInbound, InboundDispatchAnswersOnTheArrivalTunnel) {
  auto cipher =
      std::make_shared<const crypto::PacketCipher>(crypto::PacketCipher::from_password("pw"));
  // The cipher seals both the incoming request and the answer.
  PunchSide side(settings_with(), false, cipher);
  // The context shares side's route table, sealer, identity and NAT state, so the route checked
  // below is the one the punch handler adds.
  InboundContext ictx;
  ictx.routes = side.routes;
  ictx.counters = std::make_shared<PathCounters>();
  ictx.identities = std::make_shared<PeerIdentityTable>();
  ictx.sealer = side.sealer;
  ictx.identity = side.identity;
  ictx.dedup = std::make_shared<server::BroadcastDedup>();
  ictx.nat = side.nat;
  ictx.punch = std::make_shared<PunchPacketHandler>(side.deps());
  P2pInboundHandler inbound(ictx);
  crypto::SequenceCounter peer_counter(7);
  // The request goes from kPeer to kOwn and is sealed with the peer's own counter.
  NetPacket req = build_punch_req(kPeer, kOwn, network_code_hash(kCode), 16);
  ASSERT_TRUE(crypto::PacketCipher::encrypt(peer_counter, cipher.get(), req));
  // The tunnel's sender end feeds a four-slot channel, so the answer can be read from rx without a
  // socket.
  auto [tx, rx] = base::async::channel<corvane::endpoint::TcpOut>(4);
  corvane::endpoint::TunnelSender tunnel(udp_key(), tx);
  auto handled =
      side.io.run([&] { return inbound.handle(std::move(req), kNet, tunnel, udp_key()); });
  ASSERT_TRUE(handled) << handled.error().text();
  // The answer is already queued once handle completes.
  auto queued = rx.try_receive();
  ASSERT_TRUE(queued);
  auto res = NetPacket::create(std::move(queued->payload));
  ASSERT_TRUE(res);
  ASSERT_TRUE(crypto::PacketCipher::decrypt(cipher.get(), *res));
  EXPECT_EQ(res->raw_msg_type(), uint8_t(MsgType::PunchRes));
  EXPECT_EQ(hex_of(res->payload()), hex_of(network_code_hash(kCode)));
  EXPECT_TRUE(side.routes->best_direct_route(kPeer));
}

// ---- Punch starts relayed by a server ----

TEST(PunchServerStart, AnsweredOnceThenLimited) {
  test_support::LogCapture logs;
  PunchSide side;
  side.nat->set_nat_info(own_nat());
  ServerPunchControl control(side.deps());
  // The reply is a raw buffer here, so it is parsed back with NetPacket::create before reading.
  auto first = control.answer(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                              MsgType::PunchStart1, kNet);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  auto reply = NetPacket::create(std::move(**first));
  ASSERT_TRUE(reply);
  // The second byte is 22, as in a start built with 2, where the overlay reply has ff.
  EXPECT_EQ(hex_of(reply->data().first(4)), "8a220000");
  EXPECT_EQ(reply->source(), kOwn);
  EXPECT_EQ(reply->destination(), kPeer);
  EXPECT_EQ(
      logs.matching("对方主动发起打洞 对方nat信息=PunchInfo { nat_info: NatInfo { nat_type: Cone")
          .size(),
      1u);
  // One second later the peer is still inside the hold, so there is no reply and the limiting line
  // is logged once.
  side.clock.advance(1000ms);
  auto second = control.answer(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                               MsgType::PunchStart1, kNet);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(logs.matching("限制打洞频率").size(), 1u);
  // The overlay path shares the dispatcher: held there as well.
  PunchPacketHandler overlay(side.deps());
  auto via_overlay = overlay.on_punch_start(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                                            MsgType::PunchStart1, kNet);
  ASSERT_TRUE(via_overlay);
  EXPECT_FALSE(*via_overlay);
  ASSERT_TRUE(eventually([&] { return side.dispatcher->permits_available() == 4; }));
  // Only the first start led to a punch.
  EXPECT_EQ(side.engine->count(), 1u);
}

TEST(PunchServerStart, OwnInfoNeverShowsOverlayAddresses) {
  PunchSide side;
  protocol::NatInfo n = own_nat();
  n.local_ipv4 = base::Ipv4(10, 0, 0, 1);
  n.local_ipv4s = {base::Ipv4(10, 0, 0, 1), base::Ipv4(192, 168, 1, 10), base::Ipv4(172, 16, 0, 9)};
  side.nat->set_nat_info(n);
  side.route_list->store({{base::Ipv4(10, 0, 0, 3), *base::Ipv4Net::parse("172.16.0.0/24")}});
  ServerPunchControl control(side.deps());
  auto got = control.answer(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                            MsgType::PunchStart1, kNet);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  auto reply = NetPacket::create(std::move(**got));
  auto info = protocol::PunchInfo::decode(reply->payload());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->nat_info.local_ipv4s, std::vector<base::Ipv4>{base::Ipv4(192, 168, 1, 10)});
  // Unlike current_nat_info, this reply fills local_ipv4 with the address that survives rather
  // than leaving it unset.
  EXPECT_EQ(info->nat_info.local_ipv4, base::Ipv4(192, 168, 1, 10));
}

TEST(PunchServerStart, RefusalsAndPunchAnswers) {
  debug_logs();
  test_support::LogCapture logs;
  PunchSide side(settings_with({turn("10.0.0.0/25,10.0.0.100")}));
  ServerPunchControl control(side.deps());
  // No own NatInfo: no reply, nothing recorded, no line.
  const base::Ipv4 peer(10, 0, 0, 200);
  auto quiet = control.answer(punch_start(MsgType::PunchStart1, peer, peer_info()),
                              MsgType::PunchStart1, kNet);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  EXPECT_EQ(side.peers->size(), 0u);
  EXPECT_TRUE(logs.matching("qel_core::tunnel_core::server::inbound").empty());
  // From here the node has its own NatInfo, so the refusals below come from the source checks.
  side.nat->set_nat_info(own_nat());
  // Turn-rule target.
  auto target = control.answer(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                               MsgType::PunchStart1, kNet);
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
  EXPECT_EQ(logs.matching("ignore configured turn target PunchStart1 from 10.0.0.2").size(), 1u);
  // A source outside the network is not recorded.
  auto outside =
      control.answer(punch_start(MsgType::PunchStart2, base::Ipv4(10, 7, 0, 1), peer_info()),
                     MsgType::PunchStart2, kNet);
  ASSERT_TRUE(outside);
  // A source outside the network gets no entry in the store. The undecodable payload after it
  // returns an error instead of an empty result.
  EXPECT_EQ(side.peers->size(), 0u);
  // Undecodable.
  EXPECT_FALSE(control.answer(raw_packet(MsgType::PunchStart1, 2, peer, kOwn, hex("ffff")),
                              MsgType::PunchStart1, kNet));
  // PunchStart2: recorded, punched, no reply.
  side.ask(peer);
  // The request goes out first, so this PunchStart2 is an answer and starts a punch.
  auto answer = control.answer(punch_start(MsgType::PunchStart2, peer, peer_info()),
                               MsgType::PunchStart2, kNet);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(side.peers->get(peer));
  EXPECT_EQ(logs.matching("对方回复开始打洞 PunchInfo {").size(), 1u);
  EXPECT_TRUE(eventually([&] { return side.engine->count() == 1; }));
}

TEST(PunchServerStart, SeamWritesTheReplyThroughTheConnection) {
  PunchSide side;
  side.nat->set_nat_info(own_nat());
  // Called through the server::PeerControl base. The result holds a buffer whose first byte, 0x8A,
  // matches the PunchStart2 replies above.
  std::shared_ptr<server::PeerControl> control = std::make_shared<ServerPunchControl>(side.deps());
  auto got = side.io.run([&] {
    return control->on_punch_start(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                                   MsgType::PunchStart1, kNet);
  });
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->as_slice()[0], 0x8A);
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p::transport::punch_test
