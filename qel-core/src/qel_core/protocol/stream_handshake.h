#pragma once
// The handshake at the start of every enhanced-tunnel stream (what the stream
// carries and where it goes), and the length framing of what follows it.
//
//   stream start:  u16 big-endian length, then one QuicProxyHandshake
//   Ip / UdpPort:  then frames of u32 big-endian length + one packet (<= 8 MiB)
//   Tcp / TcpPort: then the raw bytes of the connection
//
// The async functions work on any Asio-style stream (async_read_some /
// async_write_some) and never throw: every failure is a returned error.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.h"
#include "client.pb.h"

namespace qel_core::protocol {

using qel::client::QuicProxyHandshake;

struct StreamHandshakeTimings {
  // A peer that opens a stream must finish its handshake within this.
  std::chrono::milliseconds recv_timeout{10'000};
};

// Packet frames after an Ip or UdpPort handshake carry at most this much.
inline constexpr size_t kMaxStreamPacketFrame = 8 * 1024 * 1024;

// The framed handshake: 2-byte big-endian length and the message. A handshake
// without kind is the two bytes 00 00. Fails (InvalidInput) when the message
// does not fit the 16-bit length.
base::Result<std::vector<uint8_t>> encode_proxy_handshake_frame(
    const QuicProxyHandshake& handshake);

// The message part of a frame (after the length).
base::Result<QuicProxyHandshake> decode_proxy_handshake(std::span<const uint8_t> bytes);

// "recv quic handshake timed out after 10s".
base::Error proxy_handshake_timeout_error(std::chrono::milliseconds after);

namespace detail {

inline base::Error stream_error(std::string_view what, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return base::Error(base::ErrorKind::Closed, std::string(what));
  return base::Error(base::ErrorKind::Other, fmt::format("{}: {}", what, ec.message()));
}

template <class Stream>
boost::asio::awaitable<base::Result<QuicProxyHandshake>> read_proxy_handshake(Stream& stream) {
  std::array<uint8_t, 2> len_bytes{};
  auto [ec, n] = co_await boost::asio::async_read(
      stream, boost::asio::buffer(len_bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::fail(stream_error("stream ended before the handshake length", ec));
  size_t len = size_t(len_bytes[0]) << 8 | len_bytes[1];
  std::vector<uint8_t> body(len);
  if (len > 0) {
    auto [ec2, n2] = co_await boost::asio::async_read(
        stream, boost::asio::buffer(body), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec2) co_return base::fail(stream_error("stream ended inside the handshake", ec2));
  }
  co_return decode_proxy_handshake(body);
}

}  // namespace detail

template <class Stream>
boost::asio::awaitable<base::Result<void>> send_proxy_handshake(
    Stream& stream, const QuicProxyHandshake& handshake) {
  auto frame = encode_proxy_handshake_frame(handshake);
  if (!frame) co_return base::fail(std::move(frame.error()));
  auto [ec, n] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(*frame), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::fail(detail::stream_error("send quic handshake failed", ec));
  co_return base::Result<void>{};
}

// Reads the length, exactly that many bytes, and decodes them; the whole is
// bounded by `timings.recv_timeout` (the read is cancelled when it expires).
template <class Stream>
boost::asio::awaitable<base::Result<QuicProxyHandshake>> recv_proxy_handshake(
    Stream& stream, StreamHandshakeTimings timings = {}) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(timings.recv_timeout);
  auto outcome = co_await (detail::read_proxy_handshake(stream) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 1)
    co_return base::fail(proxy_handshake_timeout_error(timings.recv_timeout));
  co_return std::get<0>(std::move(outcome));
}

// One packet as a frame of a 4-byte big-endian length and the bytes.
template <class Stream>
boost::asio::awaitable<base::Result<void>> write_packet_frame(Stream& stream,
                                                              std::span<const uint8_t> packet) {
  if (packet.size() > kMaxStreamPacketFrame)
    co_return base::failf(base::ErrorKind::InvalidInput,
                          "frame length {} exceeds the limit of {} bytes", packet.size(),
                          kMaxStreamPacketFrame);
  uint32_t n = uint32_t(packet.size());
  std::array<uint8_t, 4> len{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(len),
                                                boost::asio::buffer(packet.data(), packet.size())};
  auto [ec, written] = co_await boost::asio::async_write(
      stream, bufs, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::fail(detail::stream_error("write frame failed", ec));
  co_return base::Result<void>{};
}

// Reads one packet frame into `out` (resized to the packet). nullopt: the
// stream ended cleanly between frames. A stream that ends inside a frame, or a
// length above the limit, is an error.
template <class Stream>
boost::asio::awaitable<base::Result<std::optional<size_t>>> read_packet_frame(
    Stream& stream, std::vector<uint8_t>& out) {
  std::array<uint8_t, 4> len_bytes{};
  auto [ec, got] = co_await boost::asio::async_read(
      stream, boost::asio::buffer(len_bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::eof && got == 0) co_return std::optional<size_t>();
  if (ec) co_return base::fail(detail::stream_error("stream ended inside a frame length", ec));
  size_t len = size_t(len_bytes[0]) << 24 | size_t(len_bytes[1]) << 16 | size_t(len_bytes[2]) << 8 |
               len_bytes[3];
  if (len > kMaxStreamPacketFrame)
    co_return base::failf(base::ErrorKind::InvalidData,
                          "frame length {} exceeds the limit of {} bytes", len,
                          kMaxStreamPacketFrame);
  out.resize(len);
  if (len > 0) {
    auto [ec2, got2] = co_await boost::asio::async_read(
        stream, boost::asio::buffer(out), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec2) co_return base::fail(detail::stream_error("stream ended inside a frame", ec2));
  }
  co_return std::optional<size_t>(len);
}

}  // namespace qel_core::protocol
