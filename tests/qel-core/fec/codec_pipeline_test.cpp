// Random packets through the whole outbound and inbound codec chain:
// build -> compress -> seal -> FEC groups -> loss -> decode -> open -> expand.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "qel-core/fec/fec_test_util.h"
#include "qel_core/compression/lz4_compression.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/fec/fec_encoder.h"

namespace qel_core {
namespace {

using namespace std::chrono_literals;
using compression::Lz4Compression;
using crypto::PacketCipher;
using protocol::NetPacket;
using qel_test::Bytes;
using qel_test::bytes_of;
using qel_test::packet_of;

const base::Ipv4 kSrc(10, 26, 0, 1);

NetPacket random_packet(std::mt19937& rng, base::Ipv4 dst) {
  // Payload lengths run from 0 to 1400 inclusive, so empty payloads are covered.
  std::uniform_int_distribution<size_t> len(0, 1400);
  const size_t n = len(rng);
  auto p = NetPacket::with_payload_len(n, crypto::kTagLen);
  p.set_msg_type(protocol::MsgType::Turn);
  // The TTL is 1 to 15, never zero.
  p.set_ttl(uint8_t(1 + rng() % 15));
  p.set_source(kSrc);
  p.set_destination(dst);
  // Runs of zeros between random stretches: some payloads compress, some not.
  const bool compressible = rng() % 2 == 0;
  for (size_t i = 0; i < n; ++i) {
    // With compressible set, every second 32-byte block is zero. For example, i = 40 gives block 1
    // and a zero byte, while i = 10 gives block 0 and a random byte.
    p.payload_mut()[i] = compressible && (i / 32) % 2 ? 0 : uint8_t(rng());
  }
  return p;
}

// What the sender starts from and what the receiver must end with.
struct Sent {
  Bytes original;
  NetPacket sealed;
};

Sent build_and_seal(std::mt19937& rng, base::Ipv4 dst, const PacketCipher& cipher) {
  auto p = random_packet(rng, dst);
  Bytes original = bytes_of(p);
  auto c =
      Lz4Compression::compress(Lz4Compression::kThreshold, true, std::move(p), crypto::kTagLen);
  // encrypt takes a SequenceCounter, and a fresh one starting at zero is passed here.
  crypto::SequenceCounter unused(0);
  EXPECT_TRUE(PacketCipher::encrypt(unused, &cipher, c));
  return {std::move(original), std::move(c)};
}

Bytes open_and_expand(NetPacket p, const PacketCipher& cipher) {
  auto opened = PacketCipher::decrypt(&cipher, p);
  EXPECT_TRUE(opened) << opened.error().full();
  auto expanded = Lz4Compression::decompress(std::move(p));
  EXPECT_TRUE(expanded) << expanded.error().full();
  // On a decompression failure an empty byte vector is returned, so the group comparison fails
  // instead of dereferencing an error.
  if (!expanded) return {};
  Bytes b = bytes_of(*expanded);
  b[4] = b[5] = b[6] = b[7] = 0;  // the sequence is stamped by sealing
  return b;
}

TEST(CodecPipeline, RandomGroupsSurviveLossUpToTheirParity) {
  std::mt19937 rng(20261213);
  const auto cipher = PacketCipher::from_password("pipeline");
  fec::FecEncoder encoder(crypto::kTagLen);
  const auto t0 = base::SteadyClock::now();
  fec::FecDecoder decoder(fec::FecDecoderTimings{}, t0);
  const std::vector<base::Ipv4> dests = {base::Ipv4(10, 26, 0, 2), base::Ipv4(10, 26, 0, 3)};

  size_t total_packets = 0;
  size_t total_lost = 0;
  for (int group = 0; group < 150; ++group) {
    // Each group is stamped 30 ms after the previous one, and the destination alternates between
    // the two peers.
    const auto at = t0 + std::chrono::milliseconds(group * 30);
    const base::Ipv4 dst = dests[size_t(group) % dests.size()];
    // Groups hold 1 to 10 packets.
    const size_t n = 1 + rng() % 10;
    std::vector<Bytes> originals;
    std::vector<NetPacket> wire;
    for (size_t i = 0; i < n; ++i) {
      auto sent = build_and_seal(rng, dst, cipher);
      originals.push_back(std::move(sent.original));
      auto fec = encoder.push_packet(sent.sealed, at);
      ASSERT_TRUE(fec);
      ASSERT_TRUE(PacketCipher::seal_fec(&cipher, *fec));
      wire.push_back(std::move(*fec));
    }
    // If pushing n packets did not complete a batch, advancing the clock 20 ms must expire exactly
    // the one open group.
    std::optional<fec::FecBatch> batch = encoder.take_batch();
    if (!batch) {
      auto expired = encoder.take_expired(at + 20ms);
      ASSERT_EQ(expired.size(), 1u);
      batch = std::move(expired[0]);
    }
    ASSERT_EQ(batch->packets.size(), n);
    auto parity = fec::build_parity_packets(*batch, crypto::kTagLen);
    ASSERT_TRUE(parity);
    // m parity packets are added, and losing at most m of the n + m must still let the decoder
    // return every original.
    const size_t m = parity->size();
    for (auto& p : *parity) {
      ASSERT_TRUE(PacketCipher::seal_fec(&cipher, p));
      wire.push_back(std::move(p));
    }

    // Lose up to m of the n + m packets, deliver the rest in random order.
    const size_t lose = rng() % (m + 1);
    // The list is shuffled before cutting off the tail, so a random subset is lost and the rest
    // arrive in random order.
    std::shuffle(wire.begin(), wire.end(), rng);
    wire.erase(wire.end() - ptrdiff_t(lose), wire.end());
    total_lost += lose;
    std::vector<Bytes> received;
    for (auto& w : wire) {
      // Lowering the remaining TTL on some packets must not stop the decoder from accepting them.
      if (rng() % 4 == 0) w.decr_ttl();  // a relay on the way
      auto out = decoder.handle_packet(&cipher, std::move(w), at);
      ASSERT_TRUE(out) << out.error().full();
      for (auto& p : *out) received.push_back(open_and_expand(std::move(p), cipher));
    }
    // Both sides are sorted because delivery order is random and recovered packets may come out in
    // a different order.
    std::sort(originals.begin(), originals.end());
    std::sort(received.begin(), received.end());
    ASSERT_EQ(received, originals) << "group " << group << " n=" << n << " lost=" << lose;
    total_packets += n;
  }
  // Confirms the random run actually dropped packets and carried enough traffic for the checks
  // above to mean something.
  EXPECT_GT(total_lost, 50u);
  EXPECT_GT(total_packets, 500u);
}

TEST(CodecPipeline, SealedHeaderTagAndPayloadAreBound) {
  std::mt19937 rng(7);
  const auto cipher = PacketCipher::from_password("pipeline");
  for (int k = 0; k < 20; ++k) {
    auto sent = build_and_seal(rng, base::Ipv4(10, 26, 0, 2), cipher);
    const Bytes sealed = bytes_of(sent.sealed);
    // The first and last 16 bytes are all flipped. In between, only offsets divisible by 97 are
    // tried.
    for (size_t at = 0; at < sealed.size(); ++at) {
      // Every header byte, then a sample of payload and tag bytes.
      if (at >= 16 && at < sealed.size() - 16 && at % 97 != 0) continue;
      Bytes changed = sealed;
      // XOR with a value from 1 to 255 always changes the byte.
      changed[at] ^= uint8_t(1 + rng() % 255);
      auto p = packet_of(changed);
      const bool opened = PacketCipher::decrypt(&cipher, p).has_value();
      // Any change must make decryption fail, except at byte 1, which is left outside what the tag
      // covers.
      EXPECT_EQ(opened, at == 1) << "byte " << at;
    }
  }
}

TEST(CodecPipeline, FecTagBindsTheInitialTtlButNotTheRemaining) {
  std::mt19937 rng(8);
  const auto cipher = PacketCipher::from_password("pipeline");
  fec::FecEncoder encoder(crypto::kTagLen);
  for (int k = 0; k < 20; ++k) {
    fec::FecDecoder decoder;
    auto sent = build_and_seal(rng, base::Ipv4(10, 26, 0, 2), cipher);
    auto fec = encoder.push_packet(sent.sealed);
    ASSERT_TRUE(PacketCipher::seal_fec(&cipher, *fec));
    const Bytes wire = bytes_of(*fec);

    Bytes initial_changed = wire;
    // Lowers the high nibble, the initial TTL, by one modulo 16 and keeps the low nibble. For
    // example, 0x55 becomes 0x45, and the decoder must then drop the packet without error.
    initial_changed[1] = uint8_t((wire[1] & 0x0F) | (((wire[1] >> 4) - 1) & 0x0F) << 4);
    auto refused = decoder.handle_packet(&cipher, packet_of(initial_changed));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty());

    Bytes remaining_changed = wire;
    // Clears the remaining-TTL low nibble and keeps the initial one, for example 0x55 becomes
    // 0x50. The packet must still decode to the original.
    remaining_changed[1] = uint8_t(wire[1] & 0xF0);
    auto accepted = decoder.handle_packet(&cipher, packet_of(remaining_changed));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->size(), 1u);
    EXPECT_EQ(open_and_expand(std::move((*accepted)[0]), cipher), sent.original);
  }
}

}  // namespace
}  // namespace qel_core
