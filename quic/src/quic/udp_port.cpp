/*
 * Moves datagrams between a non-blocking UDP socket and the engine in batches. receive_batch fills
 * a receive ring of kBatch buffers in one call, hands each complete datagram in place to the sink
 * and rearms its slot. send_batch fills the reusable msgs_ and iov_ headers up to kBatch at a time
 * and passes them to the platform send call. The wait_ coroutines suspend until the socket is
 * ready, so a caller alternates waiting with batch calls until those report nothing more. After
 * close, every call reports Closed.
 */
#include "quic/udp_port.h"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace quic {
namespace {

namespace asio = boost::asio;

const auto& port_log() {
  static const auto logger = base::log::get("quic::udp_port");
  return logger;
}

// The receive ring and the send headers both hold this many entries, so one system call moves at
// most 32 datagrams each way.
constexpr size_t kBatch = 32;
// Larger than any datagram the engine sends or accepts.
constexpr size_t kMaxDatagram = 2048;

// ICMP reports and transient conditions: the socket keeps receiving.
bool recoverable(int e) {
  // An error in this list yields zero datagrams instead of a failure, so the receive loop goes on;
  // any other error ends it.
  return e == EINTR || e == ECONNREFUSED || e == ECONNRESET || e == EMSGSIZE || e == ENOBUFS ||
         e == EHOSTUNREACH || e == ENETUNREACH;
}

}  // namespace

UdpPort::UdpPort(asio::ip::udp::socket socket)
    : socket_(std::move(socket)),
      ring_(kBatch, kMaxDatagram, kMaxDatagram, 0, 0, 0),
      msgs_(kBatch),
      iov_(kBatch) {
  // Non-blocking, so a batch call with nothing to do returns EAGAIN at once instead of stalling
  // the executor; an error from setting it is ignored.
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

UdpPort::~UdpPort() = default;

base::SocketAddr UdpPort::local_address() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

base::Result<size_t> UdpPort::receive_batch(DatagramSink& sink) {
  if (closed_) return base::fail(base::ErrorKind::Closed, "port closed");
  const int n = ring_.receive(socket_.native_handle());
  if (n < 0) {
    const int e = errno;
    // Nothing queued: zero, not an error, tells the caller to wait for readability again.
    if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
    if (recoverable(e)) {
      SPDLOG_LOGGER_DEBUG(port_log(), "Ignoring recoverable UDP recv error: {}",
                          base::Error::os(e));
      return size_t{0};
    }
    return base::fail(base::Error::os(e));
  }
  for (int i = 0; i < n; ++i) {
    const auto& hdr = ring_.header(static_cast<size_t>(i));
    const auto bytes = ring_.view(static_cast<size_t>(i), hdr.msg_len);
    // A datagram cut short by its buffer (MSG_TRUNC) or one of length zero is dropped; its slot is
    // rearmed either way, so the ring is whole for the next receive.
    if ((hdr.msg_hdr.msg_flags & MSG_TRUNC) == 0 && !bytes.empty()) {
      sink.on_datagram(ring_.source(static_cast<size_t>(i)), bytes);
    }
    ring_.arm(static_cast<size_t>(i));
  }
  // The count includes dropped datagrams, so a nonzero result means another receive may find more.
  return static_cast<size_t>(n);
}

base::Result<size_t> UdpPort::send_batch(std::span<const OutgoingDatagram> datagrams) {
  if (closed_) return base::fail(base::ErrorKind::Closed, "port closed");
  size_t done = 0;
  while (done < datagrams.size()) {
    // Example: 70 datagrams go as 32, 32, then 6, with done advancing by what each call actually
    // sent.
    const size_t count = std::min(kBatch, datagrams.size() - done);
    for (size_t i = 0; i < count; ++i) {
      platform::fill_send_header(msgs_[i], iov_[i], datagrams[done + i].bytes,
                                 datagrams[done + i].to);
    }
    const auto out = platform::send_some(socket_.native_handle(), std::span(msgs_).first(count));
    done += out.sent;
    // Socket buffer full: the count so far tells the caller where to resume after wait_writable.
    if (out.error == EAGAIN) return done;
    if (out.error != 0) {
      // That datagram cannot go (no route, refused): it is lost as on the wire.
      SPDLOG_LOGGER_DEBUG(port_log(), "UDP send error: {}", base::Error::os(out.error));
      // Counting the failed datagram as done keeps the loop from retrying it forever; the next
      // round starts after it.
      ++done;
    }
  }
  return done;
}

asio::awaitable<base::Result<void>> UdpPort::wait_readable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
  // A wait cancelled by close and a wait that finished after close both report Closed.
  if (ec || closed_) co_return base::fail(base::ErrorKind::Closed, "port closed");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> UdpPort::wait_writable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec || closed_) co_return base::fail(base::ErrorKind::Closed, "port closed");
  co_return base::Result<void>{};
}

void UdpPort::close() {
  // Set before the socket closes, so a wait woken by the close sees it and reports Closed.
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace quic
