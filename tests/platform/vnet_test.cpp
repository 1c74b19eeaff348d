// Splitting TCPv4 super-packets read from a TUN device with offloads, and
// coalescing segments into one GSO write: golden bytes from vnet_golden.py,
// tables of cases, checksums checked by a sum written here.

#include "platform/tun/vnet.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "tcp_packets.h"

namespace {

namespace vnet = platform::tun::vnet;
using namespace tcp_packets;

// Option bytes copied after the 20-byte TCP header wherever a case sets them; being 12 bytes long,
// they make every header 52 bytes instead of 40.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};

// Plans the split of one super-packet and writes each segment into its own buffer, checking that
// each write returns segment_len and leaves the sentinel byte just past it untouched. On a refused
// plan it records a failure and returns an empty vector, so the callers' size assertions fail
// instead of indexing past the end.
std::vector<Bytes> split(const vnet::Header& h, const Bytes& super) {
  auto plan = vnet::TcpSplit::plan(h, super);
  EXPECT_TRUE(plan) << plan.error().full();
  std::vector<Bytes> out;
  if (!plan) return out;
  for (size_t i = 0; i < plan->count(); ++i) {
    Bytes seg(plan->segment_len(i) + 8, 0xEE);  // room to spare: nothing written past the end
    size_t n = plan->write_segment(i, seg);
    EXPECT_EQ(n, plan->segment_len(i));
    EXPECT_EQ(seg[n], 0xEE);
    seg.resize(n);
    out.push_back(std::move(seg));
  }
  return out;
}

// Header for a TCPv4 super-packet whose checksum is still pending: summing starts after the
// 20-byte IPv4 header, the TCP checksum field sits 16 bytes into the TCP header, and hdr_len is 40
// for every caller, including the cases whose packets carry options.
vnet::Header tso(uint16_t gso_size) {
  return {.flags = vnet::kFlagNeedsCsum,
          .gso_type = vnet::kGsoTcpV4,
          .hdr_len = 40,
          .gso_size = gso_size,
          .csum_start = 20,
          .csum_offset = 16};
}

// Copies each packet into its own TransmissionBuffer, the input coalescable and coalesce take; a
// failed append is reported, but the buffer is still added.
std::vector<base::TransmissionBuffer> buffers(const std::vector<Bytes>& packets) {
  std::vector<base::TransmissionBuffer> out;
  for (const auto& p : packets) {
    base::TransmissionBuffer b(p.size() + 32, 16, 16);
    EXPECT_TRUE(b.append(p));
    out.push_back(std::move(b));
  }
  return out;
}

// hdr_len 0x0134 and gso_size 1448 have high and low bytes that differ, so a field written in the
// wrong byte order shows in the hex, and read_header must give back every field unchanged.
TEST(VnetHeader, HostOrderLayoutRoundTrips) {
  vnet::Header h{.flags = 1,
                 .gso_type = vnet::kGsoTcpV4 | vnet::kGsoEcn,
                 .hdr_len = 0x0134,
                 .gso_size = 1448,
                 .csum_start = 20,
                 .csum_offset = 16};
  Bytes out(vnet::kHeaderLen);
  vnet::write_header(h, out);
  // A little-endian host, as the TUN driver's legacy layout has it here.
  EXPECT_EQ(base::to_hex(out), "01813401a80514001000");
  EXPECT_EQ(vnet::read_header(out), h);
}

// Compares the sum-then-fold against this file's own ones_sum, seeded with 0x1234, over empty
// buffers, odd lengths that leave a trailing byte, and 65535 bytes, where carries pile up.
TEST(VnetChecksum, AgreesWithThePlainSum) {
  for (size_t len : {0, 1, 2, 3, 15, 16, 17, 33, 1500, 65535}) {
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(vnet::checksum_fold(vnet::checksum_sum(data, 0x1234)), ones_sum(data, 0, len, 0x1234))
        << len;
  }
}

TEST(VnetSplit, GoldenSegments) {
  // The super-packet of vnet_golden.py: 10 payload bytes at 4 per segment,
  // sequence numbers and ids about to wrap, CWR, PSH and FIN set.
  Tcp t{.seq = 0xFFFFFFFA,
        .flags = kAck | kPsh | kFin | kCwr,
        .payload = 10,
        .id = 0xFFFE,
        .options = kTimestamps,
        .fill = '0'};
  auto super = build(t);
  // Offset 36 is the TCP checksum field, at 20 + 16.
  put16(super, 36, 0);  // what the kernel leaves there is recomputed anyway
  // With a 4-byte segment size, the 10 payload bytes split as 4, 4 and 2, which gives three
  // segments.
  auto segs = split(tso(4), super);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(base::to_hex(segs[0]),
            "45000038fffe400040061cae0a0102030a0908079c401451fffffffa01020304809002003f1f0000"
            "0101080a000000070000000930313233");
  EXPECT_EQ(base::to_hex(segs[1]),
            "45000038ffff400040061cad0a0102030a0908079c401451fffffffe010203048010020037930000"
            "0101080a000000070000000934353637");
  EXPECT_EQ(base::to_hex(segs[2]),
            "450000360000400040061caf0a0102030a0908079c40145100000002010203048019020069bc0000"
            "0101080a00000007000000093839");
}

struct SplitCase {
  std::string name;
  Tcp super;
  uint16_t gso_size;
  // Expected payload length of each segment, in order; an empty list stands for the full-64-KiB
  // case, which the loop fills in.
  std::vector<size_t> payloads;
};

TEST(VnetSplit, SegmentsTable) {
  const std::vector<SplitCase> cases = {
      {"even", {.payload = 3000}, 1000, {1000, 1000, 1000}},
      {"short last", {.payload = 2500}, 1000, {1000, 1000, 500}},
      {"one segment", {.payload = 200}, 1448, {200}},
      {"header only", {.payload = 0}, 1448, {0}},
      {"sequence wraps", {.seq = 0xFFFFFF00, .payload = 1200}, 400, {400, 400, 400}},
      {"id wraps", {.payload = 300, .id = 0xFFFF}, 100, {100, 100, 100}},
      {"options carried", {.payload = 2896, .options = kTimestamps}, 1448, {1448, 1448}},
      {"flags", {.flags = kAck | kPsh | kFin | kCwr, .payload = 30}, 10, {10, 10, 10}},
      {"full 64 KiB", {.payload = 65535 - 40}, 1448, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes super = build(c.super);
    const auto segs = split(tso(c.gso_size), super);
    std::vector<size_t> want = c.payloads;
    // 65535 - 40 = 65495 payload bytes; 45 full segments of 1448 carry 65160, which leaves 335 for
    // the 46th.
    if (want.empty()) {  // the full one: 46 segments, the last one short
      want.assign(46, 1448);
      want.back() = 65495 - 45 * 1448;
    }
    ASSERT_EQ(segs.size(), want.size());
    // Every segment's header length: 20 IPv4 bytes, 20 TCP bytes and the options, the same as the
    // super-packet's.
    const size_t hl = 40 + c.super.options.size();
    uint32_t seq = c.super.seq;
    size_t offset = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& s = segs[i];
      ASSERT_EQ(s.size(), hl + want[i]);
      EXPECT_EQ(be16(s, 2), s.size());
      // Each segment's IP id is the super-packet's id plus its index, wrapping in 16 bits, so in
      // "id wraps" 0xFFFF is followed by 0 and then 1.
      EXPECT_EQ(be16(s, 4), static_cast<uint16_t>(c.super.id + i));
      EXPECT_TRUE(ip_checksum_ok(s));
      EXPECT_TRUE(l4_checksum_ok(s));
      // Sequence numbers advance by each segment's payload and wrap in 32 bits; in "sequence
      // wraps", 0xFFFFFF00 plus 400 passes zero.
      EXPECT_EQ(be32(s, 24), seq);
      seq += static_cast<uint32_t>(want[i]);
      const bool last = i + 1 == segs.size();
      uint8_t flags = c.super.flags;
      // FIN and PSH stay only on the last segment and CWR only on the first; every other flag bit
      // is copied to all segments.
      if (!last) flags &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) flags &= static_cast<uint8_t>(~kCwr);
      EXPECT_EQ(s[33], flags);
      // Headers apart from length, id, checksums, seq and flags are the super-packet's.
      EXPECT_TRUE(std::equal(s.begin() + 40, s.begin() + hl, super.begin() + 40));
      // Segment i carries the super-packet's payload from the running offset, so the segments
      // concatenate back into it.
      EXPECT_TRUE(std::equal(s.begin() + hl, s.end(), super.begin() + hl + offset));
      offset += want[i];
    }
    // Nothing is left over: the segment payloads add up to the super-packet's payload.
    EXPECT_EQ(offset, super.size() - hl);
  }
}

TEST(VnetSplit, RefusesWhatIsNoWholeTcpV4Packet) {
  // Every case changes one thing in this otherwise valid packet, and each must be refused with
  // InvalidData, never split.
  auto good = build({.payload = 100});
  struct Case {
    std::string name;
    Bytes packet;
    uint16_t gso_size = 10;
  };
  // A copy of the valid packet with the byte at `at` replaced by v.
  auto with = [&](size_t at, uint8_t v) {
    Bytes p = good;
    p[at] = v;
    return p;
  };
  // The bytes changed are 0 (IP version and header length), 6 and 7 (fragment flags and offset), 9
  // (protocol) and 32 (TCP data offset). A fragment, a protocol other than TCP, or a header
  // shorter than 20 bytes is refused.
  const std::vector<Case> cases = {
      {"IPv6", with(0, 0x60)},
      {"UDP", with(9, 17)},
      {"IP header length 4", with(0, 0x44)},
      {"more fragments", with(6, 0x20)},
      {"fragment offset", with(7, 0x01)},
      {"TCP data offset 4", with(32, 0x40)},
      {"TCP header cut", Bytes(good.begin(), good.begin() + 30)},
      {"options beyond the end",
       [&] {
         // Data offset 15 asks for a 60-byte TCP header, which would end at byte 80 of a packet
         // cut to 60 bytes.
         Bytes p = with(32, 0xF0);
         p.resize(60);
         return p;
       }()},
      {"segment size 0", good, 0},
  };
  for (const auto& c : cases) {
    auto h = tso(c.gso_size);
    auto r = vnet::TcpSplit::plan(h, c.packet);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData) << c.name;
  }
}

// complete_checksum turns the pseudo-header sum left in the checksum field into the full L4
// checksum, for both TCP and UDP, and refuses a field that lies outside the packet.
TEST(VnetChecksum, CompletesWhatTheKernelLeft) {
  struct Case {
    std::string name;
    Bytes packet;
  };
  // A UDP packet whose checksum comes out as 0 is sent as 0xFFFF (0 means none).
  auto udp = [](size_t payload, bool zero_sum) {
    // A 20-byte IPv4 header and an 8-byte UDP header, followed by the payload.
    Bytes p(28 + payload);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    const uint8_t addrs[8] = {10, 1, 2, 3, 10, 9, 8, 7};
    std::memcpy(&p[12], addrs, 8);
    // The IP header checksum, the complement of the sum over the 20 header bytes while the field
    // is still 0.
    put16(p, 10, static_cast<uint16_t>(~ones_sum(p, 0, 20)));
    put16(p, 20, 5353);
    put16(p, 22, 53);
    put16(p, 24, static_cast<uint16_t>(8 + payload));
    for (size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<uint8_t>(i * 7);
    if (zero_sum) {
      // Make the whole sum 0xFFFF through the last payload word.
      put16(p, p.size() - 2, 0);
      // The word was zeroed first so that it doesn't count in its own complement; with it set, the
      // sum over the UDP bytes and the pseudo-header is 0xFFFF while the checksum field is 0, so
      // the checksum computes to 0.
      put16(p, p.size() - 2, static_cast<uint16_t>(~ones_sum(p, 20, p.size(), pseudo(p, 20, 17))));
      put16(p, 26, 0xFFFF);  // what a sender puts for a sum of 0
    } else {
      put16(p, 26, static_cast<uint16_t>(~ones_sum(p, 20, p.size(), pseudo(p, 20, 17))));
    }
    return p;
  };
  const std::vector<Case> cases = {
      {"TCP", build({.payload = 1001, .options = kTimestamps})},
      {"UDP", udp(301, false)},
      {"UDP summing to zero", udp(64, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.packet;
    const bool tcp = p[9] == 6;
    // The checksum field's offset within the L4 header: 16 for TCP, 6 for UDP.
    const uint16_t field = tcp ? 16 : 6;
    // As the kernel hands it out: the pseudo-header sum in the field.
    put16(p, 20 + field, ones_sum(p, 0, 0, pseudo(p, 20, p[9])));
    vnet::Header h{.flags = vnet::kFlagNeedsCsum, .csum_start = 20, .csum_offset = field};
    ASSERT_TRUE(vnet::complete_checksum(h, p));
    EXPECT_TRUE(l4_checksum_ok(p));
    // Completion must reproduce the sender's bytes exactly, including 0xFFFF in the zero-sum UDP
    // case.
    EXPECT_EQ(p, c.packet);
  }
  Bytes p = build({.payload = 10});
  // The field would sit at bytes 50 and 51 of a 50-byte packet (40 header bytes plus 10), so
  // completion fails.
  vnet::Header beyond{.flags = vnet::kFlagNeedsCsum, .csum_start = 20, .csum_offset = 30};
  EXPECT_FALSE(vnet::complete_checksum(beyond, p));
}

TEST(VnetCoalesce, GoldenWrite) {
  // vnet_golden.py: three segments of 4, 4 and 2 bytes, PSH on the last.
  std::vector<Bytes> segs;
  const std::string payload = "0123456789";
  for (size_t i = 0; i < 3; ++i) {
    size_t n = i < 2 ? 4 : 2;
    // Seqs step by 4 across 2^32, ids go 0xFFFE and 0xFFFF and then wrap to 0 through the 16-bit
    // cast, and each segment's fill starts 4 characters on from the previous one's.
    segs.push_back(build({.seq = 0xFFFFFFFA + static_cast<uint32_t>(4 * i),
                          .flags = static_cast<uint8_t>(kAck | (i == 2 ? kPsh : 0)),
                          .payload = n,
                          .id = static_cast<uint16_t>(0xFFFE + i),
                          .options = kTimestamps,
                          .fill = static_cast<uint8_t>('0' + 4 * i)}));
  }
  auto bufs = buffers(segs);
  // coalescable counts how many buffers at the front form one run; here all three do.
  ASSERT_EQ(vnet::coalescable(bufs), 3u);
  // Room for the vnet header plus the largest super-packet; coalesce returns how many bytes it
  // wrote.
  Bytes out(vnet::kHeaderLen + vnet::kMaxSuperPacket);
  size_t n = vnet::coalesce(bufs, out);
  out.resize(n);
  EXPECT_EQ(base::to_hex(out),
            "010134000400140010004500003efffe400040061ca80a0102030a0908079c401451fffffffa0102"
            "0304801802001e4400000101080a000000070000000930313233343536373839");
}

struct RunCase {
  std::string name;
  std::vector<Tcp> packets;  // seq and id follow on from the first unless `keep`
  // How many buffers at the front coalescable is expected to take.
  size_t run;
  bool keep = false;  // take seq and id as written
};

// Segments of one flow, one after the other, each `payload` bytes.
std::vector<Tcp> flow(size_t n, size_t payload = 100, Tcp base = {}) {
  // n copies of base that differ only in payload length; RunsTable fills in seq and id.
  std::vector<Tcp> out(n, base);
  for (auto& t : out) t.payload = payload;
  return out;
}
template <class F>
std::vector<Tcp> changed(std::vector<Tcp> v, size_t i, F f) {
  f(v[i]);
  return v;
}

TEST(VnetCoalesce, RunsTable) {
  // Runs end at a longer segment, a shorter one that isn't last, a PSH, or a change of ports, ack,
  // TTL or options, or a seq gap. SYN, FIN, RST, URG, CWR, a missing ACK or an empty payload keep
  // a packet out of any run. For "64 KiB at most": 46 x 1400 + 40 = 64440 bytes fit, while 47
  // would need 65840.
  const std::vector<RunCase> cases = {
      {"equal segments", flow(3), 3},
      {"shorter last", changed(flow(3), 2, [](Tcp& t) { t.payload = 40; }), 3},
      {"shorter in the middle ends the run", changed(flow(3), 1, [](Tcp& t) { t.payload = 40; }),
       2},
      {"longer second", changed(flow(3), 1, [](Tcp& t) { t.payload = 101; }), 1},
      {"alone", flow(1), 1},
      {"gap", changed(flow(3), 1, [](Tcp& t) { t.seq = 1101; }), 1, true},
      {"other port", changed(flow(3), 1, [](Tcp& t) { t.dport = 5202; }), 1},
      {"other ack", changed(flow(3), 1, [](Tcp& t) { t.ack = 5; }), 1},
      {"other TTL", changed(flow(3), 2, [](Tcp& t) { t.ttl = 63; }), 2},
      {"SYN first", changed(flow(3), 0, [](Tcp& t) { t.flags |= kSyn; }), 1},
      {"FIN second", changed(flow(3), 1, [](Tcp& t) { t.flags |= kFin; }), 1},
      {"RST second", changed(flow(3), 1, [](Tcp& t) { t.flags |= kRst; }), 1},
      {"URG first", changed(flow(3), 0, [](Tcp& t) { t.flags |= kUrg; }), 1},
      {"CWR first", changed(flow(3), 0, [](Tcp& t) { t.flags |= kCwr; }), 1},
      {"no ACK", flow(3, 100, {.flags = 0}), 1},
      {"PSH first", changed(flow(3), 0, [](Tcp& t) { t.flags |= kPsh; }), 1},
      {"PSH second of three", changed(flow(3), 1, [](Tcp& t) { t.flags |= kPsh; }), 2},
      {"PSH last", changed(flow(3), 2, [](Tcp& t) { t.flags |= kPsh; }), 3},
      {"pure ACKs", flow(3, 0), 1},
      {"same options", flow(4, 100, {.options = kTimestamps}), 4},
      {"other options",
       changed(flow(3, 100, {.options = kTimestamps}), 1, [](Tcp& t) { t.options[11] = 10; }), 1},
      {"options on one only", changed(flow(3), 1, [](Tcp& t) { t.options = kTimestamps; }), 1},
      {"sequence wraps", flow(4, 100, {.seq = 0xFFFFFFC0}), 4},
      {"64 KiB at most", flow(50, 1400), 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> packets;
    uint32_t seq = c.packets[0].seq;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      Tcp t = c.packets[i];
      // Unless `keep` is set, each packet's seq follows on from the end of the one before it, and
      // ids count up from the first packet's.
      if (!c.keep) {
        t.seq = seq;
        t.id = static_cast<uint16_t>(c.packets[0].id + i);
      }
      seq = t.seq + static_cast<uint32_t>(t.payload);
      packets.push_back(build(t));
    }
    auto bufs = buffers(packets);
    ASSERT_EQ(vnet::coalescable(bufs), c.run);
    // A run of 0 or 1 packets makes no super-packet, so there is nothing more to check.
    if (c.run < 2) continue;
    // The super-packet: valid IP header, the payloads in order, PSH from the
    // last, a checksum that completes to a valid one; and it splits back
    // into the very packets it came from.
    Bytes out(vnet::kHeaderLen + vnet::kMaxSuperPacket);
    // Only the run is coalesced; the buffers after it are left for a later call.
    out.resize(vnet::coalesce(std::span(bufs).first(c.run), out));
    const auto h = vnet::read_header(out);
    const size_t hl = 40 + c.packets[0].options.size();
    EXPECT_EQ(h.flags, vnet::kFlagNeedsCsum);
    EXPECT_EQ(h.gso_type, vnet::kGsoTcpV4);
    EXPECT_EQ(h.hdr_len, hl);
    // gso_size is the first segment's payload, the size every segment except the last one has.
    EXPECT_EQ(h.gso_size, c.packets[0].payload);
    EXPECT_EQ(h.csum_start, 20);
    EXPECT_EQ(h.csum_offset, 16);
    // Strip the vnet header to leave the IP packet.
    Bytes super(out.begin() + vnet::kHeaderLen, out.end());
    EXPECT_EQ(be16(super, 2), super.size());
    EXPECT_TRUE(ip_checksum_ok(super));
    size_t at = hl;
    for (size_t i = 0; i < c.run; ++i) {
      EXPECT_TRUE(std::equal(packets[i].begin() + hl, packets[i].end(), super.begin() + at));
      at += packets[i].size() - hl;
    }
    EXPECT_EQ(at, super.size());
    EXPECT_EQ(super[33] & kPsh, packets[c.run - 1][33] & kPsh);
    Bytes completed = super;
    ASSERT_TRUE(vnet::complete_checksum(h, completed));
    EXPECT_TRUE(l4_checksum_ok(completed));
    // Splitting with the header coalesce wrote must give back each original packet byte for byte,
    // ids and checksums included.
    auto back = split(h, super);
    ASSERT_EQ(back.size(), c.run);
    for (size_t i = 0; i < c.run; ++i) EXPECT_EQ(back[i], packets[i]) << i;
  }
}

TEST(VnetCoalesce, RestOfTheBatchFormsItsOwnRuns) {
  // Two flows interleaved in blocks: each block is its own run.
  std::vector<Bytes> packets;
  // Three packets of one flow, then two with sport 1, then one more of the first flow, continuing
  // at seq 300.
  for (uint32_t i = 0; i < 3; ++i) packets.push_back(build({.seq = 100 * i, .id = uint16_t(i)}));
  for (uint32_t i = 0; i < 2; ++i) {
    packets.push_back(build({.seq = 100 * i, .id = uint16_t(i), .sport = 1}));
  }
  packets.push_back(build({.seq = 300, .id = 3}));
  auto bufs = buffers(packets);
  std::vector<size_t> runs;
  // Each call covers only the run at the front and the loop steps past it, so the first flow's
  // last packet forms its own run instead of joining the first three.
  for (size_t i = 0; i < bufs.size(); i += runs.back()) {
    runs.push_back(vnet::coalescable(std::span(bufs).subspan(i)));
  }
  EXPECT_EQ(runs, (std::vector<size_t>{3, 2, 1}));
  // An empty span is a run of zero.
  EXPECT_EQ(vnet::coalescable({}), 0u);
}

}  // namespace
