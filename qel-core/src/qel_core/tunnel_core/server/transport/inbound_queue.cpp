#include "qel_core/tunnel_core/server/transport/inbound_queue.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

InboundQueue::InboundQueue(size_t capacity) : InboundQueue(base::async::channel<Item>(capacity)) {}

InboundQueue::InboundQueue(std::pair<base::async::Sender<Item>, base::async::Receiver<Item>> ends)
    : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

base::Error eof_error() { return base::Error(base::ErrorKind::Closed, "EOF"); }

asio::awaitable<bool> InboundQueue::push(Item item) { return tx_.send(std::move(item)); }

InboundQueue::Item InboundQueue::take(Item item) {
  if (!item) ended_ = true;
  return item;
}

asio::awaitable<InboundQueue::Item> InboundQueue::pop() {
  if (ended_) co_return base::fail(eof_error());
  auto item = co_await rx_.receive();
  if (!item) {
    ended_ = true;
    co_return base::fail(eof_error());
  }
  co_return take(std::move(*item));
}

asio::awaitable<InboundQueue::Item> InboundQueue::pop_for(std::chrono::nanoseconds limit) {
  if (ended_) co_return base::fail(eof_error());
  auto item = co_await rx_.receive_for(limit);
  if (!item) {
    if (item.error().kind() == base::ErrorKind::TimedOut) {
      co_return base::fail(base::ErrorKind::TimedOut, "timeout");
    }
    ended_ = true;
    co_return base::fail(eof_error());
  }
  co_return take(std::move(*item));
}

// Both ends: the reader stops, and a receive parked on an empty queue ends
// with "EOF" instead of waiting for a reader that is gone.
void InboundQueue::close() {
  tx_.close();
  rx_.close();
}

}  // namespace qel_core::tunnel_core::server::transport
