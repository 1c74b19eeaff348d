#pragma once
// Runs an `Endpoint` over a `DatagramPort` on the Asio runtime, and gives
// its connections and streams an awaitable face.
//
// Threads: the driver's own tasks (receive, timer, write-when-full) run on
// one strand; application calls come from any thread. Both reach the engine
// under one short-held lock, never across a wait. A datagram is written by
// the engine straight into a pooled buffer (head room kept free in front)
// and read by it in place; when the port is full the datagrams wait for it,
// none is dropped.
//
// Streams: `SendStream` and `RecvStream` are Asio streams (async_write_some /
// async_read_some), so Asio's composed reads and writes work on them. Both
// are cancel-safe: a cancelled operation has moved no bytes. A read at the
// end of the stream fails with asio::error::eof. Releasing a send half
// finishes the stream in order; releasing a receive half before its end asks
// the peer to stop sending.
//
// Lifetimes: a `Session` (one connection) and every stream half keep the
// driver alive. Releasing the last half and session of a connection closes
// it; a client-only driver whose sessions are all gone closes its port.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "quic/connection.h"
#include "quic/datagram_port.h"
#include "quic/endpoint.h"

namespace quic {

class Driver;
class Session;

namespace detail {
struct SessionState;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;
}  // namespace detail

class RecvStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::SessionState> session, StreamId id);
  RecvStream(RecvStream&& other) noexcept;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  executor_type get_executor() const;
  StreamId id() const { return id_; }
  bool valid() const { return session_ != nullptr; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          // Completed where the caller runs (its strand), not on the driver's.
          auto home = boost::asio::get_associated_executor(handler, home_fallback());
          start_read(buf, detail::IoHandler(std::move(handler)), std::move(home));
        },
        token, first_buffer(buffers));
  }
  // Asks the peer to stop sending, with `code`.
  void stop(uint64_t code);

 private:
  template <class Seq>
  static boost::asio::mutable_buffer first_buffer(const Seq& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }
  executor_type home_fallback() const { return session_ ? get_executor() : executor_type(); }
  void start_read(boost::asio::mutable_buffer buf, detail::IoHandler handler, executor_type home);
  void release();

  std::shared_ptr<detail::SessionState> session_;
  StreamId id_ = -1;
};

class SendStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  SendStream() = default;
  SendStream(std::shared_ptr<detail::SessionState> session, StreamId id);
  SendStream(SendStream&& other) noexcept;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  executor_type get_executor() const;
  StreamId id() const { return id_; }
  bool valid() const { return session_ != nullptr; }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::const_buffer buf) {
          auto home = boost::asio::get_associated_executor(handler, home_fallback());
          start_write(buf, detail::IoHandler(std::move(handler)), std::move(home));
        },
        token, first_buffer(buffers));
  }
  // Ends the stream after the bytes written: success also when the peer
  // had asked to stop; an error after the connection closed.
  base::Result<void> finish();
  // Abandons the stream (RESET_STREAM with `code`).
  void reset(uint64_t code);
  // Waits until every byte written was acknowledged, or the stream or
  // connection ended.
  boost::asio::awaitable<base::Result<void>> flushed();

 private:
  template <class Seq>
  static boost::asio::const_buffer first_buffer(const Seq& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }
  executor_type home_fallback() const { return session_ ? get_executor() : executor_type(); }
  void start_write(boost::asio::const_buffer buf, detail::IoHandler handler, executor_type home);
  void release();

  std::shared_ptr<detail::SessionState> session_;
  StreamId id_ = -1;
};

struct IncomingStream {
  RecvStream recv;
  SendStream send;  // not valid for a unidirectional stream
};

// One connection of a driver.
class Session {
 public:
  explicit Session(std::shared_ptr<detail::SessionState> state);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream, waiting while the peer's stream limit allows none.
  boost::asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> open_bidi();
  boost::asio::awaitable<base::Result<SendStream>> open_uni();
  // The next stream the peer opened; an error once the connection ended.
  boost::asio::awaitable<base::Result<IncomingStream>> accept_stream();
  void close(uint64_t code = 0, std::string_view reason = {});
  // Waits until the connection has ended; its reason.
  boost::asio::awaitable<base::Error> closed();

  bool is_closed() const;
  std::optional<base::Error> error() const;
  base::SocketAddr remote() const;
  std::vector<uint8_t> peer_certificate() const;

 private:
  std::shared_ptr<detail::SessionState> state_;
};

class Driver {
 public:
  static std::shared_ptr<Driver> start(boost::asio::any_io_executor ex,
                                       std::unique_ptr<Endpoint> endpoint,
                                       std::unique_ptr<DatagramPort> port);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Connects; completes when the handshake is confirmed or has failed.
  boost::asio::awaitable<base::Result<std::shared_ptr<Session>>> connect(
      const base::SocketAddr& remote, std::string_view server_name);
  // The next connection a server endpoint accepted; an error after `close`.
  boost::asio::awaitable<base::Result<std::shared_ptr<Session>>> accept();
  // The next incoming connection whose handshake failed; an error after
  // `close`.
  boost::asio::awaitable<base::Result<FailedHandshake>> failed_handshake();
  // Datagrams that arrived on another thread's receive batch (a port whose
  // packets are read elsewhere): handed to the engine at once on the calling
  // thread, and what the engine answers is given to the port before the call
  // returns. One lock for the whole batch; the waiting tasks are woken once.
  void input(std::span<const IncomingDatagram> datagrams);
  // Closes every connection and the port.
  void close();
  EndpointStats stats() const;
  base::SocketAddr local_address() const;

  struct Impl;
  explicit Driver(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quic
