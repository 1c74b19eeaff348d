/*
 * Tests for the receive path: decoding packets off the server or a peer, then handing them to a
 * device or QUIC channel. Codec seals packets with the outbound encoder, so each test can feed
 * `decode` real encoder output. `decode` takes the cipher and optional FEC decoder from a
 * DecodeContext and returns the packets that survive, here none or one. Delivery wraps one device
 * channel, a settings handle and traffic stats in an EnhancedInboundSlot. `set` rebuilds only the
 * slot, so settings stored and traffic counted stay shared across rebuilds.
 */
#include <gtest/gtest.h>

#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/compression/lz4_compression.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/tunnel_core/inbound/decode.h"
#include "qel_core/tunnel_core/outbound/encode.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::inbound {
namespace {

using base::Ipv4;
using protocol::MsgType;
using protocol::NetPacket;

const Ipv4 kA(10, 26, 0, 2), kB(10, 26, 0, 3);

// The TTL byte is written raw at index 1 rather than through a setter, so a test can put any value
// there, such as 0x1F or 0x00.
NetPacket packet_with(uint8_t ttl_byte, std::span<const uint8_t> payload) {
  auto p = NetPacket::with_payload_len(payload.size(), 16);
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  p.set_msg_type(MsgType::Turn);
  p.set_source(kA);
  p.set_destination(kB);
  p.data_mut()[1] = ttl_byte;
  return p;
}

struct Codec {
  outbound::OutboundSender sender;
  core::RuntimeSettings settings;
  explicit Codec(const char* password) {
    // With a null password no cipher is made, and `decode` with a null cipher accepts the packet
    // unsealed.
    sender.counter = std::make_shared<crypto::SequenceCounter>(7);
    if (password) {
      sender.cipher =
          std::make_shared<crypto::PacketCipher>(crypto::PacketCipher::from_password(password));
    }
  }
  // Encodes with this codec's own settings, so setting `compress` or `fec` on them changes what
  // comes out.
  NetPacket seal(NetPacket p) {
    auto r = outbound::encode_packet(sender, settings, std::move(p));
    EXPECT_TRUE(r) << r.error().full();
    return std::move(*r);
  }
};

std::vector<uint8_t> payload_of(const NetPacket& p) {
  return {p.payload().begin(), p.payload().end()};
}

TEST(InboundDecode, TtlRule) {
  struct Row {
    uint8_t ttl;
    bool kept;
    uint8_t after;
  };
  // Each row gives the TTL byte before, whether the packet survives, and the byte after
  // `apply_ttl_rule`. For example, 0x11 is kept and becomes 0x10, 0x12 is dropped and becomes
  // 0x11, and 0xF0 is kept unchanged.
  const Row rows[] = {{0x00, false, 0x00}, {0x1F, false, 0x1E}, {0x12, false, 0x11},
                      {0x11, true, 0x10},  {0xF0, true, 0xF0},  {0xFF, true, 0xFE}};
  std::vector<uint8_t> body(24, 0x45);
  for (const auto& r : rows) {
    auto p = packet_with(r.ttl, body);
    EXPECT_EQ(apply_ttl_rule(p), r.kept) << int(r.ttl);
    EXPECT_EQ(p.data()[1], r.after) << int(r.ttl);
    // Sealed with a password: the seal still opens with any TTL byte, and
    // decode drops or keeps by the rule alone.
    Codec codec("pw");
    auto sealed = codec.seal(packet_with(0xFF, body));
    sealed.data_mut()[1] = r.ttl;
    // No FEC decoder here, since these packets are not FEC-wrapped.
    DecodeContext ctx{codec.sender.cipher.get(), nullptr};
    auto out = decode(ctx, Origin::Relayed, std::move(sealed));
    ASSERT_TRUE(out) << out.error().full();
    ASSERT_EQ(out->size(), r.kept ? 1u : 0u) << int(r.ttl);
    if (r.kept) {
      EXPECT_EQ(payload_of((*out)[0]), body);
      EXPECT_EQ((*out)[0].data()[1], r.after);  // a flood copy takes this byte
    }
    // Off a p2p tunnel the arrival check applied the rule already: decode
    // opens the packet with its TTL byte as it is.
    auto peer = codec.seal(packet_with(0xFF, body));
    peer.data_mut()[1] = r.ttl;
    auto from_peer = decode(ctx, Origin::Peer, std::move(peer));
    ASSERT_TRUE(from_peer) << from_peer.error().full();
    ASSERT_EQ(from_peer->size(), 1u) << int(r.ttl);
    EXPECT_EQ(payload_of((*from_peer)[0]), body);
    EXPECT_EQ((*from_peer)[0].data()[1], r.ttl);
  }
}

TEST(InboundDecode, OpenExpandAndBadInput) {
  std::vector<uint8_t> zeros(600, 0);
  Codec codec("pw");
  codec.settings.compress = true;
  auto sealed = codec.seal(packet_with(0xFF, zeros));
  // 600 zero bytes with `compress` on come out flagged compressed, which lets decode be checked
  // for expanding them.
  EXPECT_TRUE(sealed.is_compressed());
  DecodeContext ctx{codec.sender.cipher.get(), nullptr};
  // Cloned so the same sealed bytes can be reused below with a wrong key and with a flipped byte.
  auto out = decode(ctx, Origin::Relayed, sealed.clone());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(payload_of((*out)[0]), zeros);
  EXPECT_FALSE((*out)[0].is_compressed());

  // Wrong key, a flipped tag byte.
  Codec other("other");
  DecodeContext wrong{other.sender.cipher.get(), nullptr};
  auto bad = decode(wrong, Origin::Relayed, sealed.clone());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "decrypt failed");
  auto flipped = sealed.clone();
  flipped.data_mut().back() ^= 1;
  EXPECT_FALSE(decode(ctx, Origin::Relayed, std::move(flipped)));

  // A forged LZ4 length, unsealed network.
  Codec plain(nullptr);
  // The payload is flagged compressed but is not valid LZ4 output. With no cipher, decode reaches
  // decompression directly and must fail with the prefixed error.
  std::vector<uint8_t> forged = {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01};
  auto p = packet_with(0xFF, forged);
  p.set_compressed(true);
  DecodeContext none{nullptr, nullptr};
  auto lz = decode(none, Origin::Relayed, std::move(p));
  ASSERT_FALSE(lz);
  EXPECT_TRUE(lz.error().full().starts_with("decompress failed: ")) << lz.error().full();

  // The server's own packets: no TTL rule, no opening, expanded when flagged.
  auto server = plain.seal(packet_with(0x11, zeros));
  server.set_server_flag();
  // Compressed directly, not through the encoder, and carrying TTL 0x22. With Origin::Server the
  // payload is expanded, and the byte stays 0x22 even though the context holds a cipher.
  auto compressed = compression::Lz4Compression::compress(256, true, packet_with(0x22, zeros), 0);
  compressed.set_server_flag();
  auto from_server = decode(ctx, Origin::Server, std::move(compressed));
  ASSERT_TRUE(from_server);
  ASSERT_EQ(from_server->size(), 1u);
  EXPECT_EQ(payload_of((*from_server)[0]), zeros);
  EXPECT_EQ((*from_server)[0].data()[1], 0x22);
}

TEST(InboundDecode, FecPackets) {
  Codec codec("pw");
  auto fec = std::make_shared<fec::FecEncoder>(16);
  // Setting `fec` makes `seal` wrap the packet in an FEC packet, as the next check confirms.
  codec.settings.fec = fec;
  fec::FecDecoder decoder;
  // The decoder lives on the stack and the context keeps only a pointer, so it must outlive every
  // decode call.
  DecodeContext ctx{codec.sender.cipher.get(), &decoder};
  std::vector<uint8_t> body(100, 9);
  auto wrapped = codec.seal(packet_with(0xFF, body));
  EXPECT_TRUE(wrapped.is_fec());
  auto out = decode(ctx, Origin::Relayed, wrapped.clone());
  ASSERT_TRUE(out) << out.error().full();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(payload_of((*out)[0]), body);
  // Without a decoder FEC packets are dropped.
  DecodeContext no_fec{codec.sender.cipher.get(), nullptr};
  auto dropped = decode(no_fec, Origin::Relayed, std::move(wrapped));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
}

// Delivery into a device channel.
struct Delivery {
  tun::DeviceChannelSender tx;
  tun::DeviceChannelReceiver rx;
  // Shared by every slot that `set` builds, so a `store` later in a test takes effect on the
  // current slot.
  std::shared_ptr<core::RuntimeSettingsHandle> settings =
      std::make_shared<core::RuntimeSettingsHandle>(core::RuntimeSettings{});
  std::shared_ptr<enhanced_tunnel::EnhancedInboundSlot> slot;
  std::shared_ptr<core::TrafficStats> traffic = std::make_shared<core::TrafficStats>();
  protocol::VirtualNetInfo net = protocol::VirtualNetInfo::make(kB, 24);

  // Delegates so both channel ends come from a single `make_device_channel` call.
  Delivery() : Delivery(tun::make_device_channel()) {}
  explicit Delivery(std::pair<tun::DeviceChannelSender, tun::DeviceChannelReceiver> ch)
      : tx(ch.first), rx(ch.second) {
    set(std::nullopt);
  }
  void set(std::optional<enhanced_tunnel::QuicInboundSender> quic) {
    // Output subnets are left empty, so a destination outside `net` has nowhere to go and is
    // dropped.
    auto output = std::make_shared<tun::OutputSubnets>();
    slot = std::make_shared<enhanced_tunnel::EnhancedInboundSlot>(
        std::make_shared<const enhanced_tunnel::EnhancedInbound>(enhanced_tunnel::EnhancedInbound{
            tun::TunSender::tun(output, tx), nullptr, std::move(quic), traffic, settings,
            std::make_shared<nat::MappedFragmentCache>()}));
  }
  // Each packet is handled as coming from kA, on network kB/24.
  base::Result<void> handle(test_support::IoRunner& io, NetPacket p, MsgType type) {
    return io.run([&] {
      return enhanced_tunnel::EnhancedInbound::handle(*slot, std::move(p), type, kA, net);
    });
  }
  std::optional<std::vector<uint8_t>> next() {
    // The read does not wait, so nullopt right after `handle` means the packet was dropped rather
    // than still on its way.
    auto item = rx.try_receive();
    if (!item) return std::nullopt;
    return testing::bytes_of(*item);
  }
};

TEST(InboundDecode, Delivery) {
  test_support::IoRunner io(1);
  Delivery d;
  auto ip = testing::make_ipv4({kA, kB, 17}, std::vector<uint8_t>(30, 5));
  ASSERT_TRUE(d.handle(io, packet_with(0xFF, ip), MsgType::Turn));
  EXPECT_EQ(d.next(), ip);
  // The count is 16 bytes more than the IP packet: 16 + 50 = 66.
  EXPECT_EQ(d.traffic->get(kA)->rx_bytes, 16 + ip.size());

  // 19 bytes: an error as Turn, a silent drop as Broadcast; counted anyway.
  std::vector<uint8_t> short_ip(19, 0x45);
  auto r = d.handle(io, packet_with(0xFF, short_ip), MsgType::Turn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "EnhancedInbound not ipv4");
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, short_ip), MsgType::Broadcast));
  EXPECT_FALSE(d.next());
  // Both 19-byte packets were counted although neither was delivered: 66 + (16 + 19) * 2 = 136.
  EXPECT_EQ(d.traffic->get(kA)->rx_bytes, 3 * 16 + ip.size() + 2 * 19);

  // Outside the own network and no output subnet: dropped.
  auto away = testing::make_ipv4({kA, Ipv4(192, 168, 9, 9), 17}, std::vector<uint8_t>(8, 1));
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, away), MsgType::Turn));
  EXPECT_FALSE(d.next());
  // Unknown types and flagged frames are dropped.
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, ip), MsgType::Ping));
  auto framed = packet_with(0xFF, ip);
  framed.set_ethernet_frame();
  EXPECT_TRUE(d.handle(io, std::move(framed), MsgType::Turn));
  EXPECT_FALSE(d.next());
  // Type 17 without a QUIC channel: dropped.
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, ip), MsgType::Quic));

  // Mapped destination: translated on the way in.
  core::RuntimeSettings s;
  s.subnet_mapping = std::make_shared<const std::vector<context::SubnetMapping>>(
      std::vector<context::SubnetMapping>{
          *context::SubnetMapping::parse("10.0.0.0/24,10.26.0.0/24")});
  d.settings->store(s);
  // Ports 1 and 2, a length of 8 and a zero checksum, so only the IP header needs to stay
  // consistent after translation.
  const std::vector<uint8_t> udp = {0, 1, 0, 2, 0, 8, 0, 0};  // no checksum
  auto mapped = testing::make_ipv4({kA, Ipv4(10, 0, 0, 9), 17}, udp);
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, mapped), MsgType::Turn));
  auto got = d.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(Ipv4::from_bytes(&(*got)[16]), Ipv4(10, 26, 0, 9));
  EXPECT_TRUE(testing::header_sum_ok(*got));
  // Bad UDP length: debug log, dropped, no error.
  auto bad = mapped;
  // Sets the UDP length to 7, below the 8-byte header, and makes the checksum nonzero. The IP
  // header and its checksum stay valid.
  bad[25] = 7;
  bad[27] = 1;
  // Held so the debug line goes to the capture; the test checks only that the packet was dropped
  // and no error came back.
  test_support::LogCapture logs;
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, bad), MsgType::Turn));
  EXPECT_FALSE(d.next());
}

TEST(InboundDecode, QuicChannel) {
  test_support::IoRunner io(1);
  Delivery d;
  // With capacity 1, the first datagram fills the channel and the second is dropped with exactly
  // one log line.
  auto [qtx, qrx] = base::async::channel<enhanced_tunnel::QuicDatagram>(1);
  d.set(qtx);
  std::vector<uint8_t> datagram(30, 3);
  test_support::LogCapture logs;
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, datagram), MsgType::Quic));
  EXPECT_TRUE(d.handle(io, packet_with(0xFF, datagram), MsgType::Quic));
  EXPECT_EQ(logs.matching("quic data inbound channel full, dropping packet from 10.26.0.2").size(),
            1u);
  auto item = qrx.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, kA);
  EXPECT_EQ(testing::bytes_of(item->second), datagram);
  // Once the receiver is closed, handling a QUIC packet returns an error instead of a silent drop.
  qrx.close();
  auto r = d.handle(io, packet_with(0xFF, datagram), MsgType::Quic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "inbound quic: quic data inbound error");
}

TEST(InboundDecode, ClosedDeviceChannel) {
  test_support::IoRunner io(1);
  Delivery d;
  // Closing the device end makes Turn delivery fail rather than drop quietly.
  d.rx.close();
  auto ip = testing::make_ipv4({kA, kB, 17}, std::vector<uint8_t>(30, 5));
  EXPECT_FALSE(d.handle(io, packet_with(0xFF, ip), MsgType::Turn));
}

}  // namespace
}  // namespace qel_core::tunnel_core::inbound
