/*
 * Gives every connection kind the same send and receive plumbing. A send is checked, paired with a
 * one-shot reply channel, posted to the strand and appended to `pending_`. A single writer
 * coroutine then drains `pending_` in order through the kind's `write_message` or
 * `write_messages`, and answers each sender. Receives go straight to the bounded inbound queue
 * that the kind's reader fills. Closing marks the connection closed, closes that queue at once and
 * closes the socket on the strand.
 */
#include "qel_core/tunnel_core/server/transport/queued_connection.h"

#include <boost/asio/post.hpp>

#include "base/async/spawn.h"

// g++ 12 reports Asio's own coroutine-frame operator delete as mismatched
// once the frames are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

base::Error send_failed(base::Error cause) {
  return std::move(cause).context("send to server failed");
}

namespace {

// The error a sender gets when its send cannot be written because the connection is closed or no
// reply ever comes.
base::Error connection_closed() {
  return send_failed(base::Error(base::ErrorKind::Closed, "connection closed"));
}

}  // namespace

// The strand serialises `enqueue`, the writer, the reader and `close_socket`, so `pending_` and
// `writing_` need no lock.
QueuedConnection::QueuedConnection(const asio::any_io_executor& ex, size_t inbound_capacity,
                                   base::log::Logger log, std::string what)
    : strand_(asio::make_strand(ex)),
      inbound_(inbound_capacity),
      log_(std::move(log)),
      what_(std::move(what)) {}

// The default accepts every message; a kind overrides it to refuse, for example, payloads too
// large for its frame header.
base::Result<void> QueuedConnection::check(const OutgoingMessage&) const { return {}; }

// One message travels the batch path as a vector of one; the writer then sees size 1 and calls
// `write_message` rather than `write_messages`.
asio::awaitable<base::Result<void>> QueuedConnection::send(OutgoingMessage message) {
  std::vector<OutgoingMessage> one;
  one.push_back(std::move(message));
  co_return co_await send_batch(std::move(one));
}

asio::awaitable<base::Result<void>> QueuedConnection::send_batch(
    std::vector<OutgoingMessage> messages) {
  // An empty batch succeeds without touching the strand or the writer.
  if (messages.empty()) co_return base::Result<void>{};
  // Every message is checked before anything is queued, so a single refusal fails the whole batch
  // and none of it is written.
  for (const auto& m : messages) {
    if (auto ok = check(m); !ok) co_return base::fail(send_failed(std::move(ok.error())));
  }
  auto [tx, rx] = base::async::oneshot<base::Result<void>>();
  // `shared_from_this` keeps the connection alive until the posted job runs, so the object must
  // already be owned by a `shared_ptr`.
  asio::post(strand_, [self = shared_from_this(),
                       pending = Pending{std::move(messages), std::move(tx)}]() mutable {
    self->enqueue(std::move(pending));
  });
  auto r = co_await rx.receive();
  // When no reply comes over the one-shot, the sender gets "connection closed" wrapped in "send to
  // server failed".
  if (!r) co_return base::fail(connection_closed());
  co_return std::move(*r);
}

// Stops at the first failed write and returns that error; the later messages stay unwritten.
asio::awaitable<base::Result<void>> QueuedConnection::write_messages(
    std::span<OutgoingMessage> messages) {
  for (auto& m : messages) {
    auto r = co_await write_message(m);
    if (!r) co_return r;
  }
  co_return base::Result<void>{};
}

void QueuedConnection::enqueue(Pending pending) {
  pending_.push_back(std::move(pending));
  // A writer already draining will reach this entry, so only the first send after an idle spell
  // starts a new writer.
  if (writing_) return;
  writing_ = true;
  base::async::spawn_logged(strand_, run_writer(shared_from_this()), log_, what_ + " writer");
}

asio::awaitable<void> QueuedConnection::run_writer(std::shared_ptr<QueuedConnection> self) {
  // Everything here runs on the strand, as does `enqueue`: a send queued
  // after the last item was taken finds `writing_` false and starts a writer.
  while (!self->pending_.empty()) {
    // Entries are taken from the front, so sends are written in the order they reached the strand.
    Pending p = std::move(self->pending_.front());
    self->pending_.pop_front();
    base::Result<void> r;
    // After `close()`, every entry still queued is answered with "connection closed" instead of
    // being written.
    if (self->closed_) {
      r = base::fail(connection_closed());
    } else if (p.messages.size() == 1) {
      r = co_await self->write_message(p.messages.front());
    } else {
      r = co_await self->write_messages(p.messages);
    }
    p.messages.clear();  // released before the sender hears of it
    p.done.send(std::move(r));
  }
  self->writing_ = false;
}

void QueuedConnection::start_reader() {
  base::async::spawn_logged(strand_, run_reader(shared_from_this()), log_, what_ + " reader");
}

asio::awaitable<void> QueuedConnection::run_reader(std::shared_ptr<QueuedConnection> self) {
  // The reader is just the kind's `read_messages`; `self` keeps the connection alive while it
  // runs.
  co_await self->read_messages();
}

// Both receive forms pop from the inbound queue; `recv_for` bounds the wait with the queue's own
// time limit.
asio::awaitable<base::Result<IncomingMessage>> QueuedConnection::recv() { return inbound_.pop(); }

asio::awaitable<base::Result<IncomingMessage>> QueuedConnection::recv_for(
    std::chrono::nanoseconds limit) {
  return inbound_.pop_for(limit);
}

void QueuedConnection::close() {
  // The atomic exchange lets only the first call do the work, so repeated or concurrent closes are
  // harmless.
  if (closed_.exchange(true)) return;
  // Closing the inbound queue from the caller's thread wakes waiting receivers at once, while the
  // socket is closed on the strand so it does not race the reader or writer.
  inbound_.close();
  asio::post(strand_, [self = shared_from_this()] { self->close_socket(); });
}

}  // namespace qel_core::tunnel_core::server::transport
