#pragma once
// One QUIC connection of an `Endpoint`, without I/O: the endpoint feeds it
// datagrams and the time, and takes its datagrams out. The application side
// opens, accepts, reads and writes streams here; every call returns at once
// (a full send buffer takes 0 bytes, an empty receive buffer reads 0 bytes)
// and the owner of the endpoint wakes waiters through `set_waker`.
//
// Streams:
// - `write` copies into the stream's send buffer, bounded per stream; the
//   bytes leave as the peer's credit and the congestion window allow.
// - `read` hands out bytes in order; the peer gets more credit only as bytes
//   are read, so a stalled reader stops its writer.
// - `release_send` finishes the stream after the bytes already written;
//   `release_receive` before the end was read asks the peer to stop sending.
//   A stream is forgotten when both halves are released and the transport
//   has closed it. Stream limits grow again as the peer's streams close.
//
// Not thread-safe: one endpoint and its connections are used from one
// strand or thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/socket_addr.h"
#include "quic/config.h"

namespace quic {

using StreamId = int64_t;

enum class StreamKind { Bidi, Uni };

struct ReadResult {
  size_t bytes = 0;
  bool finished = false;  // the peer's end of the stream was reached
};

class Connection {
 public:
  enum class State {
    Handshaking,
    Established,  // handshake confirmed: the peer accepted our certificate too
    Closing,      // our CONNECTION_CLOSE is out; no more streams
    Closed,
  };

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  State state() const;
  bool is_established() const { return state() == State::Established; }
  bool is_closed() const { return state() == State::Closing || state() == State::Closed; }
  // Why the connection ended (set once it is closing or closed).
  const std::optional<base::Error>& error() const;
  bool is_server() const;
  const base::SocketAddr& remote() const;
  // The name the client asked for (its own, or the one it sent).
  const std::string& server_name() const;
  // The DER certificate the peer presented (empty when none).
  const std::vector<uint8_t>& peer_certificate() const;

  // Opens a stream; fails ("stream limit reached") while the peer's limit
  // allows none: wait for a wake and try again.
  base::Result<StreamId> open_stream(StreamKind kind);
  bool can_open(StreamKind kind) const;
  // The next stream the peer opened, if any.
  std::optional<StreamId> accept_stream();

  // Takes as many bytes as the stream's send buffer has room for (possibly
  // 0). Fails after the peer asked to stop sending, after a reset or close.
  base::Result<size_t> write(StreamId id, std::span<const uint8_t> bytes);
  // Ends the stream after the bytes written. After the peer asked to stop
  // sending it succeeds (nothing more is sent); after close it fails.
  base::Result<void> finish(StreamId id);
  // 0 bytes and not finished: nothing to read yet. Fails when the peer reset
  // the stream or the connection closed with bytes unread.
  base::Result<ReadResult> read(StreamId id, std::span<uint8_t> out);
  bool readable(StreamId id) const;
  bool writable(StreamId id) const;
  // Abandons the send half (RESET_STREAM) / asks the peer to stop (STOP_SENDING).
  void reset(StreamId id, uint64_t code);
  void stop_sending(StreamId id, uint64_t code);
  // The application is done with a half (see above).
  void release_send(StreamId id);
  void release_receive(StreamId id);
  // Bytes written to a stream not yet acknowledged by the peer.
  size_t unacknowledged(StreamId id) const;

  // Sends CONNECTION_CLOSE with an application code and reason; streams fail.
  void close(uint64_t code = 0, std::string_view reason = {});

  // Called (on the engine's thread, from inside an engine call) whenever
  // something a waiter may be waiting for changed. It must not call back into
  // the engine.
  void set_waker(std::function<void()> waker);

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quic
