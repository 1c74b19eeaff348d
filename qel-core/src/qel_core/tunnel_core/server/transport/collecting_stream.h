#pragma once
// The stream under a WebSocket whose writer sends batches. Reads pass
// through. While the writer collects a batch, the WebSocket's writes (each
// message a whole frame, as the WebSocket makes it) are appended to one
// buffer that `flush` hands to the stream below as one write: with TLS that
// is full records and one system call per record, where writing each
// message through costs a record and a system call per message. The
// WebSocket's own writes (a pong, a close reply) go the same way in the
// order it makes them; it never starts one in the middle of another write,
// so frames never interleave. One strand (or thread) uses it at a time.
//
// Internal to the Beast translation units (client transport and the test
// listener): it pulls in Asio and Beast headers.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace qel_core::tunnel_core::server::transport {

template <class NextLayer>
class CollectingStream {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  template <class... Args>
  explicit CollectingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!collecting_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          const size_t n = boost::asio::buffer_size(b);
          const size_t at = collected_.size();
          collected_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(collected_.data() + at, n), b);
          // Completed on the handler's own executor (the connection's
          // strand): no hop to another thread per message.
          boost::asio::post(
              boost::beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  // Writes from now on are collected.
  void collect() { collecting_ = true; }
  size_t collected() const { return collected_.size(); }

  // Writes what was collected (and what the WebSocket adds meanwhile) as
  // one write, then lets writes pass through again.
  boost::asio::awaitable<boost::system::error_code> flush() {
    boost::system::error_code ec;
    while (!collected_.empty() && !ec) {
      writing_.swap(collected_);
      collected_.clear();
      auto [wec, n] = co_await boost::asio::async_write(
          next_, boost::asio::buffer(writing_), boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      ec = wec;
      writing_.clear();
    }
    collected_.clear();
    collecting_ = false;
    // A large batch does not keep its memory for the connection's life.
    if (writing_.capacity() > kKeepBuffer) std::vector<uint8_t>().swap(writing_);
    if (collected_.capacity() > kKeepBuffer) std::vector<uint8_t>().swap(collected_);
    co_return ec;
  }

 private:
  static constexpr size_t kKeepBuffer = 1024 * 1024;

  NextLayer next_;
  bool collecting_ = false;
  std::vector<uint8_t> collected_;
  std::vector<uint8_t> writing_;  // the write in flight
};

// How a WebSocket closes the stream: as the stream below.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, CollectingStream<NextLayer>& stream,
                    Handler&& handler) {
  using boost::beast::async_teardown;
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
template <class NextLayer>
void teardown(boost::beast::role_type role, CollectingStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace qel_core::tunnel_core::server::transport
