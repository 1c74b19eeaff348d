/*
 * Checks PacketCipher against vectors read from seal.txt and fec_tag.txt, and against its own
 * rules. Sealing stamps a sequence from the cipher's shared SequenceCounter into the header and
 * appends a tag; opening checks the tag and strips it. Byte 1, the TTL, is the only byte whose
 * change still lets a packet open. seal_fec and open_fec add and check a separate tag made with
 * the FEC key, and a null cipher only stamps sequences from the counter passed in. Further cases
 * cover copies and several ciphers on one thread, threads sharing one cipher, counter exhaustion,
 * the nonce layout and short buffers.
 */
#include "qel_core/crypto/packet_cipher.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel-core/protocol/vector_file.h"

namespace qel_core::crypto {
namespace {

using protocol::NetPacket;
using Bytes = std::vector<uint8_t>;

// The bytes are a whole packet, header included, so they must hold at least kHeaderLen bytes.
// extra reserves spare room after the data: kTagLen for sealing and 0 when only opening.
NetPacket packet_of(const Bytes& bytes, size_t extra = kTagLen) {
  auto p = NetPacket::with_payload_len(bytes.size() - protocol::kHeaderLen, extra);
  std::copy(bytes.begin(), bytes.end(), p.data_mut().begin());
  return p;
}
Bytes bytes_of(const NetPacket& p) { return {p.data().begin(), p.data().end()}; }

Key key_of(const Bytes& b) {
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The counter's start is the first sequence this cipher stamps: starting at 1000, four seals stamp
// 1000 to 1003.
PacketCipher cipher_at(const Key& key, uint32_t start) {
  return PacketCipher(key, std::make_shared<SequenceCounter>(start));
}

TEST(PacketCipher, SealsAndOpensLikeTheOracle) {
  for (const auto& v : qel_test::read_vectors("seal.txt")) {
    SCOPED_TRACE(v.name);
    const Bytes pw = v.bytes("password");
    const auto derived = PacketCipher::from_password(std::string(pw.begin(), pw.end()));
    EXPECT_EQ(Bytes(derived.key().begin(), derived.key().end()), v.bytes("key"));
    EXPECT_EQ(Bytes(derived.fec_key().begin(), derived.fec_key().end()), v.bytes("fec_key"));

    Bytes plain = v.bytes("plain");
    auto p = packet_of(plain);
    // The vector's sequence goes into the counter and is zeroed in the packet, so encrypt stamps
    // it back itself and reproduces the expected bytes.
    const uint32_t seq = p.sequence();
    p.set_sequence(0);
    // With a cipher given, encrypt stamps from the cipher's own counter, so this counter is never
    // advanced here.
    SequenceCounter unused(0);
    auto cipher = cipher_at(derived.key(), seq);
    ASSERT_TRUE(PacketCipher::encrypt(unused, &cipher, p));
    EXPECT_EQ(bytes_of(p), v.bytes("sealed"));
    EXPECT_EQ(p.len(), plain.size() + kTagLen);

    // Opening needs no spare room, so the sealed bytes get an extra of 0.
    auto q = packet_of(v.bytes("sealed"), 0);
    ASSERT_TRUE(PacketCipher::decrypt(&cipher, q));
    EXPECT_EQ(bytes_of(q), plain);
  }
}

TEST(PacketCipher, EmptyPayloadSealsTo32BytesAndShortOnesDoNotOpen) {
  auto cipher = cipher_at(PacketCipher::from_password("x").key(), 1);
  SequenceCounter unused(0);
  auto p = NetPacket::with_payload_len(0, kTagLen);
  ASSERT_TRUE(PacketCipher::encrypt(unused, &cipher, p));
  // An empty payload seals to 32 bytes and opens back to 16, so the header and the tag are 16
  // bytes each.
  EXPECT_EQ(p.len(), 32u);
  ASSERT_TRUE(PacketCipher::decrypt(&cipher, p));
  EXPECT_EQ(p.len(), 16u);

  // 31 bytes is shorter than a header plus a tag, so opening fails and the length is left as it
  // was.
  auto short_one = NetPacket::with_payload_len(15, 0);
  auto r = PacketCipher::decrypt(&cipher, short_one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "decrypt failed");
  EXPECT_EQ(short_one.len(), 31u);
}

TEST(PacketCipher, SealGrowsTheBufferWhenNoTagRoomIsLeft) {
  auto cipher = cipher_at(PacketCipher::from_password("x").key(), 1);
  SequenceCounter unused(0);
  auto p = NetPacket::with_payload_len(10, 0);
  p.payload_mut()[3] = 7;
  ASSERT_TRUE(PacketCipher::encrypt(unused, &cipher, p));
  // With no spare room, encrypt grows the buffer: a 16-byte header, 10 bytes of payload and a
  // 16-byte tag make 42.
  EXPECT_EQ(p.len(), 42u);
  ASSERT_TRUE(PacketCipher::decrypt(&cipher, p));
  EXPECT_EQ(p.payload()[3], 7);
}

TEST(PacketCipher, OnlyTheTtlByteMayChangeInTransit) {
  auto cipher = cipher_at(PacketCipher::from_password("secret").key(), 77);
  SequenceCounter unused(0);
  auto original = NetPacket::with_payload_len(40, kTagLen);
  original.set_msg_type(protocol::MsgType::Turn);
  original.set_ttl(15);
  original.set_source(base::Ipv4(10, 0, 0, 1));
  original.set_destination(base::Ipv4(10, 0, 0, 2));
  ASSERT_TRUE(PacketCipher::encrypt(unused, &cipher, original));
  const Bytes sealed = bytes_of(original);
  // Flips the low bit of each sealed byte in turn; only byte 1 may change and still open.
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    auto p = packet_of(changed, 0);
    auto r = PacketCipher::decrypt(&cipher, p);
    if (i == 1) {
      EXPECT_TRUE(r) << "TTL byte";
    } else {
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().full(), "decrypt failed");
    }
  }
  // A key derived from another password cannot open the packet.
  auto other = cipher_at(PacketCipher::from_password("other").key(), 0);
  auto p = packet_of(sealed, 0);
  EXPECT_FALSE(PacketCipher::decrypt(&other, p));
}

// The per-thread contexts keep the last key loaded: packets of several
// ciphers, copies of one, a failed open and a cipher made where a dropped one
// was must each still seal and open with their own key.
TEST(PacketCipher, AlternatingCiphersOnOneThread) {
  SequenceCounter unused(0);
  auto sealed_by = [&](const PacketCipher& c, uint8_t fill) {
    auto p = NetPacket::with_payload_len(48, kTagLen);
    for (auto& b : p.payload_mut()) b = fill;
    EXPECT_TRUE(PacketCipher::encrypt(unused, &c, p));
    return bytes_of(p);
  };
  auto opens = [](const PacketCipher& c, const Bytes& sealed) {
    auto p = packet_of(sealed, 0);
    return PacketCipher::decrypt(&c, p).has_value();
  };
  const Key ka = PacketCipher::from_password("a").key();
  const Key kb = PacketCipher::from_password("b").key();
  const auto a = cipher_at(ka, 5);
  const auto b = cipher_at(kb, 5);
  const PacketCipher a_copy = a;
  // The same key and the same starting sequence seal the same bytes, so sa must equal reference.
  const auto reference = sealed_by(cipher_at(ka, 5), 9);  // same key, same sequence

  const auto sa = sealed_by(a, 9);
  const auto sb = sealed_by(b, 9);
  EXPECT_EQ(sa, reference);
  EXPECT_NE(sa, sb);
  const auto sa2 = sealed_by(a_copy, 1);
  struct Case {
    const char* name;
    const PacketCipher& cipher;
    const Bytes& sealed;
    bool ok;
  };
  const Case cases[] = {
      {"a opens a", a, sa, true},          {"b does not open a", b, sa, false},
      {"a opens a again", a, sa, true},    {"b opens b", b, sb, true},
      {"copy opens a", a_copy, sa, true},  {"a opens the copy's", a, sa2, true},
      {"a does not open b", a, sb, false}, {"b opens b after a", b, sb, true},
  };
  for (const auto& c : cases) EXPECT_EQ(opens(c.cipher, c.sealed), c.ok) << c.name;

  // A cipher made after another is dropped has a key of its own.
  std::optional<PacketCipher> gone(cipher_at(kb, 7));
  // gone opens sb while it lives; fresh, made after gone is dropped, must use its own key ka and
  // not kb.
  EXPECT_TRUE(opens(*gone, sb));
  gone.reset();
  const auto fresh = cipher_at(ka, 5);
  EXPECT_TRUE(opens(fresh, sa));
  EXPECT_FALSE(opens(fresh, sb));
}

TEST(PacketCipher, WithoutAPasswordOnlyTheSequenceIsWritten) {
  // Starts two below the wrap, so three stamps give 0xFFFFFFFE, 0xFFFFFFFF and then 0.
  SequenceCounter counter(0xFFFFFFFE);
  auto p = NetPacket::with_payload_len(20, 0);
  p.payload_mut()[0] = 0x42;
  const Bytes before = bytes_of(p);
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(PacketCipher::encrypt(counter, nullptr, p));
    seqs.push_back(p.sequence());
  }
  EXPECT_EQ(seqs, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0}));  // stamping wraps
  Bytes after = bytes_of(p);
  // Bytes 4 to 7 hold the sequence; zeroing them must give back the original packet, so nothing
  // else changed.
  std::fill(after.begin() + 4, after.begin() + 8, 0);
  EXPECT_EQ(after, before);
  ASSERT_TRUE(PacketCipher::decrypt(nullptr, p));
  ASSERT_TRUE(PacketCipher::seal_fec(nullptr, p));
  ASSERT_TRUE(PacketCipher::open_fec(nullptr, p));
  // All three null-cipher calls leave the packet at its 16 + 20 bytes.
  EXPECT_EQ(p.len(), 36u);
}

TEST(PacketCipher, ConsecutivePacketsGetConsecutiveSequences) {
  auto cipher = cipher_at(PacketCipher::from_password("k").key(), 1000);
  SequenceCounter unused(0);
  uint32_t last = 0;
  for (uint8_t d = 1; d <= 4; ++d) {
    auto p = NetPacket::with_payload_len(5, kTagLen);
    p.set_destination(base::Ipv4(10, 0, 0, d));
    ASSERT_TRUE(PacketCipher::encrypt(unused, &cipher, p));
    if (d > 1) {
      EXPECT_EQ(p.sequence(), last + 1);
    }
    last = p.sequence();
  }
  EXPECT_EQ(last, 1003u);
}

TEST(PacketCipher, ThreadsShareOneCipherAndNeverReuseASequence) {
  const auto cipher = PacketCipher::from_password("shared");
  constexpr int kThreads = 4;
  constexpr int kPackets = 500;
  std::vector<std::vector<uint32_t>> seqs(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SequenceCounter unused(0);
      for (int i = 0; i < kPackets; ++i) {
        // Payload sizes vary by thread and by packet, so the threads seal packets of different
        // lengths at the same time.
        auto p = NetPacket::with_payload_len(size_t(100 + t * 10 + i % 7), kTagLen);
        p.payload_mut()[0] = uint8_t(i);
        if (!PacketCipher::encrypt(unused, &cipher, p)) ++failures[t];
        seqs[t].push_back(p.sequence());
        if (!PacketCipher::decrypt(&cipher, p) || p.payload()[0] != uint8_t(i)) ++failures[t];
        auto fec = NetPacket::with_payload_len(50, kTagLen);
        if (!PacketCipher::seal_fec(&cipher, fec) || !PacketCipher::open_fec(&cipher, fec)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    all.insert(seqs[t].begin(), seqs[t].end());
  }
  // 2000 distinct sequences across four threads mean the shared counter never gave out a value
  // twice.
  EXPECT_EQ(all.size(), size_t(kThreads * kPackets));
}

TEST(PacketCipher, SealingStopsBeforeTheCounterRepeats) {
  // 2^32 - 1 values already used: one left, then the start would come back.
  auto counter = std::make_shared<SequenceCounter>(5, 0xFFFFFFFFull);
  // The first seal stamps 4, the value just before the start, and after that the counter refuses.
  PacketCipher cipher(PacketCipher::from_password("k").key(), counter);
  SequenceCounter unused(0);
  auto p = NetPacket::with_payload_len(5, kTagLen);
  ASSERT_TRUE(PacketCipher::encrypt(unused, &cipher, p));
  EXPECT_EQ(p.sequence(), 4u);
  for (int i = 0; i < 2; ++i) {
    auto q = NetPacket::with_payload_len(5, kTagLen);
    auto r = PacketCipher::encrypt(unused, &cipher, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "encrypt failed: sequence counter exhausted, restart the instance");
    // 21 bytes is a 16-byte header plus 5 bytes of payload: the failed seal added no tag and
    // stamped no sequence.
    EXPECT_EQ(q.len(), 21u);  // untouched
    EXPECT_EQ(q.sequence(), 0u);
  }
}

TEST(PacketCipher, NonceOrderAndShortBuffer) {
  Bytes h(16);
  for (size_t i = 0; i < 16; ++i) h[i] = uint8_t(i);
  auto n = PacketCipher::nonce(h);
  ASSERT_TRUE(n);
  // The nonce takes header bytes 4–7, then 12–15, then 8–11; since byte i holds i, the result
  // shows the order directly.
  EXPECT_EQ(Bytes(n->begin(), n->end()), (Bytes{4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11}));
  // 15 bytes is one byte short of a header.
  auto r = PacketCipher::nonce(Bytes(15));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().full(), "buffer too small");
}

TEST(FecTag, MatchesTheOracleAndSealFecAppendsIt) {
  for (const auto& v : qel_test::read_vectors("fec_tag.txt")) {
    SCOPED_TRACE(v.name);
    const Key fec_key = key_of(v.bytes("fec_key"));
    const Bytes covered = v.bytes("covered");
    // The length argument is the payload size: the covered bytes minus the 16-byte header.
    auto tag = PacketCipher::fec_tag(fec_key, covered, covered.size() - 16);
    ASSERT_TRUE(tag);
    EXPECT_EQ(Bytes(tag->begin(), tag->end()), v.bytes("tag"));
  }
  // Through a cipher: the fec key derived from "secret" is the oracle's.
  const auto cipher = PacketCipher::from_password("secret");
  for (const auto& v : qel_test::read_vectors("fec_tag.txt")) {
    auto p = packet_of(v.bytes("covered"));
    ASSERT_TRUE(PacketCipher::seal_fec(&cipher, p));
    Bytes expect = v.bytes("covered");
    const Bytes tag = v.bytes("tag");
    expect.insert(expect.end(), tag.begin(), tag.end());
    EXPECT_EQ(bytes_of(p), expect) << v.name;
  }
}

TEST(FecTag, CoversTheInitialTtlButNotTheRemainingOne) {
  const auto cipher = PacketCipher::from_password("secret");
  auto p = NetPacket::with_payload_len(30, kTagLen);
  p.set_ttl(15);
  p.set_fec(true);
  p.payload_mut()[0] = 1;
  ASSERT_TRUE(PacketCipher::seal_fec(&cipher, p));
  const Bytes sealed = bytes_of(p);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    bool accepted;
  };
  // With the TTL set to 15, the cases imply byte 1 carries the initial TTL in its high four bits
  // and the remaining TTL in its low four. 0xFE and 0xF0 only lower the low half and are accepted,
  // while 0xEF changes the high half and is rejected.
  const std::vector<Case> cases = {
      {"remaining ttl decremented", 1, 0xFE, true},
      {"remaining ttl zero", 1, 0xF0, true},
      {"initial ttl changed", 1, 0xEF, false},
      {"flags", 2, 0x00, false},
      {"reserved", 3, 0x01, false},
      {"sequence", 7, 0x01, false},
      {"payload", 16, 0x02, false},
      {"tag", sealed.size() - 1, uint8_t(sealed.back() ^ 1), false},
  };
  for (const auto& c : cases) {
    Bytes changed = sealed;
    changed[c.at] = c.value;
    auto q = packet_of(changed, 0);
    auto r = PacketCipher::open_fec(&cipher, q);
    EXPECT_EQ(bool(r), c.accepted) << c.name;
    if (c.accepted) {
      // An accepted packet has its 16-byte tag stripped, going from 62 to 46 bytes; a rejected one
      // keeps all 62.
      EXPECT_EQ(q.len(), 46u) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData) << c.name;
      EXPECT_EQ(r.error().full(), "invalid FEC authentication tag") << c.name;
      EXPECT_EQ(q.len(), 62u) << c.name;
    }
  }
}

TEST(FecTag, ShortInputs) {
  const auto cipher = PacketCipher::from_password("secret");
  auto p = NetPacket::with_payload_len(15, 0);
  // A 15-byte payload gives 31 bytes, too short to hold a header and a tag.
  auto r = PacketCipher::open_fec(&cipher, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().full(), "missing FEC authentication tag");
  // fec_tag fails when 16 plus the length exceeds the buffer: 16 + 5 > 20 here, and 16 + 0 > 10 in
  // the call below.
  auto t = PacketCipher::fec_tag(cipher.fec_key(), Bytes(20), 5);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(t.error().full(), "buffer too small for FEC authentication");
  EXPECT_FALSE(PacketCipher::fec_tag(cipher.fec_key(), Bytes(10), 0));
}

TEST(FecTag, AlternatingKeysOnOneThread) {
  const auto a = PacketCipher::from_password("a");
  const auto b = PacketCipher::from_password("b");
  const Bytes data(40, 3);
  auto ta = PacketCipher::fec_tag(a.fec_key(), data, 24);
  auto tb = PacketCipher::fec_tag(b.fec_key(), data, 24);
  // Computing a's tag again after b's checks that the per-thread context loads a's key again
  // rather than keeping b's.
  auto ta2 = PacketCipher::fec_tag(a.fec_key(), data, 24);
  auto ta3 = PacketCipher::fec_tag(a.fec_key(), data, 24);
  EXPECT_NE(*ta, *tb);
  EXPECT_EQ(*ta, *ta2);
  EXPECT_EQ(*ta, *ta3);
}

}  // namespace
}  // namespace qel_core::crypto
