/*
 * Wraps a bounded channel between a connection's reader task and its receivers. The reader pushes
 * result items; an error item, a closed channel or a drained receiver marks the stream ended,
 * after which every pop gives "EOF". A wake callback, set once, runs after each accepted push and
 * on close, for a receiver that polls with `try_pop`.
 */
#include "qel_core/tunnel_core/server/transport/inbound_queue.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

InboundQueue::InboundQueue(size_t capacity) : InboundQueue(base::async::channel<Item>(capacity)) {}

InboundQueue::InboundQueue(std::pair<base::async::Sender<Item>, base::async::Receiver<Item>> ends)
    : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

base::Error eof_error() { return base::Error(base::ErrorKind::Closed, "EOF"); }

asio::awaitable<bool> InboundQueue::push(Item item) {
  const bool taken = co_await tx_.send(std::move(item));
  // The acquire pairs with the release in `on_arrival`, so `wake_` is fully written before it is
  // called; a refused push wakes nobody.
  if (taken && has_wake_.load(std::memory_order_acquire)) wake_();
  co_return taken;
}

void InboundQueue::on_arrival(std::function<void()> wake) {
  // A second call is ignored; replacing `wake_` while the reader may call it would race.
  if (has_wake_.load(std::memory_order_acquire)) return;
  wake_ = std::move(wake);
  has_wake_.store(true, std::memory_order_release);
}

std::optional<InboundQueue::Item> InboundQueue::try_pop() {
  std::optional<Item> out;
  if (!ended_) out = rx_.try_receive();
  if (out) {
    if (!*out) ended_ = true;
    return out;
  }
  // Closed and empty ends the stream; merely empty gives nullopt, meaning nothing yet.
  if (ended_ || rx_.is_drained()) {
    ended_ = true;
    out.emplace(base::fail(eof_error()));
  }
  return out;
}

InboundQueue::Item InboundQueue::take(Item item) {
  if (!item) ended_ = true;
  return item;
}

asio::awaitable<InboundQueue::Item> InboundQueue::pop() {
  if (ended_) co_return base::fail(eof_error());
  auto item = co_await rx_.receive();
  // A failed receive means the channel was closed.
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
    // A time-out leaves the stream open for the next pop; any other failure ends it.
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
  if (has_wake_.load(std::memory_order_acquire)) wake_();
}

}  // namespace qel_core::tunnel_core::server::transport
