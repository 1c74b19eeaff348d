#pragma once
// The serving end of the flows that peers carry over the enhanced tunnel:
// every stream a peer opens starts with a handshake that names what it
// carries. Bidirectional streams carry one TCP connection (Tcp: joined to a
// host connection through the internal NAT, or to a connection on this
// node's tunnel stack towards its device) or one port-mapping client
// (TcpPort, UdpPort: the port-proxy context). Unidirectional streams carry
// one IP flow (Ip: a frame per payload, delivered to the internal NAT or
// through the tunnel stack's raw socket to the device).
//
// Each stream runs in the task the QUIC server gave it; the service keeps
// no state of its own between streams. Everything ends only its own stream.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "netstack/raw_endpoint.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "qel_core/protocol/stream_handshake.h"

namespace netstack {
class Stack;
}

namespace qel_core::core {
class RuntimeSettingsHandle;
}

namespace qel_core::nat {
class InternalNat;
struct PortProxyContext;
}  // namespace qel_core::nat

namespace qel_core::enhanced_tunnel::quic_over {

// The bytes one TCP splice moves per read in each direction.
inline constexpr size_t kFlowCopyChunk = 65536;

struct FlowContext {
  std::shared_ptr<nat::InternalNat> nat;                        // null: no internal NAT
  std::shared_ptr<const nat::PortProxyContext> ports;           // null: port kinds closed
  std::shared_ptr<const core::RuntimeSettingsHandle> settings;  // subnet mappings; null: none
  std::shared_ptr<netstack::Stack> stack;                       // null: no device
  std::optional<netstack::RawEndpoint> raw;                     // the stack's raw socket
  protocol::StreamHandshakeTimings handshake;
  size_t copy_chunk = kFlowCopyChunk;
};

// One bidirectional stream, to its end. Success also for a stream closed
// quietly (a kind not served here, a refused destination).
boost::asio::awaitable<base::Result<void>> proxy_bi_stream(const FlowContext& ctx,
                                                           quic::SendStream send,
                                                           quic::RecvStream recv);

// One unidirectional stream (an IP flow), to its end. Success when the
// sender finished the stream between frames, or for a stream closed quietly.
boost::asio::awaitable<base::Result<void>> receive_ip_flow(const FlowContext& ctx,
                                                           quic::RecvStream recv);

class FlowService final : public StreamService {
 public:
  explicit FlowService(FlowContext ctx) : ctx_(std::move(ctx)) {}

  // Log their stream's failure once ("quic_stream_bi_handle: {}",
  // "quic_stream_uni_handle: {}").
  boost::asio::awaitable<void> serve_bi(quic::SendStream send, quic::RecvStream recv,
                                        base::SocketAddr remote) override;
  boost::asio::awaitable<void> serve_uni(quic::RecvStream recv, base::SocketAddr remote) override;

  const FlowContext& context() const { return ctx_; }

 private:
  FlowContext ctx_;
};

}  // namespace qel_core::enhanced_tunnel::quic_over
