/*
 * Starts the QUIC side of one instance's enhanced tunnel. The plugin's boot makes a child task
 * group and the optional tunnel stack, fills BootInputs and calls start. start derives the node
 * certificate off the task threads and opens two bounded channels: outbound datagrams feed the
 * outbound task, and inbound datagrams feed the socket. It then builds one endpoint that acts as
 * both client and server and spawns its accept loop. The returned handle is stored on the
 * StartState, and the endpoint is handed to the instance after the stack was; attach_device later
 * joins that stack to the device.
 */
#include "qel_core/enhanced_tunnel/quic_over/boot.h"

#include <openssl/crypto.h>

#include "base/async/blocking.h"
#include "base/log.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_boot.h"
#include "qel_core/enhanced_tunnel/quic_over/outbound.h"
#include "qel_core/enhanced_tunnel/quic_over/plugin.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_server.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_socket.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/nat/port_proxy.h"
#include "qel_core/tunnel_core/data_path.h"
#include "quic/endpoint.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace {

// Function-local static, so the logger is looked up once, on first use.
const base::log::Logger& log() {
  static const auto logger = base::log::get("qel_core::enhanced_tunnel::quic_over::boot");
  return logger;
}

// The client's initial window of 240,000 bytes has no counterpart in the
// engine; BBR grows its window from the engine's own start.
quic::TransportConfig base_transport() {
  quic::TransportConfig t;
  t.max_udp_payload = kQuicMaxPayload;
  // With discovery off, the payload size stays at kQuicMaxPayload instead of being probed upward.
  t.path_mtu_discovery = false;
  return t;
}

// The verifier is built once from the node's own fingerprint and captured, and the same check
// serves both directions. A peer passes only with a non-empty chain whose first (end-entity)
// certificate matches; the other chain entries and the name argument are not looked at.
quic::CertificateCheck same_fingerprint(const tls::Fingerprint& own) {
  return [verifier = tls::FingerprintVerifier::create(own)](
             std::span<const std::vector<uint8_t>> chain, std::string_view) -> base::Result<void> {
    if (chain.empty() || !verifier.verify_end_entity(chain.front())) {
      return base::fail(base::ErrorKind::InvalidData, "certificate of another network");
    }
    return {};
  };
}

quic::TlsIdentity identity_of(const tls::NodeCertificate& cert) {
  // Client and server present the same certificate and key, which is what lets the mutual
  // fingerprint check succeed between nodes of one network.
  return quic::TlsIdentity{cert.certificate_pem(), cert.private_key_pem()};
}

// Hands the endpoint to the instance: closed with it, after what was
// opened later.
class EndpointResource final : public core::OwnedResource {
 public:
  explicit EndpointResource(std::shared_ptr<quic::Driver> endpoint)
      : endpoint_(std::move(endpoint)) {}
  boost::asio::awaitable<void> close() override {
    // The driver is closed synchronously; nothing is awaited before the coroutine ends.
    endpoint_->close();
    co_return;
  }

 private:
  std::shared_ptr<quic::Driver> endpoint_;
};

boost::asio::awaitable<base::Result<tls::NodeCertificate>> node_certificate(std::string seed) {
  // About 0.1 s of hashing: off the task threads, and ended early by a stop
  // (the process ending). The function goes to a local first: g++ 12
  // mishandles a temporary lambda next to a co_await.
  auto derive = [seed = std::move(seed)](const base::async::StopToken& stop) {
    auto cert = tls::generate_node_certificate(seed, stop);
    // The pool's threads outlive the instance: OpenSSL's state of this one goes now.
    OPENSSL_thread_stop();
    return cert;
  };
  auto op = base::async::run_blocking(std::move(derive));
  // Suspends until the blocking pool finishes; a failed derivation comes back as the error result
  // unchanged.
  auto cert = co_await std::move(op);
  if (cert) {
    // The fingerprint is logged only on success.
    SPDLOG_LOGGER_INFO(log(), "QUIC Cert Fingerprint: {}", tls::fingerprint_hex(cert->fingerprint));
  }
  co_return cert;
}

base::Result<std::shared_ptr<quic::Driver>> make_endpoint(const tls::NodeCertificate& cert,
                                                          const BootInputs& in,
                                                          std::unique_ptr<QuicSocket> socket) {
  quic::EndpointConfig config;
  // The local address is read here, before the socket is moved into the driver at the end.
  config.local = socket->local_address();
  config.server = tunnel_server_config(cert, in.timings);
  config.client = tunnel_client_config(cert, in.timings);
  config.limits = in.limits;
  auto endpoint = quic::Endpoint::create(std::move(config));
  if (!endpoint)
    return base::fail(std::move(endpoint.error()).context("quic server create failed"));
  // The driver runs on the tunnel group's executor and takes ownership of both the endpoint and
  // the socket.
  return quic::Driver::start(in.tunnel_group->executor(), std::move(*endpoint), std::move(socket));
}

}  // namespace

// Only idle timeout, congestion control, identity and client check are set. Keep-alive and
// handshake timeout stay as base_transport leaves them.
quic::ServerConfig tunnel_server_config(const tls::NodeCertificate& cert,
                                        const QuicTimings& timings) {
  quic::ServerConfig c;
  c.transport = base_transport();
  c.transport.idle_timeout = timings.server_idle;
  c.transport.congestion = quic::Congestion::Cubic;
  c.identity = identity_of(cert);
  c.check_client = same_fingerprint(cert.fingerprint);
  return c;
}

quic::ClientConfig tunnel_client_config(const tls::NodeCertificate& cert,
                                        const QuicTimings& timings) {
  quic::ClientConfig c;
  c.transport = base_transport();
  c.transport.idle_timeout = timings.client_idle;
  // With the defaults, a 5 s keep-alive under a 10 s idle limit means a quiet connection sends
  // traffic before it would time out.
  c.transport.keep_alive = timings.keep_alive;
  c.transport.handshake_timeout = timings.handshake;
  c.transport.congestion = quic::Congestion::Bbr;
  c.identity = identity_of(cert);
  c.check_server = same_fingerprint(cert.fingerprint);
  return c;
}

boost::asio::awaitable<base::Result<std::shared_ptr<QuicOverHandle>>> start(BootInputs in) {
  // A certificate failure returns before any task is spawned.
  auto cert = co_await node_certificate(std::move(in.seed));
  if (!cert) co_return base::fail(std::move(cert.error()));

  auto [out_tx, out_rx] = base::async::channel<QuicOutbound>(kQuicChannelCapacity);
  // The outbound task starts before the socket exists, so the socket's sender already has a
  // reader.
  in.tunnel_group->spawn(enhanced_outbound_task(std::move(out_rx), in.outbound));

  auto [in_tx, in_rx] = base::async::channel<QuicDatagram>(kQuicChannelCapacity);
  auto socket = std::make_unique<QuicSocket>(std::move(in_rx), std::move(out_tx));
  socket->send_directly(in.outbound);

  // The endpoint receives the socket, so the client and the server share one socket.
  auto endpoint = make_endpoint(*cert, in, std::move(socket));
  if (!endpoint) co_return base::fail(std::move(endpoint.error()));

  ServerContext serving{*endpoint, in.tunnel_group, in.service};
  // The accept loop gets its own copy of the endpoint pointer and runs in the tunnel group.
  in.tunnel_group->spawn(quic_server_accept_loop(std::move(serving)));

  // The handle keeps the inbound sender. Payloads pushed through it reach the socket's receiver.
  auto handle = std::make_shared<QuicOverHandle>(std::move(in_tx));
  // The client uses the same endpoint, so outgoing connections leave from the socket the server
  // listens on.
  handle->client = std::make_shared<QuicClient>(in.net, in.routes, *endpoint);
  handle->endpoint = *endpoint;
  handle->group = in.tunnel_group;
  handle->fingerprint = cert->fingerprint;
  co_return handle;
}

namespace {

// What the port-mapping targets of this instance read; the internal NAT
// holds the same facts for its own connections.
std::shared_ptr<const nat::PortProxyContext> port_proxy_context(const core::StartState& s) {
  auto ports = std::make_shared<nat::PortProxyContext>();
  // Settings are re-read on every call, so a changed allow_mapping takes effect without a rebuild.
  // With no settings handle, mapping is refused.
  ports->mapping_allowed = [settings = s.settings] {
    return settings && settings->load()->allow_mapping;
  };
  if (const auto& nat = s.internal_nat) {
    ports->outbound_if_index = nat->outbound_index();
    ports->net_info = [nat] { return nat->net_info(); };
    ports->no_device = nat->no_device();
  } else {
    ports->outbound_if_index = s.outbound_index;
  }
  return ports;
}

class EnhancedTunnelPlugin final : public core::EnhancedTunnelPlugin {
 public:
  EnhancedTunnelPlugin(std::shared_ptr<StreamService> service, QuicTimings timings,
                       MappingStarter mappings)
      : service_(std::move(service)), timings_(timings), mappings_(std::move(mappings)) {}

  // Order matters: stack, then start, then the endpoint resource, then the listeners (which need
  // the client), then the mappings.
  boost::asio::awaitable<base::Result<void>> boot(core::StartState& s) override {
    // A data path is required because the outbound context reads its sender and traffic.
    if (!s.data)
      co_return base::fail(base::ErrorKind::Other, "enhanced tunnel without a data path");
    auto tunnel_group = s.group->new_child();
    // The tunnel's own stack first (nodes with a device): handed to the
    // instance before the endpoint, so it is closed after it.
    auto stack = create_ip_stack(s, tunnel_group);
    if (!stack) co_return base::fail(std::move(stack.error()));
    // An empty optional means the node has no device. The warning is raised only when settings
    // exist to read.
    if (!*stack && s.settings) {
      if (auto settings = s.settings->load()) warn_rtx_without_stack(*settings, nullptr);
    }

    BootInputs in;
    // Nodes that share a password share the seed, and so the fingerprint.
    in.seed = s.config.password ? *s.config.password : std::string(tls::kNodeCertDefaultSeed);
    in.net = s.ctx.virtual_net;
    in.routes = s.ctx.route_list;
    in.outbound =
        OutboundTaskContext{s.ctx.virtual_net, s.settings, s.data->sender, s.data->send.traffic};
    // An injected service takes precedence. Otherwise the flow service is built over the NAT, the
    // stack (possibly empty) and the port context.
    in.service = service_ ? service_ : make_flow_service(s, *stack, port_proxy_context(s));
    in.tunnel_group = tunnel_group;
    in.instance_group = s.group;
    in.timings = timings_;
    auto started = co_await start(std::move(in));
    if (!started) co_return base::fail(std::move(started.error()));
    // Registered after create_ip_stack registered the stack.
    s.own(std::make_unique<EndpointResource>((*started)->endpoint));
    s.quic_over = std::move(*started);

    if (*stack) start_flow_listeners(**stack, s.quic_over->client, spawn_into(tunnel_group));
    s.quic_over->ip_stack = std::move(*stack);
    // A mapping failure fails the boot, but the handle already assigned to s stays there.
    if (mappings_) {
      auto bound = mappings_(s, s.quic_over->client);
      if (!bound) co_return base::fail(std::move(bound.error()));
    }
    co_return base::Result<void>{};
  }

  void attach_device(core::StartState& s) override {
    // Without a handle or a stack this does nothing. The stack's tasks go into the tunnel group
    // kept on the handle.
    if (s.quic_over && s.quic_over->ip_stack) {
      attach_ip_stack(s, *s.quic_over->ip_stack, s.quic_over->group);
    }
  }

 private:
  // Null means a flow service is built on each boot.
  std::shared_ptr<StreamService> service_;
  QuicTimings timings_;
  MappingStarter mappings_;
};

}  // namespace

std::shared_ptr<core::EnhancedTunnelPlugin> make_enhanced_tunnel_plugin(
    std::shared_ptr<StreamService> service, QuicTimings timings, MappingStarter mappings) {
  return std::make_shared<EnhancedTunnelPlugin>(std::move(service), timings, std::move(mappings));
}

}  // namespace qel_core::enhanced_tunnel::quic_over
