#include "qel_core/enhanced_tunnel/quic_over/quic_server.h"

#include <string_view>

#include "base/log.h"
#include "base/log_episodes.h"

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

// Incoming handshakes of one endpoint fail in bursts (a node of another
// network that keeps trying, peers that gave up): one episode for the
// endpoint, its first failure logged, until a handshake succeeds. Keyed by
// endpoint, not by remote: a remote key would let spoofed sources grow the set.
constexpr std::string_view kHandshakes = "incoming handshakes";

void handshake_succeeded(base::log::FailureEpisodes& episodes) {
  if (episodes.recovered(kHandshakes)) {
    SPDLOG_LOGGER_INFO(log(), "incoming QUIC handshakes succeed again");
  }
}

// Until the endpoint closes.
boost::asio::awaitable<void> failed_handshake_log(
    std::shared_ptr<quic::Driver> endpoint, std::shared_ptr<base::log::FailureEpisodes> episodes) {
  for (;;) {
    auto failed = co_await endpoint->failed_handshake();
    if (!failed) co_return;
    if (episodes->failed(kHandshakes)) {
      SPDLOG_LOGGER_WARN(log(), "connect: {},remote_addr={}", failed->error, failed->remote);
    }
  }
}

}  // namespace

boost::asio::awaitable<void> quic_server_accept_loop(ServerContext ctx) {
  const auto endpoint = ctx.endpoint;
  auto episodes = std::make_shared<base::log::FailureEpisodes>();
  spawn(ctx.group, failed_handshake_log(endpoint, episodes));
  for (;;) {
    auto session = co_await endpoint->accept();
    if (!session) {
      SPDLOG_LOGGER_WARN(log(), "quic server closed");
      co_return;
    }
    handshake_succeeded(*episodes);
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
