#pragma once
// The enhanced tunnel of one instance: the node certificate, the QUIC
// endpoint over the overlay (client and server at once), its outbound task
// and accept loop, and the client that opens streams to other nodes. Every
// instance boots it on every start, whatever `rtx` says: every node serves
// streams for its peers.
//
// Tunnel TLS is mutual: both sides present the node certificate and accept
// the peer only when its certificate's fingerprint is the node's own, so
// only nodes with the same password reach each other.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/task_group.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_boot.h"
#include "qel_core/enhanced_tunnel/quic_over/outbound_task.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_client.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "qel_core/tls/cert.h"
#include "quic/config.h"

namespace qel_core::enhanced_tunnel::quic_over {

struct QuicTimings {
  // The connecting side: silence that ends a connection, and the keep-alive
  // that keeps a quiet one open within it.
  std::chrono::milliseconds client_idle{10'000};
  std::chrono::milliseconds keep_alive{5'000};
  // A connect whose handshake is not confirmed by then is "connect failed".
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds server_idle{30'000};
};

// The endpoint's two sides for a node certificate.
quic::ServerConfig tunnel_server_config(const tls::NodeCertificate& cert,
                                        const QuicTimings& timings);
quic::ClientConfig tunnel_client_config(const tls::NodeCertificate& cert,
                                        const QuicTimings& timings);

struct BootInputs {
  // The network password, or the default seed without one.
  std::string seed;
  std::shared_ptr<core::VirtualNetSlot> net;
  std::shared_ptr<core::RouteList> routes;
  OutboundTaskContext outbound;
  // What serves the streams peers open; null resets them.
  std::shared_ptr<StreamService> service;
  // The tunnel's own group (a child of the instance's) and the instance's.
  std::shared_ptr<core::TaskGroup> tunnel_group;
  std::shared_ptr<core::TaskGroup> instance_group;
  quic::ListenerLimits limits;
  QuicTimings timings;
};

class QuicOverHandle {
 public:
  explicit QuicOverHandle(QuicInboundSender inbound) : inbound_tx(std::move(inbound)) {}

  // Where the inbound delivery puts every type-17 payload.
  QuicInboundSender inbound_tx;
  std::shared_ptr<QuicClient> client;
  std::shared_ptr<quic::Driver> endpoint;
  std::shared_ptr<core::TaskGroup> group;
  tls::Fingerprint fingerprint{};
  // The tunnel's own stack, on nodes with a device.
  std::optional<IpStack> ip_stack;
};

boost::asio::awaitable<base::Result<std::shared_ptr<QuicOverHandle>>> start(BootInputs in);

}  // namespace qel_core::enhanced_tunnel::quic_over
