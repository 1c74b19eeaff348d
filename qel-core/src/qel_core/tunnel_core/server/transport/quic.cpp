/*
 * Connects to a server over QUIC and adapts one bidirectional stream to `QueuedConnection`.
 * `connect` builds the TLS client configuration and binds a UDP socket of the server's address
 * family, optionally to an interface. It then creates a client endpoint whose certificate check
 * uses that configuration, starts a driver and completes the handshake. After opening one stream,
 * it stores a started `QuicConnection` in `conn_`. That connection writes length-prefixed frames
 * to the send half and splits the receive half into messages for the inbound queue. Closing it
 * closes the whole session.
 */
#include "qel_core/tunnel_core/server/transport/quic.h"

#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "qel_core/tls/certificate_check.h"
#include "qel_core/tunnel_core/server/transport/frame_codec.h"
#include "qel_core/tunnel_core/server/transport/queued_connection.h"
#include "qel_core/utils/socket_helpers.h"
#include "quic/driver.h"
#include "quic/udp_port.h"

// g++ 12 reports Asio's own coroutine-frame operator delete as mismatched
// once the frames are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

namespace {

// A function-local static, so the logger is looked up once on first use.
const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::transport::quic");
  return l;
}

// How many whole frames can wait for a receiver before the reader's push has to wait.
constexpr size_t kInboundFrames = 512;

base::Error recv_failed(base::Error cause) {
  return std::move(cause).context("receive from server failed");
}

// The QUIC layer's defaults, each set here: 30 s idle time-out, no
// keep-alive; liveness comes from the connection task's heartbeat.
quic::TransportConfig server_link_transport() {
  quic::TransportConfig t;
  t.idle_timeout = std::chrono::seconds(30);
  t.handshake_timeout = std::chrono::seconds(30);
  t.keep_alive = std::chrono::milliseconds(0);
  return t;
}

// Keeps the session alongside the two stream halves so that `close_socket` and `connection_error`
// can reach it.
class QuicConnection final : public QueuedConnection {
 public:
  QuicConnection(const asio::any_io_executor& ex, std::shared_ptr<quic::Session> session,
                 quic::SendStream send, quic::RecvStream recv)
      : QueuedConnection(ex, kInboundFrames, log(), "quic"),
        session_(std::move(session)),
        send_(std::move(send)),
        recv_(std::move(recv)) {}

  // Must be called after `make_shared`, since `start_reader` uses `shared_from_this`.
  void start() { start_reader(); }

 private:
  base::Result<void> check(const OutgoingMessage& message) const override {
    // Refused here, before queueing, so an oversized payload is never written or split across
    // frames.
    if (message.packet.len() > kMaxFramePayload) {
      return base::fail(base::ErrorKind::InvalidInput, "frame size too big");
    }
    return {};
  }

  asio::awaitable<base::Result<void>> write_message(OutgoingMessage& message) override {
    auto& packet = message.packet;
    // Without room for the header in front of the payload, the frame is copied whole into
    // `write_buf_` and written from there.
    if (packet.head_room() < kFrameHeaderLen) {
      auto encoded = encode_frame(packet.as_slice(), write_buf_);
      if (!encoded) co_return base::fail(send_failed(std::move(encoded.error())));
      co_return co_await write_frames(asio::buffer(write_buf_));
    }
    // The header is built before `retreat_head`, so it holds the payload length alone; the write
    // then uses `len()`, which afterwards also spans the header.
    const auto header = frame_header(static_cast<uint32_t>(packet.len()));
    (void)packet.retreat_head(kFrameHeaderLen);
    std::memcpy(packet.as_mut_slice().data(), header.data(), kFrameHeaderLen);
    co_return co_await write_frames(asio::buffer(packet.as_slice().data(), packet.len()));
  }

  asio::awaitable<base::Result<void>> write_messages(std::span<OutgoingMessage> messages) override {
    size_t total = 0;
    // With the 4-byte header, payloads of 10 and 0 bytes give a total of 4 + 10 + 4 + 0 = 18
    // bytes, all sent in one write.
    for (const auto& m : messages) total += kFrameHeaderLen + m.packet.len();
    write_buf_.resize(total);
    uint8_t* out = write_buf_.data();
    for (const auto& m : messages) {
      const auto payload = m.packet.as_slice();
      const auto header = frame_header(static_cast<uint32_t>(payload.size()));
      std::memcpy(out, header.data(), kFrameHeaderLen);
      // An empty payload adds only its header, and its data pointer is never handed to `memcpy`.
      if (!payload.empty()) std::memcpy(out + kFrameHeaderLen, payload.data(), payload.size());
      out += kFrameHeaderLen + payload.size();
    }
    co_return co_await write_frames(asio::buffer(write_buf_));
  }

  asio::awaitable<base::Result<void>> write_frames(asio::const_buffer frames) {
    // `as_tuple` yields the error code and byte count instead of throwing; an error or a short
    // write becomes a Closed error.
    auto [ec, n] = co_await asio::async_write(send_, frames, asio::as_tuple(asio::use_awaitable));
    if (ec || n != frames.size()) {
      co_return base::fail(
          send_failed(base::Error(base::ErrorKind::Closed, "failed to write frame to transport")));
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<void> read_messages() override {
    FrameSplitter frames(kMessageHeadRoom);
    for (;;) {
      const auto space = frames.space();
      auto [ec, n] = co_await recv_.async_read_some(asio::buffer(space.data(), space.size()),
                                                    asio::as_tuple(asio::use_awaitable));
      // `filled` runs even when the read failed, so bytes that arrived with the error are still
      // split into frames before the error is handled.
      frames.filled(n);
      base::Result<std::optional<IncomingMessage>> frame;
      // Drains every complete frame, stopping on a framing error or an empty optional, which means
      // more bytes are needed.
      while ((frame = frames.next()) && *frame) {
        // A refused push means the inbound queue is closed, so the reader ends quietly.
        if (!co_await inbound_.push(std::move(**frame))) co_return;
      }
      // A framing error is pushed as the final item, and nothing more is read.
      if (!frame) {
        co_await inbound_.push(base::fail(recv_failed(std::move(frame.error()))));
        co_return;
      }
      if (ec) {
        // A read error after `close()` is expected and is not reported.
        if (closed()) co_return;
        // End of stream on a frame boundary gives the plain EOF error; any other end goes through
        // `connection_error`.
        base::Error why = ec == asio::error::eof && !frames.partial()
                              ? eof_error()
                              : recv_failed(connection_error(ec, frames));
        co_await inbound_.push(base::fail(std::move(why)));
        co_return;
      }
    }
  }

  // Picks the error in this order: end of stream mid-frame is InvalidData "bytes remaining on
  // stream"; next, the session's own recorded error if it has one; otherwise the code's message,
  // as InvalidData inside a payload or Other elsewhere.
  base::Error connection_error(const boost::system::error_code& ec,
                               const FrameSplitter& frames) const {
    if (ec == asio::error::eof)
      return base::Error(base::ErrorKind::InvalidData, "bytes remaining on stream");
    if (auto e = session_->error()) return *e;
    return base::Error(frames.in_payload() ? base::ErrorKind::InvalidData : base::ErrorKind::Other,
                       ec.message());
  }

  void close_socket() override {
    // CONNECTION_CLOSE goes out now; the halves go with the connection.
    session_->close(0, {});
  }

  std::shared_ptr<quic::Session> session_;
  quic::SendStream send_;
  quic::RecvStream recv_;
  // Reused by the writer for batches and for frames that must be copied; it keeps its capacity
  // between writes.
  std::vector<uint8_t> write_buf_;
};

base::Result<std::unique_ptr<quic::Endpoint>> client_endpoint(const tls::TlsClientConfig& tls,
                                                              const base::SocketAddr& local) {
  quic::EndpointConfig config;
  config.local = local;
  config.client = quic::ClientConfig{};
  config.client->transport = server_link_transport();
  // The check captures the TLS configuration by value, so it outlives `connect`. It validates the
  // server name before checking the certificate chain against it.
  config.client->check_server = [tls](std::span<const std::vector<uint8_t>> chain,
                                      std::string_view server_name) -> base::Result<void> {
    auto name = tls::tls_server_name(server_name);
    if (!name) return base::fail(std::move(name.error()));
    return tls::check_server_chain(tls, chain, *name);
  };
  auto endpoint = quic::Endpoint::create(std::move(config));
  if (!endpoint) {
    return base::fail(std::move(endpoint.error()).context("Failed to create QUIC client config"));
  }
  return endpoint;
}

}  // namespace

asio::awaitable<base::Result<void>> QuicTransport::connect(const ConnectConfig& config) {
  // A held connection is refused before any socket or TLS work is done.
  if (conn_) co_return base::fail(base::ErrorKind::InvalidInput, "Already connected");
  auto building = tls::build_tls_client_config(config.cert_mode);
  auto tls = co_await std::move(building);
  if (!tls) co_return base::fail(std::move(tls.error()));
  // The skip mode only logs a warning; the connection proceeds unverified.
  if (config.cert_mode.kind == context::CertMode::Kind::InsecureSkipVerification) {
    SPDLOG_LOGGER_WARN(log(), "the certificate of server {} ({}) is not verified (cert_mode skip)",
                       config.server_domain, config.server_addr);
  }
  const auto ex = co_await asio::this_coro::executor;
  // A wildcard address of the server's family with port 0, so the operating system picks the local
  // port.
  const auto any = config.server_addr.address().is_v6()
                       ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                       : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  std::optional<uint32_t> ifindex;
  // The socket is tied to an interface only when the config names a default interface.
  if (config.default_interface) ifindex = config.default_interface->index;
  auto socket = utils::bind_udp(ex, any, ifindex);
  if (!socket) co_return base::fail(std::move(socket.error()));
  boost::system::error_code ec;
  // Connecting the UDP socket fixes its peer and settles its local address, which the endpoint is
  // then given.
  socket->connect(config.server_addr, ec);
  if (ec) {
    co_return base::fail(base::Error::from_code(ec).context("Failed to create QUIC endpoint"));
  }
  auto endpoint = client_endpoint(*tls, socket->local_endpoint(ec));
  if (!endpoint) co_return base::fail(std::move(endpoint.error()));
  // The name is checked before the driver starts, so an invalid name fails without sending any
  // packet.
  auto name = tls::tls_server_name(config.server_domain);
  if (!name) co_return base::fail(std::move(name.error()));
  auto driver = quic::Driver::start(ex, std::move(*endpoint),
                                    std::make_unique<quic::UdpPort>(std::move(*socket)));
  auto session = co_await driver->connect(config.server_addr, config.server_domain);
  if (!session) {
    // The driver is closed on a failed handshake so that no socket is left running.
    driver->close();
    co_return base::fail(std::move(session.error()).context("Failed to establish QUIC connection"));
  }
  // The first half of the pair is the send stream and the second the receive stream, matching the
  // constructor's order.
  auto halves = co_await (*session)->open_bidi();
  if (!halves) {
    co_return base::fail(std::move(halves.error()).context("Failed to open bidirectional stream"));
  }
  auto conn = std::make_shared<QuicConnection>(ex, std::move(*session), std::move(halves->first),
                                               std::move(halves->second));
  conn->start();
  // `conn_` is set only at the end, so every earlier failure leaves the transport with no
  // connection.
  conn_ = std::move(conn);
  co_return base::Result<void>{};
}

}  // namespace qel_core::tunnel_core::server::transport
