#pragma once
// Packet builders and a coroutine runner shared by the stack's tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/ipv4.h"

namespace netstack::testing {

// Straightforward RFC 1071 sum, word by word: the reference the fast one is
// checked against.
inline uint16_t reference_checksum(std::span<const uint8_t> data, uint32_t initial = 0) {
  uint32_t sum = initial;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (data.size() % 2) sum += uint32_t(data.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

inline uint32_t reference_pseudo(base::Ipv4 s, base::Ipv4 d, uint8_t proto, size_t len) {
  return (s.value() >> 16) + (s.value() & 0xFFFF) + (d.value() >> 16) + (d.value() & 0xFFFF) +
         proto + uint32_t(len);
}

struct IpSpec {
  base::Ipv4 src{10, 0, 0, 1};
  base::Ipv4 dst{10, 0, 0, 2};
  uint8_t proto = 17;
  uint16_t id = 1;
  bool mf = false;
  size_t offset = 0;  // bytes
  uint8_t ttl = 64;
};

// An IPv4 packet (20-byte header, correct checksum) around `payload`.
inline std::vector<uint8_t> ip_packet(const IpSpec& s, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(20 + payload.size());
  size_t total = p.size();
  uint16_t frag = uint16_t(s.offset / 8) | (s.mf ? 0x2000 : 0);
  uint8_t h[20] = {0x45,
                   0,
                   uint8_t(total >> 8),
                   uint8_t(total),
                   uint8_t(s.id >> 8),
                   uint8_t(s.id),
                   uint8_t(frag >> 8),
                   uint8_t(frag),
                   s.ttl,
                   s.proto,
                   0,
                   0};
  s.src.write_bytes(h + 12);
  s.dst.write_bytes(h + 16);
  uint16_t c = reference_checksum({h, 20});
  h[10] = uint8_t(c >> 8);
  h[11] = uint8_t(c);
  std::copy(h, h + 20, p.begin());
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// A UDP segment (header + payload) with its checksum.
inline std::vector<uint8_t> udp_segment(base::Ipv4 src, uint16_t sport, base::Ipv4 dst,
                                        uint16_t dport, std::span<const uint8_t> payload) {
  std::vector<uint8_t> seg(8 + payload.size());
  size_t len = seg.size();
  seg[0] = uint8_t(sport >> 8);
  seg[1] = uint8_t(sport);
  seg[2] = uint8_t(dport >> 8);
  seg[3] = uint8_t(dport);
  seg[4] = uint8_t(len >> 8);
  seg[5] = uint8_t(len);
  std::copy(payload.begin(), payload.end(), seg.begin() + 8);
  uint16_t c = reference_checksum(seg, reference_pseudo(src, dst, 17, len));
  if (c == 0) c = 0xFFFF;
  seg[6] = uint8_t(c >> 8);
  seg[7] = uint8_t(c);
  return seg;
}

inline std::vector<uint8_t> udp_packet(base::Ipv4 src, uint16_t sport, base::Ipv4 dst,
                                       uint16_t dport, std::span<const uint8_t> payload,
                                       uint16_t id = 1) {
  IpSpec s;
  s.src = src;
  s.dst = dst;
  s.id = id;
  return ip_packet(s, udp_segment(src, sport, dst, dport, payload));
}

// An ICMP echo request with its checksum.
inline std::vector<uint8_t> icmp_echo(uint8_t type, uint16_t ident, uint16_t seq,
                                      std::span<const uint8_t> data) {
  std::vector<uint8_t> m(8 + data.size());
  m[0] = type;
  m[4] = uint8_t(ident >> 8);
  m[5] = uint8_t(ident);
  m[6] = uint8_t(seq >> 8);
  m[7] = uint8_t(seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  uint16_t c = reference_checksum(m);
  m[2] = uint8_t(c >> 8);
  m[3] = uint8_t(c);
  return m;
}

// Splits the payload of an unfragmented packet into fragments of at most
// `chunk` payload bytes (a multiple of 8).
inline std::vector<std::vector<uint8_t>> fragment(const IpSpec& s, std::span<const uint8_t> payload,
                                                  size_t chunk) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos < payload.size(); pos += chunk) {
    size_t n = std::min(chunk, payload.size() - pos);
    IpSpec f = s;
    f.offset = pos;
    f.mf = pos + n < payload.size();
    out.push_back(ip_packet(f, payload.subspan(pos, n)));
  }
  return out;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 8));
  return v;
}

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> a, std::optional<T>* out,
                                      bool* done) {
  out->emplace(co_await std::move(a));
  *done = true;
}

// Runs `a` on `ctx` until it finishes (the stack's own tasks keep running
// forever, so `run()` would not return). Gives up after a generous guard so a
// hang fails the test instead of the whole run.
template <class T>
std::optional<T> run(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  bool done = false;
  boost::asio::co_spawn(ctx, run_into(std::move(a), &out, &done), boost::asio::detached);
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < guard) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(50));
  }
  return out;
}

// Runs whatever is ready without waiting.
inline void settle(boost::asio::io_context& ctx) {
  for (int i = 0; i < 8; ++i) {
    ctx.restart();
    ctx.poll();
  }
}

}  // namespace netstack::testing
