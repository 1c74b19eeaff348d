#pragma once
// The two halves of a QUIC stream as one stream for the stream copy
// (utils/stream_copy.h): the end of the receive half reads as 0 bytes, and
// shutting the writing side down finishes the send half in order.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "quic/driver.h"

namespace qel_core::utils {

class QuicStreamIo {
 public:
  QuicStreamIo(quic::RecvStream& recv, quic::SendStream& send) : recv_(recv), send_(send) {}

  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) {
    boost::system::error_code ec;
    const size_t n =
        co_await recv_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof) co_return 0;
    if (ec) co_return base::fail(base::Error::from_code(ec));
    co_return n;
  }
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> data) {
    boost::system::error_code ec;
    const size_t n = co_await send_.async_write_some(
        boost::asio::buffer(data.data(), data.size()),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return base::fail(base::Error::from_code(ec));
    co_return n;
  }
  boost::asio::awaitable<base::Result<void>> shutdown_write() { co_return send_.finish(); }

 private:
  quic::RecvStream& recv_;
  quic::SendStream& send_;
};

}  // namespace qel_core::utils
