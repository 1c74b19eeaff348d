/*
 * Reads the STUN fields the library needs straight from the received bytes. Attribute values are
 * spans into `msg`, so they stay valid only while that buffer lives.
 */
#include "corvane/stun/message.h"

#include <algorithm>

namespace corvane::stun {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::optional<std::vector<Attribute>> read_attributes(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) return std::nullopt;
  // Bytes 2 and 3 hold the body length, big-endian; anything past header plus this length is
  // ignored.
  const std::size_t declared = be16(msg.data() + 2);
  if (msg.size() < kHeaderLen + declared) return std::nullopt;
  std::vector<Attribute> out;
  std::size_t pos = kHeaderLen;
  const std::size_t end = kHeaderLen + declared;
  while (pos + 4 <= end) {
    const uint16_t type = be16(msg.data() + pos);
    const std::size_t len = be16(msg.data() + pos + 2);
    if (pos + 4 + len > end) break;
    out.push_back(Attribute{type, msg.subspan(pos + 4, len)});
    // Values are padded to a multiple of 4: a length of 5 advances pos by 4 + 8 = 12.
    pos += 4 + ((len + 3) & ~std::size_t(3));
  }
  return out;
}

std::optional<TxId> transaction_id(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) return std::nullopt;
  TxId id;
  std::copy_n(msg.data() + 8, 12, id.begin());
  return id;
}

std::optional<base::SocketAddr> decode_address(const Attribute& attr, const TxId& txid) {
  const auto v = attr.value;
  if (v.size() < 4) return std::nullopt;
  const bool x = attr.type == kAttrXorMappedAddress;
  const uint8_t family = v[1];
  uint16_t port = be16(v.data() + 2);
  // XOR-MAPPED-ADDRESS masks the port with the cookie's top 16 bits and the IPv4 address with the
  // whole cookie; the plain attributes are read unmasked.
  if (x) port ^= uint16_t(kMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() < 8) return std::nullopt;
    uint32_t a = uint32_t(v[4]) << 24 | uint32_t(v[5]) << 16 | uint32_t(v[6]) << 8 | v[7];
    if (x) a ^= kMagicCookie;
    return base::SocketAddr(boost::asio::ip::address_v4(a), port);
  }
  if (family == 0x02) {
    if (v.size() < 20) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(v.data() + 4, 16, b.begin());
    if (x) {
      const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
      for (int i = 0; i < 4; ++i) b[i] ^= cookie[i];
      // An IPv6 address is masked with the cookie followed by the transaction id, 16 bytes in all.
      for (int i = 0; i < 12; ++i) b[4 + i] ^= txid[i];
    }
    return base::SocketAddr(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace corvane::stun
