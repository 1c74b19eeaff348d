#include "corvane/endpoint/pool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/deadline.h"
#include "base/async/spawn.h"
#include "base/log.h"
#include "corvane/endpoint/tcp_write_batch.h"
#include "corvane/socket/buffers.h"
#include "corvane/socket/socket.h"
#include "platform/fd_worker.h"
#include "platform/udp_batch.h"

namespace corvane::endpoint {

namespace asio = boost::asio;
using base::SocketAddr;
using base::async::StopCallback;
using base::async::StopToken;
using base::async::TrySend;

// What both tasks of a socket share; the flags and the write queue's closing
// end are touched on the socket's strand only.
struct EndpointPool::UdpSocket {
  UdpSocket(asio::ip::udp::socket s, std::shared_ptr<void> l)
      : lease(std::move(l)),
        sock(std::move(s)),
        ex(sock.get_executor()),
        fd(sock.native_handle()),
        direct(std::make_shared<UdpDirect>(fd)) {}
  std::shared_ptr<void> lease;  // dropped once the socket is closed
  // Empty once `released`: a socket that a receive thread of its own reads
  // is taken from the reactor, which would otherwise wake one of its
  // threads (and that one another) for every datagram that arrives.
  asio::ip::udp::socket sock;
  asio::any_io_executor ex;  // the socket's strand
  int fd;                    // owned by `sock` until released
  bool released = false;
  std::optional<SocketAddr> local;  // the bound address, kept at the release
  // The write task's wait for room on a released socket; on the strand.
  asio::posix::stream_descriptor* write_wait = nullptr;
  // Held by the immediate and direct sends from other threads, and by the
  // close on the strand, so no send uses a descriptor being closed.
  std::shared_ptr<UdpDirect> direct;
  base::async::StopSource own;  // the socket's own end (an assistant let go)
  bool stopped = false;
  // Closed at the stop: the write task wakes, and later sends fail.
  std::optional<Sender<UdpOut>> write_tx;
  // The receive thread of a main socket; stopped (joined) before the close.
  std::unique_ptr<platform::FdWorker> receiver;
  std::unique_ptr<StopCallback> on_pool_stop, on_own_stop;
};

namespace {

[[maybe_unused]] const base::log::Logger& pool_log() {
  static const auto log = base::log::get("corvane_core::endpoint::pool");
  return log;
}
[[maybe_unused]] const base::log::Logger& tunnel_log() {
  static const auto log = base::log::get("corvane_core::endpoint::tunnel");
  return log;
}
[[maybe_unused]] const base::log::Logger& punch_log() {
  static const auto log = base::log::get("corvane_core::punch");
  return log;
}

void log_shutdown([[maybe_unused]] const char* task, [[maybe_unused]] const StopToken& pool) {
  if (pool.stop_requested()) {
    SPDLOG_LOGGER_DEBUG(pool_log(), "{} shutting down (global)", task);
  } else {
    SPDLOG_LOGGER_DEBUG(pool_log(), "{} shutting down (socket)", task);
  }
}

// One TCP connection: both tasks share it; flags, signals and the queues'
// closing ends are touched on the connection's strand only.
struct TcpConn {
  TcpConn(asio::ip::tcp::socket s, std::shared_ptr<void> l)
      : lease(std::move(l)), sock(std::move(s)) {}
  // The socket closes through the direct side, which a tunnel's send half may
  // outlive the connection with: no direct write finds its descriptor reused.
  ~TcpConn() { close(); }
  void close() {
    boost::system::error_code ignored;
    if (direct) {
      direct->close([&] { sock.close(ignored); });
    } else {
      sock.close(ignored);
    }
  }
  std::shared_ptr<void> lease;  // dropped once the socket is closed
  asio::ip::tcp::socket sock;
  std::shared_ptr<TcpDirect> direct;  // set at registration, before the tasks start
  bool stopped = false;               // the pool's stop: both tasks end
  bool read_stopped = false;          // the tunnel's receive half went: the read task ends
  asio::cancellation_signal read_cancel, write_cancel;
  // The receive queue, closed at the pool's stop: a read task waiting for room
  // there wakes. The read task closes it itself when it ends.
  std::optional<Sender<Payload>> read_tx;
  // The writer queue, closed at the pool's stop: a write task waiting for the
  // next payload wakes.
  std::optional<Sender<TcpOut>> write_tx;
  std::unique_ptr<StopCallback> on_pool_stop, on_conn_stop;
};

// Receive errors that leave the socket usable: ICMP reports of earlier sends,
// an oversized datagram, a transient shortage, an interrupted call.
bool recoverable_recv_error(int e) {
  return e == EINTR || e == ECONNREFUSED || e == ECONNRESET || e == EMSGSIZE || e == ENOBUFS ||
         e == EHOSTUNREACH || e == ENETUNREACH;
}

SocketAddr local_or_unspecified(const asio::ip::udp::socket& s) {
  boost::system::error_code ec;
  auto l = s.local_endpoint(ec);
  if (ec) return SocketAddr(asio::ip::address_v4::any(), 0);
  return l;
}

// Moves an open socket onto a strand of its own, so that its read and write
// tasks never run at the same time on it.
base::Result<asio::ip::udp::socket> rehome(asio::ip::udp::socket s,
                                           const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  const int fd = s.release(ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  asio::ip::udp::socket out(asio::make_strand(ex));
  out.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail(base::Error::from_code(ec));
  }
  return out;
}

base::Result<asio::ip::tcp::socket> rehome(asio::ip::tcp::socket s,
                                           const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  const auto protocol = ec ? asio::ip::tcp::v4() : local.protocol();
  const int fd = s.release(ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  asio::ip::tcp::socket out(asio::make_strand(ex));
  out.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail(base::Error::from_code(ec));
  }
  return out;
}

// Datagrams up to this length are read straight into a packet buffer from
// the per-thread block cache, with the head and tail room the overlay needs.
constexpr std::size_t kInPlace =
    base::kOutboundBufferSize - codec::kPayloadHeadRoom - codec::kPayloadTailRoom;

// Receive buffers of one UDP read task (platform/udp_batch.h), with the
// head and tail room of the overlay.
platform::UdpRecvRing make_recv_ring(std::size_t batch, std::size_t size) {
  return platform::UdpRecvRing(batch, size, kInPlace, codec::kPayloadHeadRoom,
                               codec::kPayloadTailRoom, socket::kRecvControlSpace);
}

// Turns the socket's running drop count, carried by received datagrams, into
// additions to the pool's counter.
struct DropTally {
  std::atomic<uint64_t>& total;
  uint32_t last = 0;
  void seen(uint32_t running) {
    // The running count wraps at 2^32; the difference does too.
    const uint32_t added = running - last;
    last = running;
    if (added != 0) total.fetch_add(added, std::memory_order_relaxed);
  }
};

enum class Dispatch { Done, IncomingClosed };

// A datagram goes to its tunnel, or becomes a new one.
Dispatch dispatch_datagram(Payload payload, const RouteKey& key,
                           const std::shared_ptr<ConnectionMap>& map,
                           const Sender<UdpOut>& write_queue,
                           const std::shared_ptr<UdpDirect>& direct, Sender<Tunnel>& incoming) {
  auto& sh = map->shard_for(key);
  std::optional<Sender<Payload>> stale;  // released after the lock
  std::unique_lock lock(sh.mutex);
  if (auto it = sh.map.find(key); it != sh.map.end()) {
    switch (it->second.sender.try_send(std::move(payload))) {
      case TrySend::Ok:
        return Dispatch::Done;
      case TrySend::Full:
        lock.unlock();
        SPDLOG_LOGGER_DEBUG(tunnel_log(), "UDP tunnel receive queue full, dropping datagram: {}",
                            key);
        return Dispatch::Done;
      case TrySend::Closed:
        // The owner dropped the receive half; the entry goes and a new tunnel follows.
        stale.emplace(std::move(it->second.sender));
        sh.map.erase(it);
        break;
    }
  }
  const uint64_t id = map->take_id();
  auto [tx, rx] = base::async::channel<Payload>(kUdpTunnelQueueCapacity);
  tx.try_send(std::move(payload));  // a fresh queue always takes its first datagram
  sh.map.emplace(key, ConnectionMap::Entry{std::move(tx), id});
  lock.unlock();

  Tunnel tunnel(TunnelSender(key, write_queue, direct),
                TunnelReceiver(key, std::move(rx), std::weak_ptr<ConnectionMap>(map), id));
  switch (incoming.try_send(std::move(tunnel))) {
    case TrySend::Ok:
      return Dispatch::Done;
    case TrySend::Full:
      SPDLOG_LOGGER_DEBUG(tunnel_log(), "tunnel incoming queue full, dropping new UDP tunnel: {}",
                          key);
      return Dispatch::Done;
    case TrySend::Closed:
      return Dispatch::IncomingClosed;
  }
  return Dispatch::Done;
}

// One socket's receive side: reads a batch with one recvmmsg call, offers it
// to the owner's sink, and hands what the sink leaves to the tunnels. Run by
// the socket's receive thread (main sockets) or its read task (assistants).
class ReceiveSide {
 public:
  struct Deps {
    int fd = -1;
    SocketAddr local;
    Sender<UdpOut> write_queue;         // the send half of every new tunnel
    std::shared_ptr<UdpDirect> direct;  // and its direct sends
    Sender<Tunnel> incoming;
    std::shared_ptr<ConnectionMap> map;
    std::shared_ptr<std::atomic<uint64_t>> drops;
    std::shared_ptr<const EndpointPool::SinkSlot> sink;
  };
  enum class Step { Again, Empty, End };

  // `gro`: the socket hands over coalesced datagrams (enable_gro), so every
  // entry has room for the largest.
  ReceiveSide(Deps deps, std::size_t buf_size, std::size_t batch, bool gro)
      : d_(std::move(deps)),
        ring_(make_recv_ring(batch, gro ? std::max(buf_size, kGroBytes) : buf_size)),
        tally_{*d_.drops},
        max_len_(buf_size) {
    items_.reserve(gro ? batch * 8 : batch);
  }
  static constexpr std::size_t kGroBytes = 65536;
  ~ReceiveSide() { d_.map->remove_local(d_.local); }

  // Again: a batch was read (or a recoverable error seen); Empty: nothing
  // waits; End: the socket failed or nobody takes new tunnels any more.
  Step read_once() {
    const int n = ring_.receive(d_.fd);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return Step::Empty;
      if (recoverable_recv_error(e)) {
        SPDLOG_LOGGER_DEBUG(pool_log(), "Ignoring recoverable UDP recv error: {}",
                            base::Error::os(e));
        return Step::Again;
      }
      SPDLOG_LOGGER_WARN(pool_log(), "UDP recv error: {}", base::Error::os(e));
      return Step::End;
    }
    last_count_ = static_cast<std::size_t>(n);
    collect(last_count_);
    if (const auto sink = d_.sink->load(); *sink && !items_.empty()) (*sink)->on_batch(items_);
    bool incoming_closed = false;
    for (auto& item : items_) {
      if (item.taken || incoming_closed) continue;
      incoming_closed = dispatch_datagram(std::move(item.payload), item.key, d_.map, d_.write_queue,
                                          d_.direct, d_.incoming) == Dispatch::IncomingClosed;
    }
    items_.clear();
    return incoming_closed ? Step::End : Step::Again;
  }

  // Whether the last read filled the whole ring (more is likely waiting).
  bool filled() const { return last_count_ == ring_.batch(); }

 private:
  // Moves the `n` datagrams of the ring into the batch, re-arming the ring.
  void collect(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto& hdr = ring_.header(i);
      const auto control = socket::read_recv_control(&hdr.msg_hdr);
      if (control.drops) tally_.seen(*control.drops);
      const std::size_t unit = control.gso_size.value_or(hdr.msg_len);
      if ((hdr.msg_hdr.msg_flags & MSG_TRUNC) || unit > max_len_) {
        // Longer than the receive buffer: dropped like the platform's EMSGSIZE.
        SPDLOG_LOGGER_DEBUG(pool_log(), "Ignoring recoverable UDP recv error: {}",
                            base::Error::os(EMSGSIZE));
        ring_.arm(i);
        continue;
      }
      RouteKey key{ConnectProtocol::UDP, d_.local, ring_.source(i)};
      if (control.gso_size && hdr.msg_len > *control.gso_size) {
        split(i, hdr.msg_len, *control.gso_size, key);
        continue;
      }
      items_.push_back(ReceivedDatagram{std::move(key), ring_.take(i, hdr.msg_len)});
    }
  }

  // A GRO receive: `len` bytes of one sender, datagrams of `size` bytes each
  // but the last. The later ones are copied out before the first takes the
  // slot they partly lie in.
  void split(std::size_t i, std::size_t len, std::size_t size, const RouteKey& key) {
    const std::size_t first = items_.size();
    items_.push_back(ReceivedDatagram{key, Payload(0)});
    for (std::size_t off = size; off < len; off += size) {
      items_.push_back(ReceivedDatagram{key, ring_.copy_out(i, off, std::min(size, len - off))});
    }
    items_[first].payload = ring_.take(i, size);
  }

  Deps d_;
  platform::UdpRecvRing ring_;
  DropTally tally_;
  std::vector<ReceivedDatagram> items_;
  std::size_t max_len_;  // longer datagrams are dropped, coalesced or not
  std::size_t last_count_ = 0;
};

// The read task of an assistant socket, on the socket's strand.
asio::awaitable<void> udp_read_task(std::shared_ptr<EndpointPool::UdpSocket> s,
                                    std::shared_ptr<ReceiveSide> side, StopToken pool) {
  for (;;) {
    if (s->stopped) {
      log_shutdown("UDP read task", pool);
      break;
    }
    const auto step = side->read_once();
    if (step == ReceiveSide::Step::End) break;
    if (step == ReceiveSide::Step::Empty) {
      auto [ec] = co_await s->sock.async_wait(asio::socket_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (s->stopped) {
        log_shutdown("UDP read task", pool);
        break;
      }
      if (ec) {
        SPDLOG_LOGGER_WARN(pool_log(), "UDP recv error: {}", base::Error::from_code(ec));
        break;
      }
      continue;
    }
    if (side->filled()) {
      // More is likely waiting: let the socket's write task have its turn.
      co_await asio::post(s->sock.get_executor(), asio::use_awaitable);
    }
  }
}

// Waits (on the socket's strand) until the socket has room. The reactor
// sees a released socket only for this wait, through a copy of its
// descriptor.
asio::awaitable<boost::system::error_code> wait_writable(EndpointPool::UdpSocket& s) {
  if (!s.released) {
    auto [ec] = co_await s.sock.async_wait(asio::socket_base::wait_write,
                                           asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  const int copy = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  asio::posix::stream_descriptor waiter(s.ex);
  boost::system::error_code ec;
  waiter.assign(copy, ec);
  if (ec) {
    ::close(copy);
    co_return ec;
  }
  s.write_wait = &waiter;
  auto [waited] = co_await waiter.async_wait(asio::posix::descriptor_base::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
  s.write_wait = nullptr;
  co_return waited;
}

// Sends `items` with sendmmsg, waiting for room when the socket buffer is full.
asio::awaitable<void> send_batch(EndpointPool::UdpSocket& s, std::vector<UdpOut>& items,
                                 std::vector<mmsghdr>& msgs, std::vector<iovec>& iov) {
  const std::size_t count = items.size();
  for (std::size_t i = 0; i < count; ++i) {
    platform::fill_send_header(msgs[i], iov[i], items[i].payload.as_slice(), items[i].dest);
  }
  const int fd = s.fd;
  std::size_t off = 0;
  while (off < count) {
    const auto out = platform::send_some(fd, std::span(msgs).subspan(off, count - off));
    off += out.sent;
    if (out.error == 0) continue;
    if (out.error == EAGAIN) {
      auto wait = wait_writable(s);
      const auto ec = co_await std::move(wait);
      if (s.stopped) co_return;
      if (ec) {
        SPDLOG_LOGGER_WARN(pool_log(), "UDP send error: {}", base::Error::from_code(ec));
        co_return;
      }
      continue;
    }
    SPDLOG_LOGGER_WARN(pool_log(), "UDP send error: {}", base::Error::os(out.error));
    ++off;  // that datagram is dropped; the rest go on
  }
}

asio::awaitable<void> udp_write_task(std::shared_ptr<EndpointPool::UdpSocket> s,
                                     Receiver<UdpOut> queue, StopToken pool) {
  std::vector<UdpOut> items;
  items.reserve(kUdpWriteQueueCapacity);
  std::vector<mmsghdr> msgs(kUdpWriteQueueCapacity);
  std::vector<iovec> iov(kUdpWriteQueueCapacity);
  for (;;) {
    auto item = queue.try_receive();
    if (!item) item = co_await queue.receive();
    if (s->stopped) {
      log_shutdown("UDP write task", pool);
      break;
    }
    if (!item) break;  // every sender has gone
    items.push_back(std::move(*item));
    while (items.size() < kUdpWriteQueueCapacity) {
      auto more = queue.try_receive();
      if (!more) break;
      items.push_back(std::move(*more));
    }
    co_await send_batch(*s, items, msgs, iov);
    items.clear();
  }
}

// Room a TCP read asks for at least: a partial frame is moved to the front
// of the receive buffer when less is left behind it. The buffer holds a few
// of the largest frames, so one read takes whatever a busy connection has
// queued.
constexpr std::size_t kTcpReadRoom = std::size_t{64} << 10;
constexpr std::size_t kTcpReadBuffer = std::size_t{256} << 10;

asio::awaitable<void> tcp_read_task(std::shared_ptr<TcpConn> c,
                                    std::unique_ptr<codec::FrameDecoder> decoder,
                                    Sender<Payload> receive_queue, RouteKey key,
                                    std::shared_ptr<const EndpointPool::SinkSlot> sink,
                                    std::shared_ptr<EndpointPool::TcpCounters> counters) {
  // However the task ends, the tunnel's receive half sees the end once drained.
  struct CloseOnExit {
    Sender<Payload>& q;
    ~CloseOnExit() { q.close(); }
  } close_on_exit{receive_queue};
  auto shutting_down = [&] {
    if (c->stopped) {
      SPDLOG_LOGGER_DEBUG(pool_log(), "TCP read task shutting down (global)");
    } else {
      SPDLOG_LOGGER_DEBUG(pool_log(), "TCP read task shutting down (tunnel)");
    }
  };
  const int fd = c->sock.native_handle();
  codec::ByteBuf buf(kTcpReadBuffer);
  // The frames of one read, offered to the owner's sink as the main sockets'
  // receive threads offer a batch: what it takes it handles here, on this
  // thread, without a hand-over to the tunnel's task.
  std::vector<ReceivedDatagram> frames;
  bool readable = false;  // the first read waits for data
  for (;;) {
    // The frames before one that does not decode are still delivered.
    bool broken = false;
    for (;;) {
      auto frame = decoder->decode(buf);
      if (!frame) {
        SPDLOG_LOGGER_WARN(pool_log(), "TCP decode error: {}", frame.error());
        broken = true;
        break;
      }
      if (!*frame) break;
      frames.push_back(ReceivedDatagram{key, std::move(**frame)});
    }
    counters->frames_received.fetch_add(frames.size(), std::memory_order_relaxed);
    if (const auto s = sink->load(); *s && !frames.empty()) (*s)->on_batch(frames);
    // What the sink left goes to the queue in order before the next read; the
    // queue's consumer is woken once, by the first of them.
    for (auto& f : frames) {
      if (f.taken) continue;
      switch (receive_queue.try_send(std::move(f.payload))) {
        case TrySend::Ok:
          continue;
        case TrySend::Closed:
          co_return;
        case TrySend::Full:
          break;
      }
      if (!co_await receive_queue.send(std::move(f.payload))) co_return;
    }
    frames.clear();
    if (broken) co_return;
    if (c->read_stopped) {
      shutting_down();
      co_return;
    }
    if (!readable) {
      auto [ec] = co_await c->sock.async_wait(
          asio::socket_base::wait_read,
          asio::bind_cancellation_slot(c->read_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
      if (c->read_stopped) {
        shutting_down();
        co_return;
      }
      if (ec) {
        SPDLOG_LOGGER_WARN(pool_log(), "TCP read error: {}", base::Error::from_code(ec));
        co_return;
      }
    }
    if (buf.free_space() < kTcpReadRoom) buf.reserve(kTcpReadRoom);
    auto span = buf.free_span();
    const ssize_t n = ::recv(fd, span.data(), span.size(), MSG_DONTWAIT);
    if (n > 0) {
      counters->receive_calls.fetch_add(1, std::memory_order_relaxed);
      counters->bytes_received.fetch_add(std::size_t(n), std::memory_order_relaxed);
      buf.commit(std::size_t(n));
      // A read that filled the room likely left more behind: read again after
      // the frames are queued, letting the connection's write task have its
      // turn on the strand first. A shorter one drained the socket.
      readable = std::size_t(n) == span.size();
      if (readable) co_await asio::post(c->sock.get_executor(), asio::use_awaitable);
      continue;
    }
    if (n == 0) co_return;  // end of stream
    const int e = errno;
    if (e == EINTR) {
      readable = true;
      continue;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) {
      readable = false;
      continue;
    }
    SPDLOG_LOGGER_WARN(pool_log(), "TCP read error: {}", base::Error::os(e));
    co_return;
  }
}

// Writes what the connection has pending, waiting for room in the socket
// whenever it is full. A peer that stops reading would hold the bytes, and
// with them the connection, past the pool's shutdown: the shutdown also
// cancels that wait.
asio::awaitable<base::Result<void>> write_pending(TcpConn& c) {
  for (;;) {
    auto step = c.direct->write_pending();
    if (!step) co_return base::fail(std::move(step.error()));
    if (*step == TcpDirect::Step::Done) co_return base::Result<void>{};
    auto [ec] = co_await c.sock.async_wait(
        asio::socket_base::wait_write,
        asio::bind_cancellation_slot(c.write_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (c.stopped) co_return base::Result<void>{};
    if (ec) co_return base::fail(base::Error::from_code(ec));
  }
}

// The connection's writer: sends what direct writes left pending, and frames
// and sends what the queue holds, gathered into one write.
asio::awaitable<void> tcp_write_task(std::shared_ptr<TcpConn> c, Receiver<TcpOut> queue,
                                     StopToken pool,
                                     std::shared_ptr<EndpointPool::TcpCounters> counters) {
  auto shutting_down = [] {
    SPDLOG_LOGGER_DEBUG(pool_log(), "TCP write task shutting down (global)");
  };
  for (;;) {
    if (c->direct->needs_writer()) {
      auto written = co_await write_pending(*c);
      if (c->stopped) co_return shutting_down();
      if (!written) {
        SPDLOG_LOGGER_WARN(pool_log(), "TCP encode error: {}", written.error());
        co_return;
      }
    }
    auto out = queue.try_receive();
    if (!out && !c->stopped) {
      // The pool's stop closes the queue, so this wait needs no race of its own.
      counters->writer_wakeups.fetch_add(1, std::memory_order_relaxed);
      out = co_await queue.receive();
    }
    if (c->stopped || pool.stop_requested()) co_return shutting_down();
    if (!out) co_return;      // every send half has gone
    if (out->rest) continue;  // a direct write left bytes pending
    // Whatever else is queued by now leaves in the same write; the frames
    // before one the encoder refuses still go out.
    auto framed = c->direct->frame(std::move(out->payload), queue);
    auto written = co_await write_pending(*c);
    if (c->stopped) co_return shutting_down();
    // One text for encoding and writing failures alike.
    if (!framed || !written) {
      SPDLOG_LOGGER_WARN(pool_log(), "TCP encode error: {}",
                         !framed ? framed.error() : written.error());
      co_return;
    }
  }
}

std::size_t read_batch_for(std::size_t buf_size) {
  // Main sockets read up to 32 datagrams per call within about 256 KiB of buffers.
  return std::clamp<std::size_t>(262144 / std::max<std::size_t>(buf_size, 1), 1, 32);
}

// The tunnel's data flows through the main sockets: large kernel buffers
// ride out the receiving thread's scheduling gaps, and the drop count shows
// when they did not.
void tune_main_socket(asio::ip::udp::socket& s, std::size_t buffer_bytes) {
  const int fd = s.native_handle();
  if (buffer_bytes > 0) {
    [[maybe_unused]] const auto sizes = socket::enlarge_buffers(fd, buffer_bytes);
    SPDLOG_LOGGER_DEBUG(pool_log(),
                        "UDP socket buffers: asked {} bytes, granted receive {} send {}",
                        buffer_bytes, sizes.receive, sizes.send);
  }
  if (!socket::enable_drop_count(fd)) {
    SPDLOG_LOGGER_DEBUG(pool_log(), "UDP receive drop count unavailable: {}",
                        base::Error::os(errno));
  }
}

// Stops both tasks of a UDP socket, on its strand.
void stop_udp_socket(const std::weak_ptr<EndpointPool::UdpSocket>& weak) {
  auto s = weak.lock();
  if (!s) return;
  auto ex = s->ex;
  asio::post(ex, [s = std::move(s)] {
    // Several stop signals may reach one socket; a released descriptor must
    // be closed once, or the second close hits whatever reused its number.
    if (s->stopped) return;
    s->stopped = true;
    // The thread reads the descriptor: it ends before the descriptor goes.
    if (s->receiver) s->receiver->stop();
    s->receiver.reset();
    boost::system::error_code ignored;
    s->sock.cancel(ignored);
    if (s->write_wait != nullptr) s->write_wait->cancel(ignored);
    if (s->write_tx) s->write_tx->close();
    s->write_tx.reset();
    // Both tasks check `stopped` after every wait, so the descriptor can go now.
    s->direct->close([&] {
      if (s->released) {
        ::close(s->fd);
      } else {
        s->sock.close(ignored);
      }
    });
    s->lease.reset();
  });
}

}  // namespace

EndpointPool::EndpointPool(const asio::any_io_executor& ex, Parts parts)
    : ex_(ex),
      incoming_(std::move(parts.tunnel_incoming)),
      map_(std::make_shared<ConnectionMap>()),
      codec_(parts.codec_factory ? parts.codec_factory->duplicate() : codec::default_factory()),
      recv_buf_size_(std::max<std::size_t>(parts.udp_recv_buffer_size, 1)),
      drops_(parts.receive_drops ? std::move(parts.receive_drops)
                                 : std::make_shared<std::atomic<uint64_t>>(0)) {
  if (auto s = rehome(std::move(parts.main_v4), ex)) {
    tune_main_socket(*s, parts.socket_buffer_bytes);
    main_v4_ = std::make_shared<UdpSocket>(std::move(*s), descriptor_lease());
  } else {
    main_error_ = std::move(s.error());
  }
  if (parts.main_v6) {
    if (auto s = rehome(std::move(*parts.main_v6), ex)) {
      tune_main_socket(*s, parts.socket_buffer_bytes);
      main_v6_ = std::make_shared<UdpSocket>(std::move(*s), descriptor_lease());
    } else if (!main_error_) {
      main_error_ = std::move(s.error());
    }
  }
}

EndpointPool::~EndpointPool() { close(); }

std::shared_ptr<EndpointPool> EndpointPool::create(const asio::any_io_executor& ex, Parts parts) {
  return std::shared_ptr<EndpointPool>(new EndpointPool(ex, std::move(parts)));
}

base::Result<void> EndpointPool::start_udp_tasks(const std::shared_ptr<UdpSocket>& sock,
                                                 std::size_t batch, bool threaded) {
  auto [wtx, wrx] = base::async::channel<UdpOut>(kUdpWriteQueueCapacity);
  const auto strand = sock->ex;
  // A thread of its own reads at a rate where coalescing pays.
  const bool gro = threaded && socket::enable_gro(sock->fd);
  auto side = std::make_shared<ReceiveSide>(
      ReceiveSide::Deps{sock->fd, local_or_unspecified(sock->sock), wtx, sock->direct, incoming_,
                        map_, drops_, sink_},
      recv_buf_size_, batch, gro);
  if (threaded) {
    boost::system::error_code ec;
    if (auto l = sock->sock.local_endpoint(ec); !ec) sock->local = l;
    sock->sock.release(ec);
    if (ec) return base::fail(base::Error::from_code(ec).context("UDP receive thread"));
    sock->released = true;
    // Level-triggered: a handler that returns with datagrams still queued is
    // called again at once, so one batch per call keeps the thread fair.
    auto worker = platform::FdWorker::start(
        "qel-udp-rx", sock->fd, [side] { return side->read_once() != ReceiveSide::Step::End; });
    if (!worker) return base::fail(std::move(worker.error()).context("UDP receive thread"));
    sock->receiver = std::move(*worker);
  }
  sock->write_tx.emplace(wtx);
  std::weak_ptr<UdpSocket> weak = sock;
  sock->on_pool_stop =
      std::make_unique<StopCallback>(stop_.token(), [weak] { stop_udp_socket(weak); });
  sock->on_own_stop =
      std::make_unique<StopCallback>(sock->own.token(), [weak] { stop_udp_socket(weak); });
  if (!threaded) {
    base::async::spawn_logged(strand, udp_read_task(sock, std::move(side), stop_.token()),
                              pool_log(), "UDP read task");
  }
  base::async::spawn_logged(strand, udp_write_task(sock, std::move(wrx), stop_.token()), pool_log(),
                            "UDP write task");
  return {};
}

base::Result<void> EndpointPool::register_udp_sockets() {
  if (main_error_) return base::fail(*main_error_);
  const std::size_t batch = read_batch_for(recv_buf_size_);
  if (main_v4_) {
    if (auto r = start_udp_tasks(main_v4_, batch, true); !r) return r;
  }
  if (main_v6_) {
    if (auto r = start_udp_tasks(main_v6_, batch, true); !r) return r;
  }
  return {};
}

void EndpointPool::set_datagram_sink(std::shared_ptr<DatagramSink> sink) {
  sink_->store(std::make_shared<const std::shared_ptr<DatagramSink>>(std::move(sink)));
}

base::Result<Tunnel> EndpointPool::register_tcp(asio::ip::tcp::socket stream,
                                                const SocketAddr& peer) {
  const SocketAddr canon = base::canonical(peer);
  auto homed = rehome(std::move(stream), ex_);
  if (!homed) return base::fail(homed.error());
  auto conn = std::make_shared<TcpConn>(std::move(*homed), descriptor_lease());
  boost::system::error_code ec;
  SocketAddr local(asio::ip::address_v4::any(), 0);
  if (auto l = conn->sock.local_endpoint(ec); !ec) local = base::to_socket_addr(l);
  auto codec = codec_->make_codec(canon);
  if (!codec) return base::fail(codec.error());

  auto [wtx, wrx] = base::async::channel<TcpOut>(kTcpQueueCapacity);
  auto [rtx, rrx] = base::async::channel<Payload>(kTcpQueueCapacity);
  conn->direct = std::make_shared<TcpDirect>(conn->sock.native_handle(), std::move(codec->encoder),
                                             wtx, tcp_counters_);
  base::async::StopSource connection_stop;
  const auto strand = conn->sock.get_executor();
  conn->read_tx.emplace(rtx);
  conn->write_tx.emplace(wtx);
  std::weak_ptr<TcpConn> weak = conn;
  conn->on_pool_stop = std::make_unique<StopCallback>(stop_.token(), [weak, strand] {
    asio::post(strand, [weak] {
      auto c = weak.lock();
      if (!c) return;
      c->stopped = c->read_stopped = true;
      c->read_cancel.emit(asio::cancellation_type::terminal);
      c->write_cancel.emit(asio::cancellation_type::terminal);
      if (c->read_tx) c->read_tx->close();
      c->read_tx.reset();
      if (c->write_tx) c->write_tx->close();
      c->write_tx.reset();
      c->close();
      c->lease.reset();
    });
  });
  conn->on_conn_stop = std::make_unique<StopCallback>(connection_stop.token(), [weak, strand] {
    asio::post(strand, [weak] {
      auto c = weak.lock();
      if (!c) return;
      c->read_stopped = true;
      c->read_cancel.emit(asio::cancellation_type::terminal);
    });
  });
  const RouteKey key{ConnectProtocol::TCP, local, canon};
  base::async::spawn_logged(
      strand,
      tcp_read_task(conn, std::move(codec->decoder), std::move(rtx), key, sink_, tcp_counters_),
      pool_log(), "TCP read task");
  base::async::spawn_logged(strand,
                            tcp_write_task(conn, std::move(wrx), stop_.token(), tcp_counters_),
                            pool_log(), "TCP write task");

  return Tunnel(TunnelSender(key, std::move(wtx), conn->direct),
                TunnelReceiver(key, std::move(rrx), std::move(connection_stop)));
}

asio::awaitable<base::Result<void>> EndpointPool::connect_tcp_tunnel(asio::ip::tcp::socket stream,
                                                                     SocketAddr peer,
                                                                     std::optional<Payload> first) {
  auto tunnel = register_tcp(std::move(stream), peer);
  if (!tunnel) co_return base::fail(tunnel.error());
  if (first) {
    auto sent = co_await tunnel->send(std::move(*first));
    if (!sent) co_return base::fail(sent.error());
  }
  auto incoming = incoming_;
  if (!co_await incoming.send(std::move(*tunnel))) {
    co_return base::fail(base::ErrorKind::Other, "tunnel incoming source closed");
  }
  co_return base::Result<void>{};
}

void EndpointPool::close() {
  map_->clear();
  stop_.request_stop();
  // Main sockets whose tasks never started have no stop callback.
  stop_udp_socket(main_v4_);
  stop_udp_socket(main_v6_);
}

namespace {

struct DescriptorLease {
  explicit DescriptorLease(std::shared_ptr<EndpointPool::OpenCount> c) : count(std::move(c)) {
    std::lock_guard lock(count->mu);
    ++count->open;
  }
  ~DescriptorLease() {
    bool last = false;
    {
      std::lock_guard lock(count->mu);
      last = --count->open == 0;
    }
    if (last) count->closed.notify_all();
  }
  std::shared_ptr<EndpointPool::OpenCount> count;
};

}  // namespace

std::shared_ptr<void> EndpointPool::descriptor_lease() {
  return std::make_shared<DescriptorLease>(open_);
}

std::size_t EndpointPool::open_descriptors() const {
  std::lock_guard lock(open_->mu);
  return open_->open;
}

asio::awaitable<void> EndpointPool::wait_closed() {
  const auto count = open_;
  for (;;) {
    const auto ticket = count->closed.ticket();
    {
      std::lock_guard lock(count->mu);
      if (count->open == 0) co_return;
    }
    co_await count->closed.wait(ticket);
  }
}

namespace {

int send_now(EndpointPool::UdpSocket& s, std::span<const uint8_t> d, const SocketAddr& dest) {
  const auto hold = s.direct->hold();
  if (!hold) return EBADF;
  const auto r = ::sendto(hold.fd(), d.data(), d.size(), MSG_DONTWAIT, dest.data(),
                          static_cast<socklen_t>(dest.size()));
  return r < 0 ? errno : 0;
}

}  // namespace

void EndpointPool::send_on_sockets(std::span<const uint8_t> datagram, const SocketAddr& dest) {
  if (dest.address().is_v6()) {
    if (main_v6_) (void)send_now(*main_v6_, datagram, dest);
    return;
  }
  if (main_v4_) (void)send_now(*main_v4_, datagram, dest);
  std::shared_lock lock(assistants_mutex_);
  for (const auto& a : assistants_) (void)send_now(*a, datagram, dest);
}

base::Result<void> EndpointPool::send_on_main_socket(std::span<const uint8_t> datagram,
                                                     const SocketAddr& dest) {
  const auto& s = dest.address().is_v6() ? main_v6_ : main_v4_;
  if (!s) {
    return base::fail(base::ErrorKind::Other, dest.address().is_v6()
                                                  ? "IPv6 main socket not available"
                                                  : "IPv4 main socket not available");
  }
  if (const int e = send_now(*s, datagram, dest); e != 0) {
    return base::fail(base::ErrorKind::Other, fmt::format("send failed: {}", base::Error::os(e)));
  }
  return {};
}

std::size_t EndpointPool::assistant_socket_count() const {
  std::shared_lock lock(assistants_mutex_);
  return assistants_.size();
}

std::vector<uint16_t> EndpointPool::assistant_local_ports() const {
  std::vector<uint16_t> out;
  std::shared_lock lock(assistants_mutex_);
  for (const auto& s : assistants_) {
    const auto hold = s->direct->hold();
    if (!hold) continue;
    boost::system::error_code ec;
    auto l = s->sock.local_endpoint(ec);
    if (!ec) out.push_back(l.port());
  }
  return out;
}

base::Result<void> EndpointPool::add_assistant_socket(asio::ip::udp::socket socket) {
  auto homed = rehome(std::move(socket), ex_);
  if (!homed) return base::fail(homed.error());
  auto sock = std::make_shared<UdpSocket>(std::move(*homed), descriptor_lease());
  // Assistants carry punch replies only: one datagram per read call.
  if (auto r = start_udp_tasks(sock, 1, false); !r) return r;
  std::unique_lock lock(assistants_mutex_);
  assistants_.push_back(std::move(sock));
  return {};
}

void EndpointPool::clear_assistant_sockets() {
  std::vector<std::shared_ptr<UdpSocket>> taken;
  {
    std::unique_lock lock(assistants_mutex_);
    taken.swap(assistants_);
  }
  for (const auto& s : taken) s->own.request_stop();
}

base::Result<void> EndpointPool::apply_nat_model(NatType nat, const socket::Config& config) {
  std::lock_guard model_lock(nat_model_mutex_);
  if (nat == NatType::Symmetric) {
    std::size_t current = assistant_socket_count();
    const std::size_t wanted = config.assistant_sockets;
    if (current >= wanted) return {};
    SPDLOG_LOGGER_DEBUG(punch_log(), "Symmetric NAT model selected, adding {} assistant sockets",
                        wanted - current);
    const SocketAddr bind(config.bind_ipv4.value_or(asio::ip::address_v4::any()), 0);
    while (current < wanted) {
      auto sock = socket::create_main_udp_socket(ex_, bind, config.interface_index);
      if (!sock) return base::fail(sock.error());
      if (auto r = add_assistant_socket(std::move(*sock)); !r) return r;
      ++current;
    }
    return {};
  }
  const std::size_t n = assistant_socket_count();
  if (n > 0) {
    SPDLOG_LOGGER_DEBUG(punch_log(), "Cone NAT model selected, cleaning {} assistant sockets", n);
    clear_assistant_sockets();
  }
  return {};
}

std::optional<SocketAddr> EndpointPool::main_local_addr(bool ipv6) const {
  const auto& s = ipv6 ? main_v6_ : main_v4_;
  if (!s) return std::nullopt;
  const auto hold = s->direct->hold();
  if (!hold) return std::nullopt;
  if (s->released) return s->local;
  boost::system::error_code ec;
  auto l = s->sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  return l;
}

}  // namespace corvane::endpoint
