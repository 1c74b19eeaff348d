#include "qel_core/port_mapping/tcp_port_mapping.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/sleep.h"
#include "base/log.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "qel_core/port_mapping/port_handshake.h"
#include "qel_core/utils/quic_stream_io.h"
#include "qel_core/utils/stream_copy.h"

namespace qel_core::port_mapping {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::port_mapping::tcp_port_mapping");
  return log;
}

// Per direction. Larger than the stream copy's default: every chunk costs a
// system call on the host side and a pass through the QUIC engine's lock on
// the other, and 64 KiB chunks carry a single connection much faster.
constexpr size_t kCopyBuffer = 65536;

// A refused client sees a reset, not an accepted connection that closes.
void reset(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

asio::awaitable<base::Result<void>> carry(tcp::socket& socket, const std::string& destination,
                                          const base::SocketAddr& client, const MappingContext& ctx,
                                          base::Ipv4 target, uint16_t dst_port) {
  auto halves = co_await ctx.opener->open_bi(target);
  if (!halves) co_return base::fail(std::move(halves.error()));
  auto& [send, recv] = *halves;
  auto sent = co_await protocol::send_proxy_handshake(
      send, port_handshake(MappingKind::Tcp, client, destination, dst_port));
  if (!sent) co_return base::fail(std::move(sent.error()));
  utils::TcpSocketStream host(socket);
  utils::QuicStreamIo stream(recv, send);
  auto copied = co_await utils::copy_bidirectional(host, stream, kCopyBuffer);
  if (!copied) co_return base::fail(std::move(copied.error()));
  co_return base::Result<void>{};
}

}  // namespace

bool MappingListener::attach(asio::any_io_executor home) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  home_ = std::move(home);
  return true;
}

bool MappingListener::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

asio::awaitable<void> MappingListener::close() {
  std::optional<asio::any_io_executor> home;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    closed_ = true;
    home = home_;
    if (!home) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      co_return;
    }
  }
  // Where the accept task accepts: the close never races its next accept.
  co_await asio::co_spawn(
      *home,
      [this]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<void> tcp_port_mapping_task(std::shared_ptr<MappingListener> listener,
                                            context::PortMapping mapping,
                                            std::shared_ptr<const MappingContext> ctx) {
  const auto home = co_await asio::this_coro::executor;
  if (!listener->attach(home)) co_return;
  for (;;) {
    auto [ec, socket] =
        co_await listener->acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (listener->closed() || ec == asio::error::operation_aborted) co_return;
      SPDLOG_LOGGER_WARN(logger(), "tcp port mapping accept error: {}",
                         base::Error::from_code(ec).debug());
      co_await base::async::sleep(ctx->timings.error_pause);
      continue;
    }
    auto admitted = MappingClients::admit(ctx->clients);
    if (!admitted.slot) {
      if (admitted.warn) {
        SPDLOG_LOGGER_WARN(logger(), "tcp port mapping: {} clients open, new ones are reset",
                           ctx->clients->limit());
      }
      reset(socket);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already
    // A closed group drops the task, and with it the connection.
    ctx->spawn(tcp_port_mapping_conn(std::move(socket), mapping.destination,
                                     base::to_socket_addr(peer), ctx, mapping.virtual_target_ip,
                                     mapping.dst_port, std::move(*admitted.slot)));
  }
}

asio::awaitable<void> tcp_port_mapping_conn(tcp::socket stream, std::string destination,
                                            base::SocketAddr client,
                                            std::shared_ptr<const MappingContext> ctx,
                                            base::Ipv4 virtual_target_ip, uint16_t dst_port,
                                            [[maybe_unused]] MappingClients::Slot slot) {
  auto socket = std::make_shared<tcp::socket>(std::move(stream));
  // Closed with the instance, on this task's executor.
  std::weak_ptr<tcp::socket> weak = socket;
  const auto home = co_await asio::this_coro::executor;
  auto id = ctx->sockets->add(home, [weak] {
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
  if (!id) co_return;
  nat::HostSockets::Entry entry(ctx->sockets.get(), *id);
  auto carried = co_await carry(*socket, destination, client, *ctx, virtual_target_ip, dst_port);
  // Aborted with the instance: nothing went wrong with this client.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (!carried) SPDLOG_LOGGER_ERROR(logger(), "TCP TCP Stream Error: {}", carried.error().debug());
}

}  // namespace qel_core::port_mapping
