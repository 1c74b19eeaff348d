#include "corvane/endpoint/pool.h"

// g++ 12 at -O1 (sanitizer builds) takes the optional payloads that travel
// through Asio's channels for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "corvane/socket/socket.h"

namespace corvane::endpoint {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::IoError;
using util::IoErrorKind;
using util::IoResult;
using base::SocketAddr;

struct EndpointPool::UdpSocket {
  explicit UdpSocket(asio::ip::udp::socket s) : sock(std::move(s)) {}
  asio::ip::udp::socket sock;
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

// A main socket watches the global signal twice; which line it logs is
// whichever signal is looked at first, and here that is the global one.
void log_shutdown([[maybe_unused]] const char* task, const Latch& global) {
  if (global.fired()) {
    SPDLOG_LOGGER_DEBUG(pool_log(), "{} shutting down (global)", task);
  } else {
    SPDLOG_LOGGER_DEBUG(pool_log(), "{} shutting down (socket)", task);
  }
}

// Runs a task detached on `ex`; nothing it throws escapes.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      SPDLOG_LOGGER_ERROR(pool_log(), "endpoint task failed: {}", ex.what());
    } catch (...) {
      SPDLOG_LOGGER_ERROR(pool_log(), "endpoint task failed");
    }
  });
}

// Receive errors that leave the socket usable: ICMP reports of earlier sends,
// an oversized datagram, a transient shortage, an interrupted call.
bool recoverable_recv_error(int e) {
  return e == EINTR || e == ECONNREFUSED || e == ECONNRESET || e == EMSGSIZE || e == ENOBUFS ||
         e == EHOSTUNREACH || e == ENETUNREACH;
}

SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  SocketAddr out;
  if (ss.ss_family == AF_INET) {
    std::memcpy(out.data(), &ss, sizeof(sockaddr_in));
  } else if (ss.ss_family == AF_INET6) {
    out.resize(sizeof(sockaddr_in6));
    std::memcpy(out.data(), &ss, sizeof(sockaddr_in6));
  }
  return out;
}

SocketAddr local_or_unspecified(const asio::ip::udp::socket& s) {
  boost::system::error_code ec;
  auto l = s.local_endpoint(ec);
  if (ec) return SocketAddr(asio::ip::address_v4::any(), 0);
  return l;
}

// Moves an open socket onto a strand of its own, so that its read and write
// tasks never run at the same time on it.
IoResult<asio::ip::udp::socket> rehome(asio::ip::udp::socket s, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return util::io_fail(IoError::from_code(ec));
  const int fd = s.release(ec);
  if (ec) return util::io_fail(IoError::from_code(ec));
  asio::ip::udp::socket out(asio::make_strand(ex));
  out.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::io_fail(IoError::from_code(ec));
  }
  return out;
}

IoResult<asio::ip::tcp::socket> rehome(asio::ip::tcp::socket s, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  const auto protocol = ec ? asio::ip::tcp::v4() : local.protocol();
  const int fd = s.release(ec);
  if (ec) return util::io_fail(IoError::from_code(ec));
  asio::ip::tcp::socket out(asio::make_strand(ex));
  out.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return util::io_fail(IoError::from_code(ec));
  }
  return out;
}

// Receive buffers of one UDP read task: `batch` buffers of `size` bytes,
// zero-filled once and reused, read with one recvmmsg call.
struct RecvBatch {
  RecvBatch(std::size_t batch, std::size_t size)
      : size(size), data(batch * size), iov(batch), addrs(batch), msgs(batch) {
    for (std::size_t i = 0; i < batch; ++i) {
      iov[i].iov_base = data.data() + i * size;
      iov[i].iov_len = size;
      reset(i);
    }
  }
  void reset(std::size_t i) {
    std::memset(&msgs[i], 0, sizeof(mmsghdr));
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  const uint8_t* buf(std::size_t i) const { return data.data() + i * size; }

  std::size_t size;
  std::vector<uint8_t> data;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> addrs;
  std::vector<mmsghdr> msgs;
};

enum class Dispatch { Done, IncomingClosed };

// A datagram of `n` bytes from `src` goes to its tunnel, or becomes a new one.
Dispatch dispatch_datagram(const uint8_t* data, std::size_t n, const SocketAddr& src,
                           const SocketAddr& local, ConnectionMap& map,
                           const std::shared_ptr<ConnectionMap>& map_ref,
                           const QueueSender<UdpOut>& write_queue, QueueSender<Tunnel>& incoming,
                           const asio::any_io_executor& ex) {
  Payload payload(data, data + n);
  const RouteKey key{ConnectProtocol::UDP, local, src};
  auto& sh = map.shard_for(key);
  std::optional<QueueSender<Payload>> stale;  // released after the lock
  std::unique_lock lock(sh.mutex);
  if (auto it = sh.map.find(key); it != sh.map.end()) {
    switch (it->second.sender.try_send(payload)) {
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
  const uint64_t id = map.take_id();
  auto [tx, rx] = make_queue<Payload>(ex, kUdpTunnelQueueCapacity);
  tx.try_send(payload);  // a fresh queue always takes its first datagram
  sh.map.emplace(key, ConnectionMap::Entry{std::move(tx), id});
  lock.unlock();

  Tunnel tunnel(TunnelSender(key, write_queue),
                TunnelReceiver(key, std::move(rx), std::weak_ptr<ConnectionMap>(map_ref), id));
  switch (incoming.try_send(tunnel)) {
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

asio::awaitable<void> udp_read_task(std::shared_ptr<EndpointPool::UdpSocket> s,
                                    QueueSender<UdpOut> write_queue, QueueSender<Tunnel> incoming,
                                    std::shared_ptr<ConnectionMap> map, Latch global,
                                    Latch socket_shutdown, std::size_t buf_size, std::size_t batch,
                                    asio::any_io_executor queue_ex) {
  const SocketAddr local = local_or_unspecified(s->sock);
  RecvBatch rb(batch, buf_size);
  const int fd = s->sock.native_handle();
  auto stop = std::make_shared<StopSignal>(s->sock.get_executor());
  global.watch(stop);
  socket_shutdown.watch(stop);
  for (;;) {
    if (stop->stopped() || global.fired() || socket_shutdown.fired()) {
      log_shutdown("UDP read task", global);
      break;
    }
    const int n =
        ::recvmmsg(fd, rb.msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto [ec] = co_await s->sock.async_wait(
            asio::socket_base::wait_read,
            asio::bind_cancellation_slot(stop->slot(), asio::as_tuple(asio::use_awaitable)));
        if (stop->stopped()) {
          log_shutdown("UDP read task", global);
          break;
        }
        if (ec) {
          SPDLOG_LOGGER_WARN(pool_log(), "UDP recv error: {}", IoError::from_code(ec));
          break;
        }
        continue;
      }
      if (recoverable_recv_error(e)) {
        SPDLOG_LOGGER_DEBUG(pool_log(), "Ignoring recoverable UDP recv error: {}",
                            IoError::from_os(e));
        continue;
      }
      SPDLOG_LOGGER_WARN(pool_log(), "UDP recv error: {}", IoError::from_os(e));
      break;
    }
    bool incoming_closed = false;
    for (int i = 0; i < n; ++i) {
      const auto& hdr = rb.msgs[i];
      if (hdr.msg_hdr.msg_flags & MSG_TRUNC) {
        // Longer than the receive buffer: dropped like the platform's EMSGSIZE.
        SPDLOG_LOGGER_DEBUG(pool_log(), "Ignoring recoverable UDP recv error: {}",
                            IoError::from_os(EMSGSIZE));
      } else if (dispatch_datagram(rb.buf(i), hdr.msg_len, from_sockaddr(rb.addrs[i]), local, *map,
                                   map, write_queue, incoming,
                                   queue_ex) == Dispatch::IncomingClosed) {
        incoming_closed = true;
      }
      rb.reset(i);
      if (incoming_closed) break;
    }
    for (int i = 0; i < n; ++i) rb.reset(i);
    if (incoming_closed) break;
    if (static_cast<std::size_t>(n) == batch) {
      // More is likely waiting: let the socket's write task have its turn.
      co_await asio::post(s->sock.get_executor(), asio::use_awaitable);
    }
  }
  map->remove_local(local);
}

// Sends `items` with sendmmsg, waiting for room when the socket buffer is full.
asio::awaitable<void> send_batch(EndpointPool::UdpSocket& s, std::vector<UdpOut>& items,
                                 std::vector<mmsghdr>& msgs, std::vector<iovec>& iov) {
  const std::size_t count = items.size();
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = items[i].payload.data();
    iov[i].iov_len = items[i].payload.size();
    std::memset(&msgs[i], 0, sizeof(mmsghdr));
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(items[i].dest.data());
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(items[i].dest.size());
  }
  const int fd = s.sock.native_handle();
  std::size_t off = 0;
  while (off < count) {
    const int r =
        ::sendmmsg(fd, msgs.data() + off, static_cast<unsigned>(count - off), MSG_DONTWAIT);
    if (r > 0) {
      off += static_cast<std::size_t>(r);
      continue;
    }
    const int e = r == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [ec] = co_await s.sock.async_wait(asio::socket_base::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) {
        SPDLOG_LOGGER_WARN(pool_log(), "UDP send error: {}", IoError::from_code(ec));
        co_return;
      }
      continue;
    }
    SPDLOG_LOGGER_WARN(pool_log(), "UDP send error: {}", IoError::from_os(e));
    ++off;  // that datagram is dropped; the rest go on
  }
}

asio::awaitable<void> udp_write_task(std::shared_ptr<EndpointPool::UdpSocket> s,
                                     QueueReceiver<UdpOut> queue, Latch global,
                                     Latch socket_shutdown) {
  std::vector<UdpOut> items;
  items.reserve(kUdpWriteQueueCapacity);
  std::vector<mmsghdr> msgs(kUdpWriteQueueCapacity);
  std::vector<iovec> iov(kUdpWriteQueueCapacity);
  auto stop = std::make_shared<StopSignal>(s->sock.get_executor());
  global.watch(stop);
  socket_shutdown.watch(stop);
  for (;;) {
    if (stop->stopped() || global.fired() || socket_shutdown.fired()) {
      log_shutdown("UDP write task", global);
      break;
    }
    bool ended = false;
    auto item = queue.try_recv(ended);
    if (!item && !ended) {
      item = co_await queue.recv(stop->slot());
      if (stop->stopped()) {
        log_shutdown("UDP write task", global);
        break;
      }
      ended = queue.ended();
    }
    if (!item) {
      if (ended) break;  // every sender has gone
      continue;
    }
    items.push_back(std::move(*item));
    while (items.size() < kUdpWriteQueueCapacity) {
      auto more = queue.try_recv(ended);
      if (!more) break;
      items.push_back(std::move(*more));
    }
    co_await send_batch(*s, items, msgs, iov);
    items.clear();
    if (ended) break;
  }
}

asio::awaitable<void> tcp_read_task(std::shared_ptr<asio::ip::tcp::socket> stream,
                                    std::unique_ptr<codec::FrameDecoder> decoder,
                                    QueueSender<Payload> receive_queue, Latch global,
                                    Latch connection_shutdown) {
  codec::ByteBuf buf(65536);
  for (;;) {
    for (;;) {
      auto frame = decoder->decode(buf);
      if (!frame) {
        SPDLOG_LOGGER_WARN(pool_log(), "TCP decode error: {}", frame.error());
        co_return;
      }
      if (!*frame) break;
      if (!co_await receive_queue.send(std::move(**frame))) co_return;
    }
    if (buf.free_space() == 0) buf.reserve(64);
    auto span = buf.free_span();
    auto r = co_await (stream->async_read_some(asio::buffer(span.data(), span.size()),
                                               asio::as_tuple(asio::use_awaitable)) ||
                       global.wait() || connection_shutdown.wait());
    if (r.index() == 1) {
      SPDLOG_LOGGER_DEBUG(pool_log(), "TCP read task shutting down (global)");
      co_return;
    }
    if (r.index() == 2) {
      SPDLOG_LOGGER_DEBUG(pool_log(), "TCP read task shutting down (tunnel)");
      co_return;
    }
    auto [ec, n] = std::get<0>(r);
    if (ec == asio::error::eof) co_return;
    if (ec) {
      SPDLOG_LOGGER_WARN(pool_log(), "TCP read error: {}", IoError::from_code(ec));
      co_return;
    }
    buf.commit(n);
  }
}

asio::awaitable<void> tcp_write_task(std::shared_ptr<asio::ip::tcp::socket> stream,
                                     QueueReceiver<Payload> queue,
                                     std::unique_ptr<codec::FrameEncoder> encoder, Latch global) {
  std::vector<asio::const_buffer> slices;
  for (;;) {
    auto r = co_await (queue.recv() || global.wait());
    if (r.index() == 1) {
      SPDLOG_LOGGER_DEBUG(pool_log(), "TCP write task shutting down (global)");
      co_return;
    }
    auto payload = std::move(std::get<0>(r));
    if (!payload) {
      if (queue.ended()) co_return;  // every send half has gone
      continue;
    }
    slices.clear();
    if (auto e = encoder->encode(*payload, slices); !e) {
      SPDLOG_LOGGER_WARN(pool_log(), "TCP encode error: {}", e.error());
      co_return;
    }
    // async_write continues partial writes from the first unwritten byte and
    // reports a zero-byte write as an error. A peer that stops reading would
    // hold the frame, and with it the connection, past the pool's shutdown:
    // the shutdown also ends a write in progress.
    auto w = co_await (asio::async_write(*stream, slices, asio::as_tuple(asio::use_awaitable)) ||
                       global.wait());
    if (w.index() == 1) {
      SPDLOG_LOGGER_DEBUG(pool_log(), "TCP write task shutting down (global)");
      co_return;
    }
    auto [ec, n] = std::get<0>(w);
    (void)n;
    if (ec) {
      const IoError err = ec == asio::error::eof
                              ? IoError(IoErrorKind::WriteZero, "failed to write whole frame")
                              : IoError::from_code(ec);
      SPDLOG_LOGGER_WARN(pool_log(), "TCP encode error: {}", err);
      co_return;
    }
  }
}

std::size_t read_batch_for(std::size_t buf_size) {
  // Main sockets read up to 32 datagrams per call within about 256 KiB of buffers.
  return std::clamp<std::size_t>(262144 / std::max<std::size_t>(buf_size, 1), 1, 32);
}

}  // namespace

EndpointPool::EndpointPool(const asio::any_io_executor& ex, Parts parts)
    : ex_(ex),
      incoming_(std::move(parts.tunnel_incoming)),
      map_(std::make_shared<ConnectionMap>()),
      global_(ex),
      codec_(parts.codec_factory ? parts.codec_factory->duplicate() : codec::default_factory()),
      recv_buf_size_(std::max<std::size_t>(parts.udp_recv_buffer_size, 1)) {
  if (auto s = rehome(std::move(parts.main_v4), ex)) {
    main_v4_ = std::make_shared<UdpSocket>(std::move(*s));
  }
  if (parts.main_v6) {
    if (auto s = rehome(std::move(*parts.main_v6), ex)) {
      main_v6_ = std::make_shared<UdpSocket>(std::move(*s));
    }
  }
}

std::shared_ptr<EndpointPool> EndpointPool::create(const asio::any_io_executor& ex, Parts parts) {
  return std::shared_ptr<EndpointPool>(new EndpointPool(ex, std::move(parts)));
}

void EndpointPool::start_udp_tasks(const std::shared_ptr<UdpSocket>& sock, Latch socket_shutdown,
                                   std::size_t batch) {
  auto [wtx, wrx] = make_queue<UdpOut>(ex_, kUdpWriteQueueCapacity);
  const auto strand = sock->sock.get_executor();
  spawn(strand, udp_read_task(sock, std::move(wtx), incoming_, map_, global_, socket_shutdown,
                              recv_buf_size_, batch, ex_));
  spawn(strand, udp_write_task(sock, std::move(wrx), global_, socket_shutdown));
}

void EndpointPool::register_udp_sockets() {
  // A main socket has no shutdown of its own: both signals are the global one.
  const std::size_t batch = read_batch_for(recv_buf_size_);
  if (main_v4_) start_udp_tasks(main_v4_, global_, batch);
  if (main_v6_) start_udp_tasks(main_v6_, global_, batch);
}

IoResult<Tunnel> EndpointPool::register_tcp(asio::ip::tcp::socket stream, const SocketAddr& peer) {
  const SocketAddr canon = base::canonical(peer);
  auto homed = rehome(std::move(stream), ex_);
  if (!homed) return util::io_fail(homed.error());
  auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(*homed));
  boost::system::error_code ec;
  SocketAddr local(asio::ip::address_v4::any(), 0);
  if (auto l = shared->local_endpoint(ec); !ec) local = base::to_socket_addr(l);
  auto codec = codec_->make_codec(canon);
  if (!codec) return util::io_fail(codec.error());

  auto [wtx, wrx] = make_queue<Payload>(ex_, kTcpQueueCapacity);
  auto [rtx, rrx] = make_queue<Payload>(ex_, kTcpQueueCapacity);
  Latch connection_shutdown(ex_);
  const auto strand = shared->get_executor();
  spawn(strand, tcp_read_task(shared, std::move(codec->decoder), std::move(rtx), global_,
                              connection_shutdown));
  spawn(strand, tcp_write_task(shared, std::move(wrx), std::move(codec->encoder), global_));

  const RouteKey key{ConnectProtocol::TCP, local, canon};
  return Tunnel(TunnelSender(key, std::move(wtx)),
                TunnelReceiver(key, std::move(rrx), LatchOnDrop(connection_shutdown)));
}

asio::awaitable<IoResult<void>> EndpointPool::connect_tcp_tunnel(asio::ip::tcp::socket stream,
                                                                 SocketAddr peer,
                                                                 std::optional<Payload> first) {
  auto tunnel = register_tcp(std::move(stream), peer);
  if (!tunnel) co_return util::io_fail(tunnel.error());
  if (first) {
    auto sent = co_await tunnel->send(std::move(*first));
    if (!sent) co_return util::io_fail(sent.error());
  }
  auto incoming = incoming_;
  if (!co_await incoming.send(std::move(*tunnel))) {
    co_return util::io_fail(IoErrorKind::Other, "tunnel incoming source closed");
  }
  co_return IoResult<void>{};
}

void EndpointPool::close() {
  map_->clear();
  global_.fire();
}

namespace {

int send_now(const asio::ip::udp::socket& s, std::span<const uint8_t> d, const SocketAddr& dest) {
  const auto r = ::sendto(const_cast<asio::ip::udp::socket&>(s).native_handle(), d.data(), d.size(),
                          MSG_DONTWAIT, dest.data(), static_cast<socklen_t>(dest.size()));
  return r < 0 ? errno : 0;
}

}  // namespace

void EndpointPool::send_on_sockets(std::span<const uint8_t> datagram, const SocketAddr& dest) {
  if (dest.address().is_v6()) {
    if (main_v6_) (void)send_now(main_v6_->sock, datagram, dest);
    return;
  }
  if (main_v4_) (void)send_now(main_v4_->sock, datagram, dest);
  std::shared_lock lock(assistants_mutex_);
  for (const auto& a : assistants_) (void)send_now(a.socket->sock, datagram, dest);
}

IoResult<void> EndpointPool::send_on_main_socket(std::span<const uint8_t> datagram,
                                                 const SocketAddr& dest) {
  const auto& s = dest.address().is_v6() ? main_v6_ : main_v4_;
  if (!s) {
    return util::io_fail(IoErrorKind::Other, dest.address().is_v6()
                                                 ? "IPv6 main socket not available"
                                                 : "IPv4 main socket not available");
  }
  if (const int e = send_now(s->sock, datagram, dest); e != 0) {
    return util::io_fail(IoErrorKind::Other, fmt::format("send failed: {}", IoError::from_os(e)));
  }
  return {};
}

std::size_t EndpointPool::assistant_socket_count() const {
  std::shared_lock lock(assistants_mutex_);
  return assistants_.size();
}

IoResult<void> EndpointPool::add_assistant_socket(asio::ip::udp::socket socket) {
  auto homed = rehome(std::move(socket), ex_);
  if (!homed) return util::io_fail(homed.error());
  auto sock = std::make_shared<UdpSocket>(std::move(*homed));
  Latch own(ex_);
  // Assistants carry punch replies only: one datagram per read call.
  start_udp_tasks(sock, own, 1);
  std::unique_lock lock(assistants_mutex_);
  assistants_.push_back(Assistant{std::move(sock), LatchOnDrop(own)});
  return {};
}

void EndpointPool::clear_assistant_sockets() {
  std::vector<Assistant> taken;
  {
    std::unique_lock lock(assistants_mutex_);
    taken.swap(assistants_);
  }
  // Dropping the entries fires each socket's shutdown.
}

IoResult<void> EndpointPool::apply_nat_model(NatType nat, const socket::Config& config) {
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
      if (!sock) return util::io_fail(sock.error());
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
  boost::system::error_code ec;
  auto l = s->sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  return l;
}

}  // namespace corvane::endpoint
