#pragma once
// The services of a test host behind a node (qel-test-lan) and what a test
// client needs to talk to them.
//
// TCP: the client sends an 8-byte big-endian count N, then any data, then
// shuts down its sending side. The host hashes everything after the count
// until the end of the stream, answers one line
//   "sha256=<64 hex> peer=<address:port>\n"
// (the peer as the host's socket saw it), then N bytes of `lan_pattern`,
// and closes. UDP: every datagram goes back to its sender unchanged.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace support {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::span<const uint8_t> data) {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  }
  std::string hex() {
    std::array<uint8_t, 32> d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// The bytes the host sends back: byte i of the stream.
inline uint8_t lan_pattern(uint64_t i) { return uint8_t((i * 2654435761u) >> 13); }

}  // namespace support
