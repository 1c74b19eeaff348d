#pragma once
// The splice of two byte streams: what is read from either is written to
// the other until both have ended. One coroutine per direction, both on the
// caller's executor; when a reader ends, the other stream's writing side is
// shut down (a half-close travels across) while the other direction goes on.
// The first error ends the copy with that error: the other direction is
// cancelled where it stands and its writer is not shut down (the owners
// close their streams). Nothing is logged here.
//
// A stream half is any type with
//   awaitable<base::Result<size_t>> read_some(std::span<uint8_t>);       // 0: end of stream
//   awaitable<base::Result<size_t>> write_some(std::span<const uint8_t>);
//   awaitable<base::Result<void>> shutdown_write();
// where shutdown_write succeeds when the peer has already stopped reading
// (a stream whose receiver went away is finished all the same) and fails
// when the writer is already closed. Adapters for a host TCP socket and a
// user-space stack connection follow; each holds a reference to its stream.
//
//   utils::TcpSocketStream host(socket);
//   utils::StackTcpStream inner(connection);
//   auto counts = co_await utils::copy_bidirectional(inner, host);
//   // counts->first: bytes inner -> host; counts->second: host -> inner

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/escaped.h"
#include "base/error.h"
#include "netstack/tcp.h"

namespace qel_core::utils {

inline constexpr size_t kStreamCopyBuffer = 8192;
inline constexpr const char* kWriteZero = "write zero byte into writer";

// One direction: reads `from` into one buffer, writes it all to `to`; at the
// end of `from` shuts `to` down. The bytes copied.
template <class From, class To>
boost::asio::awaitable<base::Result<uint64_t>> copy_one_way(From& from, To& to,
                                                            size_t buffer = kStreamCopyBuffer) {
  std::vector<uint8_t> buf(buffer);
  uint64_t count = 0;
  for (;;) {
    auto got = co_await from.read_some(std::span<uint8_t>(buf));
    if (!got) co_return base::fail(std::move(got.error()));
    if (*got == 0) break;
    size_t at = 0;
    while (at < *got) {
      auto put = co_await to.write_some(std::span<const uint8_t>(buf.data() + at, *got - at));
      if (!put) co_return base::fail(std::move(put.error()));
      if (*put == 0) co_return base::fail(base::ErrorKind::Io, kWriteZero);
      at += *put;
      count += *put;
    }
  }
  auto shut = co_await to.shutdown_write();
  if (!shut) co_return base::fail(std::move(shut.error()));
  co_return count;
}

namespace detail {

// The first direction to fail cancels the other.
struct StopOnError {
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& e,
                                              const base::Result<uint64_t>& r) const {
    return (e || !r) ? boost::asio::cancellation_type::all : boost::asio::cancellation_type::none;
  }
};

}  // namespace detail

// Both directions: (bytes a -> b, bytes b -> a), or the first error.
template <class A, class B>
boost::asio::awaitable<base::Result<std::pair<uint64_t, uint64_t>>> copy_bidirectional(
    A& a, B& b, size_t buffer = kStreamCopyBuffer) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  // Awaited into a local first: g++ 12 mishandles structured bindings and
  // temporaries around an awaited value.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, copy_one_way(a, b, buffer), asio::deferred),
      asio::co_spawn(ex, copy_one_way(b, a, buffer), asio::deferred));
  auto done = co_await group.async_wait(detail::StopOnError{}, asio::use_awaitable);
  const auto& order = std::get<0>(done);
  const std::exception_ptr* errors[] = {&std::get<1>(done), &std::get<3>(done)};
  base::Result<uint64_t>* results[] = {&std::get<2>(done), &std::get<4>(done)};
  // In the order they ended: the first failure is the copy's.
  for (size_t i : order) {
    if (*errors[i])
      co_return base::fail(base::async::escaped_error(*errors[i], "stream copy failed"));
    if (!*results[i]) co_return base::fail(std::move(results[i]->error()));
  }
  co_return std::pair<uint64_t, uint64_t>(**results[0], **results[1]);
}

// The reading and writing of a stream half with Asio's async_read_some
// and async_write_some (a socket, a QUIC stream half): the end of the
// stream reads as 0 bytes.
template <class AsyncReadStream>
boost::asio::awaitable<base::Result<size_t>> asio_read_some(AsyncReadStream& s,
                                                            std::span<uint8_t> buf) {
  boost::system::error_code ec;
  const size_t n =
      co_await s.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::eof) co_return 0;
  if (ec) co_return base::fail(base::Error::from_code(ec));
  co_return n;
}

template <class AsyncWriteStream>
boost::asio::awaitable<base::Result<size_t>> asio_write_some(AsyncWriteStream& s,
                                                             std::span<const uint8_t> data) {
  boost::system::error_code ec;
  const size_t n =
      co_await s.async_write_some(boost::asio::buffer(data.data(), data.size()),
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::fail(base::Error::from_code(ec));
  co_return n;
}

// A connected host TCP socket.
class TcpSocketStream {
 public:
  explicit TcpSocketStream(boost::asio::ip::tcp::socket& s) : s_(s) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) {
    return asio_read_some(s_, buf);
  }
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> data) {
    return asio_write_some(s_, data);
  }
  // Only the sending direction: the socket still receives.
  boost::asio::awaitable<base::Result<void>> shutdown_write() {
    boost::system::error_code ec;
    s_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return base::fail(base::Error::from_code(ec));
    co_return base::Result<void>{};
  }

 private:
  boost::asio::ip::tcp::socket& s_;
};

// A connection of the user-space stack.
class StackTcpStream {
 public:
  explicit StackTcpStream(const netstack::TcpStream& s) : s_(s) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) {
    return s_.read(buf);
  }
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> data) {
    return s_.write(data);
  }
  boost::asio::awaitable<base::Result<void>> shutdown_write() { co_return s_.shutdown_write(); }

 private:
  const netstack::TcpStream& s_;
};

}  // namespace qel_core::utils
