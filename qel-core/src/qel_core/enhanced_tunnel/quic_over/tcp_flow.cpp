/*
 * Relays the TCP connections the tunnel's stack terminates over QUIC streams. tcp_listen_task
 * accepts them and hands one tcp_stream_handle per connection to the FlowSpawn, which spawn_into
 * builds from a task group. The handler opens a bidirectional stream towards the destination node
 * and writes the Tcp proxy handshake naming both addresses. It then copies bytes both ways in
 * chunks of copy_chunk. A failure before or during the copy aborts the application's connection.
 */
#include "qel_core/enhanced_tunnel/quic_over/tcp_flow.h"

#include "base/async/sleep.h"
#include "netstack/errors.h"
#include "qel_core/core/task_group.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_logs.h"
#include "qel_core/protocol/stream_handshake.h"
#include "qel_core/utils/quic_stream_io.h"
#include "qel_core/utils/stream_copy.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace asio = boost::asio;

namespace {

// Reset code the send side gets when the copy fails.
constexpr uint64_t kStreamFailed = 1;

// The stack's closed state is recognised only by its error text.
bool stack_closed(const base::Error& e) { return e.text() == netstack::errors::kStackClosed; }

base::Result<base::Ipv4> ipv4_of(const base::SocketAddr& a) {
  if (!a.address().is_v4()) return base::fail(base::ErrorKind::InvalidInput, "invalid IP address");
  return base::Ipv4(a.address().to_v4().to_uint());
}

// Opens the stream and writes the handshake; the streams, or the failure.
asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>> open_tcp_stream(
    StreamOpener& opener, const base::SocketAddr& src, const base::SocketAddr& dst) {
  // Both addresses are checked before any stream is opened, so an IPv6 flow never costs a stream.
  auto src_ip = ipv4_of(src);
  if (!src_ip) co_return base::fail(std::move(src_ip.error()));
  auto dst_ip = ipv4_of(dst);
  if (!dst_ip) co_return base::fail(std::move(dst_ip.error()));
  SPDLOG_LOGGER_DEBUG(client_log(), "connect TCP stream {}->{}", src, dst);
  auto streams = co_await opener.open_bi(*dst_ip);
  if (!streams) co_return base::fail(std::move(streams.error()));
  qel::client::QuicProxyHandshake hs;
  auto* tcp = hs.mutable_tcp();
  tcp->set_src_ip(src_ip->value());
  tcp->set_src_port(src.port());
  tcp->set_dst_ip(dst_ip->value());
  tcp->set_dst_port(dst.port());
  auto sent = co_await protocol::send_proxy_handshake(streams->first, hs);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return std::move(*streams);
}

}  // namespace

FlowSpawn spawn_into(std::weak_ptr<core::TaskGroup> group) {
  return [group = std::move(group)](asio::awaitable<void> task) {
    auto g = group.lock();
    // Returns false when the group is gone or refused the task (no id returned).
    return g && g->spawn(std::move(task)).id.has_value();
  };
}

asio::awaitable<void> tcp_listen_task(netstack::TcpListener listener,
                                      std::shared_ptr<StreamOpener> opener, FlowSpawn spawn,
                                      FlowTimings timings, size_t copy_chunk) {
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      if (stack_closed(accepted.error())) co_return;
      SPDLOG_LOGGER_WARN(client_log(), "tcp_listen {}", accepted.error());
      // The pause keeps a repeating accept error from spinning the loop.
      co_await base::async::sleep(timings.error_pause);
      continue;
    }
    // A closed group drops the handler, and with it the connection.
    spawn(tcp_stream_handle(std::move(*accepted), opener, copy_chunk));
  }
}

asio::awaitable<void> tcp_stream_handle(netstack::TcpAccepted accepted,
                                        std::shared_ptr<StreamOpener> opener, size_t copy_chunk) {
  const auto& conn = accepted.stream;
  // The stack answers as the destination, so its local end is the address the application dialled
  // and its peer end is the application itself.
  const auto dst = conn.local_addr();
  const auto src = conn.peer_addr();
  auto streams = co_await open_tcp_stream(*opener, src, dst);
  if (!streams) {
    SPDLOG_LOGGER_ERROR(client_log(), "TCP stream handle failed with error: {},addr={}",
                        streams.error(), accepted.addr);
    // The application's connection is aborted whichever step failed.
    conn.abort();
    co_return;
  }
  auto& [send, recv] = *streams;
  utils::StackTcpStream inner(conn);
  utils::QuicStreamIo outer(recv, send);
  auto copied = co_await utils::copy_bidirectional(inner, outer, copy_chunk);
  SPDLOG_LOGGER_DEBUG(client_log(), "disconnect TCP stream {}->{}", src, dst);
  if (!copied) {
    // The far side learns of the failure, the application gets a reset.
    send.reset(kStreamFailed);
    conn.abort();
  }
}

}  // namespace qel_core::enhanced_tunnel::quic_over
