/*
 * Builds a STUN message in one byte buffer. The constructor writes the 20-byte header with a zero
 * length, the magic cookie and the transaction id. Each `add_raw` appends one padded attribute and
 * rewrites the header length, so `bytes()` is a complete message after any number of additions.
 */
#pragma once
// STUN message building for the answers tests give (the program itself only
// sends its fixed Binding request).

#include <cstdint>
#include <span>
#include <vector>

#include "corvane/stun/message.h"
#include "corvane/util/addr.h"

namespace test_support {

class StunWriter {
 public:
  StunWriter(uint16_t type, const corvane::stun::TxId& txid) : txid_(txid) {
    put16(buf_, type);
    put16(buf_, 0);
    for (int s = 24; s >= 0; s -= 8) buf_.push_back(uint8_t(corvane::stun::kMagicCookie >> s));
    buf_.insert(buf_.end(), txid.begin(), txid.end());
  }

  void add_raw(uint16_t type, std::span<const uint8_t> value) {
    put16(buf_, type);
    put16(buf_, uint16_t(value.size()));
    buf_.insert(buf_.end(), value.begin(), value.end());
    while (buf_.size() % 4 != 0) buf_.push_back(0);
    const std::size_t len = buf_.size() - corvane::stun::kHeaderLen;
    buf_[2] = uint8_t(len >> 8);
    buf_[3] = uint8_t(len);
  }

  // MAPPED-ADDRESS style (plain) or, with `xor_encode`, XOR-MAPPED-ADDRESS style.
  void add_address(uint16_t type, const base::SocketAddr& addr, bool xor_encode) {
    constexpr uint32_t kCookie = corvane::stun::kMagicCookie;
    std::vector<uint8_t> v;
    uint16_t port = addr.port();
    // The port is XORed with the cookie's high 16 bits, IPv4 with the whole cookie, and IPv6 with
    // the cookie then the 12 id bytes. That is why `txid_` is kept.
    if (xor_encode) port ^= uint16_t(kCookie >> 16);
    // A reserved zero byte comes first, then the family code.
    v.push_back(0);
    if (addr.address().is_v4()) {
      v.push_back(0x01);
      put16(v, port);
      uint32_t a = addr.address().to_v4().to_uint();
      if (xor_encode) a ^= kCookie;
      for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(a >> s));
    } else {
      v.push_back(0x02);
      put16(v, port);
      auto b = addr.address().to_v6().to_bytes();
      if (xor_encode) {
        for (int i = 0; i < 4; ++i) b[i] ^= uint8_t(kCookie >> (24 - 8 * i));
        for (int i = 0; i < 12; ++i) b[4 + i] ^= txid_[i];
      }
      v.insert(v.end(), b.begin(), b.end());
    }
    add_raw(type, v);
  }

  const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  static void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }

  corvane::stun::TxId txid_;
  std::vector<uint8_t> buf_;
};

}  // namespace test_support
