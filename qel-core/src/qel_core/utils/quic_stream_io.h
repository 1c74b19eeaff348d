#pragma once
// The two halves of a QUIC stream as one stream for the stream copy
// (utils/stream_copy.h): the end of the receive half reads as 0 bytes, and
// shutting the writing side down finishes the send half in order.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/utils/stream_copy.h"
#include "quic/driver.h"

namespace qel_core::utils {

class QuicStreamIo {
 public:
  QuicStreamIo(quic::RecvStream& recv, quic::SendStream& send) : recv_(recv), send_(send) {}

  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) {
    return asio_read_some(recv_, buf);
  }
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> data) {
    return asio_write_some(send_, data);
  }
  boost::asio::awaitable<base::Result<void>> shutdown_write() { co_return send_.finish(); }

 private:
  quic::RecvStream& recv_;
  quic::SendStream& send_;
};

}  // namespace qel_core::utils
