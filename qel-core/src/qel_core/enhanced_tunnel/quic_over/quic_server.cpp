#include "qel_core/enhanced_tunnel/quic_over/quic_server.h"

#include "base/log.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("qel_core::enhanced_tunnel::quic_over::quic_server");
  return logger;
}

// The code a stream is reset with when nothing serves it.
constexpr uint64_t kNotServed = 0;

boost::asio::awaitable<void> serve_bi(std::shared_ptr<StreamService> service, quic::SendStream send,
                                      quic::RecvStream recv, base::SocketAddr remote) {
  auto op = service->serve_bi(std::move(send), std::move(recv), remote);
  co_await std::move(op);
}

boost::asio::awaitable<void> serve_uni(std::shared_ptr<StreamService> service,
                                       quic::RecvStream recv, base::SocketAddr remote) {
  auto op = service->serve_uni(std::move(recv), remote);
  co_await std::move(op);
}

void spawn(const std::weak_ptr<core::TaskGroup>& group, boost::asio::awaitable<void> task) {
  // A closed (or gone) group drops the task unstarted, and the stream with it.
  if (auto g = group.lock()) g->spawn(std::move(task));
}

// One line per incoming connection whose handshake failed (a node of
// another network, a peer that gave up), until the endpoint closes.
boost::asio::awaitable<void> failed_handshake_log(std::shared_ptr<quic::Driver> endpoint) {
  for (;;) {
    auto failed = co_await endpoint->failed_handshake();
    if (!failed) co_return;
    SPDLOG_LOGGER_ERROR(log(), "connect: {},remote_addr={}", failed->error, failed->remote);
  }
}

}  // namespace

boost::asio::awaitable<void> quic_server_accept_loop(ServerContext ctx) {
  const auto endpoint = ctx.endpoint;
  spawn(ctx.group, failed_handshake_log(endpoint));
  for (;;) {
    auto session = co_await endpoint->accept();
    if (!session) {
      SPDLOG_LOGGER_WARN(log(), "quic server closed");
      co_return;
    }
    ServerContext copy{nullptr, ctx.group, ctx.service};
    spawn(ctx.group, quic_connection_handle(std::move(*session), std::move(copy)));
  }
}

boost::asio::awaitable<void> quic_connection_handle(std::shared_ptr<quic::Session> session,
                                                    ServerContext ctx) {
  const auto remote = session->remote();
  SPDLOG_LOGGER_INFO(log(), "QUIC connection: {}", remote);
  for (;;) {
    auto in = co_await session->accept_stream();
    if (!in) {
      SPDLOG_LOGGER_INFO(log(), "quic close: {},{}", remote, in.error());
      co_return;
    }
    const bool bidi = in->send.valid();
    if (!ctx.service) {
      if (bidi) in->send.reset(kNotServed);
      in->recv.stop(kNotServed);
      continue;
    }
    if (bidi) {
      spawn(ctx.group, serve_bi(ctx.service, std::move(in->send), std::move(in->recv), remote));
    } else {
      spawn(ctx.group, serve_uni(ctx.service, std::move(in->recv), remote));
    }
  }
}

}  // namespace qel_core::enhanced_tunnel::quic_over
