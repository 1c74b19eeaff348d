#pragma once
// Internal to the connection kinds: what a live connection of every kind
// does the same way. Incoming messages wait in a bounded queue filled by the
// kind's reader task; outgoing ones wait in a queue the connection owns and
// are written one after the other by a single writer task, so the bytes of
// two sends never interleave and a buffer is never changed while a write of
// it is in flight. Reader and writer run on the connection's strand.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/oneshot.h"
#include "base/error.h"
#include "base/log.h"
#include "qel_core/tunnel_core/server/transport/inbound_queue.h"
#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

// "send to server failed" over the cause.
base::Error send_failed(base::Error cause);

class QueuedConnection : public MessageConnection,
                         public std::enable_shared_from_this<QueuedConnection> {
 public:
  // `what` names the kind in the log ("tcp", "wss").
  QueuedConnection(const boost::asio::any_io_executor& ex, size_t inbound_capacity,
                   base::log::Logger log, std::string what);

  // Queues the message behind the earlier ones and waits until it has been
  // written. A send given up by its caller is still written whole.
  boost::asio::awaitable<base::Result<void>> send(OutgoingMessage message) final;
  boost::asio::awaitable<base::Result<void>> send_batch(
      std::vector<OutgoingMessage> messages) final;
  boost::asio::awaitable<base::Result<IncomingMessage>> recv() final;
  boost::asio::awaitable<base::Result<IncomingMessage>> recv_for(
      std::chrono::nanoseconds limit) final;
  std::optional<base::Result<IncomingMessage>> try_recv() final { return inbound_.try_pop(); }
  void on_arrival(std::function<void()> wake) final { inbound_.on_arrival(std::move(wake)); }
  void close() final;

 protected:
  // Starts the reader task; call once, after construction.
  void start_reader();

  // A refusal before anything is queued (the message is then not written).
  virtual base::Result<void> check(const OutgoingMessage& message) const;
  // Writes one message; runs on the strand, one at a time. May use the
  // message's head room.
  virtual boost::asio::awaitable<base::Result<void>> write_message(OutgoingMessage& message) = 0;
  // Writes several messages in order; the default writes them one by one.
  // A kind that can gather them into one write overrides it. On an error
  // the messages after the failed one are not written.
  virtual boost::asio::awaitable<base::Result<void>> write_messages(
      std::span<OutgoingMessage> messages);
  // Reads until the stream ends or the connection is closed, pushing every
  // message (and a final error) into `inbound_`; runs on the strand.
  virtual boost::asio::awaitable<void> read_messages() = 0;
  // Ends the socket; runs on the strand.
  virtual void close_socket() = 0;

  bool closed() const { return closed_; }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  InboundQueue inbound_;

 private:
  // One send: one message, or a batch written as one.
  struct Pending {
    std::vector<OutgoingMessage> messages;
    base::async::OneshotSender<base::Result<void>> done;
  };

  void enqueue(Pending pending);  // on the strand
  static boost::asio::awaitable<void> run_writer(std::shared_ptr<QueuedConnection> self);
  static boost::asio::awaitable<void> run_reader(std::shared_ptr<QueuedConnection> self);

  base::log::Logger log_;
  std::string what_;
  std::deque<Pending> pending_;  // on the strand
  bool writing_ = false;         // on the strand: a writer task is draining `pending_`
  std::atomic<bool> closed_{false};
};

}  // namespace qel_core::tunnel_core::server::transport
