/*
 * Drives Reassembler with fragments built by test_packets.h and checks when a datagram completes,
 * how entries are keyed, and how duplicates, overlaps, malformed and oversized fragments are
 * dropped and counted in StackStats. Expiry is tested from the first fragment's arrival, and a
 * flood of partial datagrams must stay under the memory bound. Each test's fixture builds a new
 * reassembler with a 10-second timeout and a 1 << 20 byte bound, so the counters start at zero.
 * The last test feeds DatagramWriter's shuffled output for several MTUs back through a reassembler
 * to tie the two together.
 */
#include "netstack/reassembler.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "netstack/datagram_writer.h"
#include "test_packets.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using testing::IpSpec;

class ReassemblerTest : public ::testing::Test {
 protected:
  // A default time point; tests move time only by adding to it, so no real clock is involved.
  Reassembler::time_point t0{};
  StackStats stats;
  // Declared after stats, which it takes by reference, so stats is already built when it is.
  Reassembler reasm{{10s, 1 << 20}, stats};

  // Parses with checksum checking, copies the packet into a new TransmissionBuffer and passes the
  // header length so the reassembler knows where the payload starts.
  std::optional<Datagram> add(const std::vector<uint8_t>& pkt, Reassembler::time_point at) {
    auto h = parse_ipv4_header(pkt, true);
    EXPECT_TRUE(h);
    base::TransmissionBuffer b(pkt.size());
    std::copy(pkt.begin(), pkt.end(), b.as_mut_slice().begin());
    return reasm.add(*h, std::move(b), h->header_len, at);
  }
  std::optional<Datagram> add(const std::vector<uint8_t>& pkt) { return add(pkt, t0); }
};

// Copies the reassembled payload, which excludes the IP header, for comparison with the sent
// bytes.
std::vector<uint8_t> bytes_of(const Datagram& d) {
  auto p = d.payload();
  return {p.begin(), p.end()};
}

// 4000 bytes at 1480 per fragment gives 1480 + 1480 + 1040, three fragments; the orders include
// last-first and middle-first.
TEST_F(ReassemblerTest, CompletesInAnyOrder) {
  auto payload = testing::pattern(4000);
  IpSpec s;
  auto frags = testing::fragment(s, payload, 1480);
  ASSERT_EQ(frags.size(), 3u);
  std::vector<std::vector<size_t>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  for (auto& order : orders) {
    std::optional<Datagram> done;
    for (size_t i = 0; i < order.size(); ++i) {
      auto r = add(frags[order[i]]);
      // Only the fragment that fills the last hole returns the datagram.
      if (i + 1 < order.size()) {
        EXPECT_FALSE(r);
      } else {
        done = std::move(r);
      }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(bytes_of(*done), payload);
    EXPECT_EQ(done->src, s.src);
    EXPECT_EQ(done->dst, s.dst);
    EXPECT_EQ(done->proto, s.proto);
    // After completion nothing is pending or charged, so the next order can reuse the same id from
    // a clean state.
    EXPECT_EQ(reasm.pending(), 0u);
    EXPECT_EQ(reasm.memory(), 0u);
  }
}

// Four datagrams that differ only in id, protocol or source; if any two shared a key, a second
// fragment would complete a's datagram early.
TEST_F(ReassemblerTest, KeyedBySourceDestinationProtocolAndId) {
  auto payload = testing::pattern(2000);
  IpSpec a;
  IpSpec b = a;
  b.id = 2;
  IpSpec c = a;
  c.proto = 1;
  IpSpec d = a;
  d.src = base::Ipv4(10, 0, 0, 9);
  auto fa = testing::fragment(a, payload, 1000);
  auto fb = testing::fragment(b, payload, 1000);
  auto fc = testing::fragment(c, payload, 1000);
  auto fd = testing::fragment(d, payload, 1000);
  EXPECT_FALSE(add(fa[0]));
  EXPECT_FALSE(add(fb[1]));
  EXPECT_FALSE(add(fc[1]));
  EXPECT_FALSE(add(fd[1]));
  EXPECT_EQ(reasm.pending(), 4u);
  // Only a's own second fragment completes it, leaving the other three waiting.
  EXPECT_TRUE(add(fa[1]));
  EXPECT_EQ(reasm.pending(), 3u);
}

TEST_F(ReassemblerTest, IdenticalRepeatIgnoredOverlapDropsDatagram) {
  auto payload = testing::pattern(3000);
  IpSpec s;
  auto frags = testing::fragment(s, payload, 1000);
  EXPECT_FALSE(add(frags[0]));
  EXPECT_FALSE(add(frags[0]));  // exact duplicate: ignored, datagram kept
  EXPECT_EQ(stats.frag_duplicates.load(), 1u);
  // The datagram still completes from the kept first fragment, so the repeat did not disturb it.
  EXPECT_FALSE(add(frags[2]));
  EXPECT_TRUE(add(frags[1]));

  // Overlap by 8 bytes at the front of the middle fragment.
  IpSpec o = s;
  // A new id keeps this part apart from the datagram just completed.
  o.id = 7;
  auto f = testing::fragment(o, payload, 1000);
  IpSpec mid = o;
  // Offset 992 with 1008 bytes ends at 2000 like the regular middle fragment, but starts 8 bytes
  // inside the first fragment, which ends at 1000.
  mid.offset = 992;
  mid.mf = true;
  auto overlapping = testing::ip_packet(mid, std::span(payload).subspan(992, 1008));
  EXPECT_FALSE(add(f[0]));
  EXPECT_FALSE(add(overlapping));
  EXPECT_EQ(stats.frag_overlaps.load(), 1u);
  // The overlap drops the whole partial datagram, the held first fragment included.
  EXPECT_EQ(reasm.pending(), 0u);
  // The rest of that datagram starts a new one that never completes.
  EXPECT_FALSE(add(f[1]));
  EXPECT_FALSE(add(f[2]));
  // f[1] and f[2] share one new entry that lacks its first fragment, so exactly one stays pending.
  EXPECT_EQ(reasm.pending(), 1u);
}

TEST_F(ReassemblerTest, OverlapWithTheLaterFragmentDrops) {
  auto payload = testing::pattern(3000);
  IpSpec s;
  auto f = testing::fragment(s, payload, 1000);
  // The held fragment covers bytes 1000 to 2000.
  EXPECT_FALSE(add(f[1]));
  IpSpec first = s;
  first.mf = true;
  // Offset 0, 1008 bytes: runs 8 bytes into the fragment at 1000.
  EXPECT_FALSE(add(testing::ip_packet(first, std::span(payload).first(1008))));
  EXPECT_EQ(stats.frag_overlaps.load(), 1u);
  // As before, the overlap removes the datagram together with the fragment already held.
  EXPECT_EQ(reasm.pending(), 0u);
}

TEST_F(ReassemblerTest, ExpiresAtTheTimeout) {
  auto frags = testing::fragment({}, testing::pattern(3000), 1000);
  EXPECT_FALSE(add(frags[0], t0));
  EXPECT_EQ(reasm.next_deadline(), t0 + 10s);
  // One millisecond before the deadline nothing expires; at the deadline itself the entry goes, so
  // expiry includes the deadline.
  EXPECT_EQ(reasm.expire(t0 + 10s - 1ms), 0u);
  EXPECT_EQ(reasm.pending(), 1u);
  EXPECT_EQ(reasm.expire(t0 + 10s), 1u);
  EXPECT_EQ(reasm.pending(), 0u);
  EXPECT_EQ(reasm.memory(), 0u);
  EXPECT_EQ(stats.frag_timeouts.load(), 1u);
  // Late fragments cannot complete the expired datagram.
  EXPECT_FALSE(add(frags[1], t0 + 10s));
  EXPECT_FALSE(add(frags[2], t0 + 10s));
  EXPECT_EQ(reasm.pending(), 1u);
  // The time-out runs from the first fragment, not the last.
  EXPECT_FALSE(add(frags[1], t0 + 19s));
  EXPECT_EQ(reasm.expire(t0 + 20s), 1u);
}

TEST_F(ReassemblerTest, RefusesDatagramsOver65535Bytes) {
  // Last fragment ends exactly at 65535 - 20: fine; 8 more bytes: refused.
  const size_t limit = 65535 - 20;
  for (size_t extra : {size_t(0), size_t(8)}) {
    IpSpec s;
    // Distinct ids keep the two rounds in separate entries.
    s.id = uint16_t(100 + extra);
    IpSpec head = s;
    head.mf = true;
    // An 8-byte head at offset 0 is a valid first fragment.
    EXPECT_FALSE(add(testing::ip_packet(head, testing::pattern(8))));
    IpSpec tail = s;
    // limit is 65515. For extra 0: offset (65512)/8*8 = 65512 and n = 3, ending exactly at 65515.
    // For extra 8: offset 65520/8*8 = 65520 and n = 65523 - 65520 = 3, ending 8 bytes past.
    tail.offset = (limit - 3 + extra) / 8 * 8;
    size_t n = limit + extra - tail.offset;
    auto r = add(testing::ip_packet(tail, testing::pattern(n)));
    // The in-range round still lacks its middle, so neither round completes.
    EXPECT_FALSE(r);
    // The refused tail also drops its own head, which is why one entry stays.
    if (extra) {
      EXPECT_EQ(stats.frag_too_big.load(), 1u);
      EXPECT_EQ(reasm.pending(), 1u);  // only the first one still waits
    }
  }
  // The largest offset field (8191 * 8) with any data is refused too.
  IpSpec far;
  far.id = 300;
  // 8191 * 8 = 65528; 100 bytes there would end at 65628, well past the limit.
  far.offset = 8191 * 8;
  EXPECT_FALSE(add(testing::ip_packet(far, testing::pattern(100))));
  EXPECT_EQ(stats.frag_too_big.load(), 2u);
}

TEST_F(ReassemblerTest, MalformedFragments) {
  IpSpec s;
  s.mf = true;
  EXPECT_FALSE(add(testing::ip_packet(s, testing::pattern(100))));  // not a multiple of 8
  EXPECT_EQ(stats.frag_bad.load(), 1u);
  // The misaligned fragment is not stored.
  EXPECT_EQ(reasm.pending(), 0u);
  // A second "last" fragment with a different end drops the datagram.
  IpSpec last = s;
  last.mf = false;
  // A last fragment at 1000 with 16 bytes fixes the end at 1016; the next one claims an end at
  // 2016.
  last.offset = 1000;
  EXPECT_FALSE(add(testing::ip_packet(last, testing::pattern(16))));
  last.offset = 2000;
  EXPECT_FALSE(add(testing::ip_packet(last, testing::pattern(16))));
  EXPECT_EQ(stats.frag_bad.load(), 2u);
  // The conflict drops the entry that the first last fragment had opened.
  EXPECT_EQ(reasm.pending(), 0u);
}

TEST_F(ReassemblerTest, FloodStaysUnderTheMemoryBound) {
  // Thousands of first fragments that never complete.
  for (uint32_t i = 0; i < 5000; ++i) {
    IpSpec s;
    s.id = uint16_t(i);
    // Each i gets its own source and id, so every fragment opens a new entry.
    s.src = base::Ipv4(10, 1, uint8_t(i >> 8), uint8_t(i));
    s.mf = true;
    add(testing::ip_packet(s, testing::pattern(1200)));
    // Checked after every add, so the bound must hold at each step, not only at the end.
    ASSERT_LE(reasm.memory(), size_t(1) << 20);
  }
  // 5000 held fragments of 1200 bytes would be about 6 MB, far over the bound, so some had to be
  // evicted.
  EXPECT_GT(stats.frag_evicted.load(), 0u);
  // A datagram that arrives now still completes: the oldest made room.
  auto payload = testing::pattern(3000);
  IpSpec fresh;
  fresh.id = 9999;
  // A source outside the flood's 10.1.x.x range gives a fresh key.
  fresh.src = base::Ipv4(172, 16, 0, 1);
  auto frags = testing::fragment(fresh, payload, 1000);
  EXPECT_FALSE(add(frags[0]));
  EXPECT_FALSE(add(frags[1]));
  auto d = add(frags[2]);
  ASSERT_TRUE(d);
  EXPECT_EQ(bytes_of(*d), payload);
}

TEST(DatagramWriter, FragmentsFitTheMtuAndReassemble) {
  StackStats stats;
  std::mt19937 rng(1);
  for (size_t mtu : {576, 1280, 1380, 1500}) {
    // With the 8-byte head and 20-byte header, 1352 fills MTU 1380 exactly, 1360 and 1361 overflow
    // it by 8 and 9, and 65515 without a head makes the largest 65535-byte datagram.
    for (size_t len :
         {size_t(1), size_t(1352), size_t(1360), size_t(1361), size_t(4000), size_t(65515)}) {
      auto body = testing::pattern(len, uint8_t(mtu));
      uint8_t head[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      HeaderFields f;
      f.src = base::Ipv4(1, 2, 3, 4);
      f.dst = base::Ipv4(5, 6, 7, 8);
      f.proto = 17;
      f.id = 42;
      // The 65515-byte body is sent without the head so the datagram stays within 65535 bytes.
      bool with_head = len < 65515;
      std::span<const uint8_t> h =
          with_head ? std::span<const uint8_t>(head, 8) : std::span<const uint8_t>();
      DatagramWriter w(f, h, body, mtu);
      std::vector<std::vector<uint8_t>> pkts;
      while (auto p = w.next()) {
        ASSERT_LE(p->len(), mtu);
        // Each packet leaves the standard outbound head room free in front of it.
        ASSERT_EQ(p->head_room(), base::kOutboundHeadRoom);
        pkts.emplace_back(p->as_slice().begin(), p->as_slice().end());
      }
      size_t total = h.size() + len;
      // 8 + 1352 + 20 = 1380 is not fragmented at MTU 1380, while 8 + 1360 + 20 = 1388 is.
      EXPECT_EQ(w.fragmented(), total + 20 > mtu);
      EXPECT_EQ(pkts.size() > 1, total + 20 > mtu);
      // The seeded shuffle gives varied but repeatable arrival orders.
      std::shuffle(pkts.begin(), pkts.end(), rng);
      // A larger bound than the fixture's so a whole 65535-byte datagram fits.
      Reassembler reasm({std::chrono::seconds(10), 1 << 22}, stats);
      std::optional<Datagram> done;
      for (auto& p : pkts) {
        auto hdr = parse_ipv4_header(p, true);
        ASSERT_TRUE(hdr);
        EXPECT_EQ(hdr->id, 42);
        EXPECT_EQ(hdr->ttl, 64);
        // A lone packet is not a fragment and is never given to the reassembler, so the test
        // builds its Datagram by skipping the 20-byte header by hand.
        if (pkts.size() == 1) {
          EXPECT_FALSE(hdr->is_fragment());
          done = Datagram{};
          done->buf = base::TransmissionBuffer(p.size());
          std::copy(p.begin(), p.end(), done->buf.as_mut_slice().begin());
          ASSERT_TRUE(done->buf.advance_head(20));
          break;
        }
        base::TransmissionBuffer b(p.size());
        std::copy(p.begin(), p.end(), b.as_mut_slice().begin());
        // Every fragment is added at the same default time, so nothing can expire mid-test.
        auto r = reasm.add(*hdr, std::move(b), 20, {});
        if (r) done = std::move(r);
      }
      ASSERT_TRUE(done) << mtu << " " << len;
      std::vector<uint8_t> want(h.begin(), h.end());
      want.insert(want.end(), body.begin(), body.end());
      EXPECT_EQ(bytes_of(*done), want) << mtu << " " << len;
    }
  }
}

}  // namespace
}  // namespace netstack
