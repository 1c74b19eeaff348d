#pragma once
// The bounded queue between a connection's reader task and its receivers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/error.h"
#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

class InboundQueue {
 public:
  explicit InboundQueue(size_t capacity);

  // Reader side: waits for room. An error item ends the stream. Returns
  // false when the queue has been closed.
  boost::asio::awaitable<bool> push(base::Result<IncomingMessage> item);

  // The next item. After an error item, and after close, every call gives
  // "EOF".
  boost::asio::awaitable<base::Result<IncomingMessage>> pop();

  // As pop, or "timeout" when nothing arrived within `limit`. The choice
  // between an item and the time-out is made under the queue's lock, so an
  // item is never lost to a time-out.
  boost::asio::awaitable<base::Result<IncomingMessage>> pop_for(std::chrono::nanoseconds limit);

  // Never waits: the next item, or nullopt when none is queued yet. After an
  // error item, and once closed and drained, "EOF".
  std::optional<base::Result<IncomingMessage>> try_pop();

  // Called after every item the reader queues from then on, on the
  // reader's strand. Set at most once.
  void on_arrival(std::function<void()> wake);

  // Wakes a waiting reader, which then stops, and a waiting receiver, which
  // gets what is buffered and then "EOF" (the arrival wake is called too).
  void close();

 private:
  using Item = base::Result<IncomingMessage>;
  explicit InboundQueue(std::pair<base::async::Sender<Item>, base::async::Receiver<Item>> ends);
  Item take(Item item);

  base::async::Sender<Item> tx_;
  base::async::Receiver<Item> rx_;
  bool ended_ = false;  // receivers take turns (the slot is used by one task)
  // Written once before `has_wake_` is published; read by the reader only after.
  std::function<void()> wake_;
  std::atomic<bool> has_wake_{false};
};

// The error of a clean end of the message stream.
base::Error eof_error();

}  // namespace qel_core::tunnel_core::server::transport
