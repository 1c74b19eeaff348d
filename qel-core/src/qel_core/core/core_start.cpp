/*
 * Starts one network instance by running numbered steps in a fixed order on a CoreStarter, which
 * gathers their results in a StartState and records each resource that needs closing in a
 * ResourceList. Core::start calls the steps one after another and stops at the first step that
 * returns an error. Server, peer, data-path, NAT and enhanced-tunnel work comes from optional
 * CoreServices plug-ins: when a plug-in is missing, its step logs at debug level and succeeds. On
 * an error or an exception, the resources opened so far are closed before the error is returned or
 * rethrown. On success, into_handle moves the services, the resources, the registration receiver
 * and the shared state into a CoreHandle.
 */
#include "qel_core/core/core_start.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "corvane/endpoint/service.h"
#include "qel_core/context/ip_ranges.h"
#include "qel_core/core/config_checks.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/task_group.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/event_script.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/log_manager.h"
#include "qel_core/nat/internal_nat.h"

namespace qel_core::core {

namespace asio = boost::asio;

namespace {

// A function-local static, so the logger is looked up once, on the first call.
const base::log::Logger& core_log() {
  static const auto log = base::log::get("qel_core::core");
  return log;
}

// Callers write "return absent(...), base::Result<void>{}" so that a missing plug-in logs and then
// counts as success in one statement; `what` is unused when debug logging is compiled out.
void absent([[maybe_unused]] const char* what) {
  SPDLOG_LOGGER_DEBUG(core_log(), "core start: no {} in this build, nothing spawned", what);
}

// The peer endpoint: its pool is closed and waited for at release.
class EndpointResource final : public OwnedResource {
 public:
  // The raw pointer handed out by get() stays valid only until close() resets the service.
  explicit EndpointResource(std::unique_ptr<corvane::endpoint::EndpointService> svc)
      : svc_(std::move(svc)) {}
  // The pool is closed and awaited until it reports closed, and only then is the service
  // destroyed, so the service outlives the pool's wind-down.
  asio::awaitable<void> close() override {
    auto pool = svc_->pool;
    pool->close();
    {
      // Each awaited operation is bound to a local and awaited inside its own block, so it is
      // destroyed before the next statement runs.
      auto op = pool->wait_closed();
      co_await std::move(op);
    }
    svc_.reset();
  }
  corvane::endpoint::EndpointService* get() const { return svc_.get(); }

 private:
  std::unique_ptr<corvane::endpoint::EndpointService> svc_;
};

// Holds the NAT together with StartState::internal_nat; closing awaits the NAT's own close.
class InternalNatResource final : public OwnedResource {
 public:
  explicit InternalNatResource(std::shared_ptr<nat::InternalNat> n) : nat_(std::move(n)) {}
  asio::awaitable<void> close() override { co_await nat_->close(); }

 private:
  std::shared_ptr<nat::InternalNat> nat_;
};

// The encoder and the sender are taken by value, so the coroutine frame keeps both alive while the
// worker runs; worker_task receives only a reference to the sender.
asio::awaitable<void> run_fec_worker(std::shared_ptr<fec::FecEncoder> fec,
                                     std::shared_ptr<fec::ParitySender> sender) {
  {
    auto op = fec->worker_task(*sender);
    co_await std::move(op);
  }
}

std::vector<std::pair<base::Ipv4, uint8_t>> as_subnets(const std::vector<base::Ipv4Net>& nets) {
  std::vector<std::pair<base::Ipv4, uint8_t>> out;
  for (const auto& n : nets) out.emplace_back(n.addr(), n.prefix_len());
  return out;
}

}  // namespace

// The state of one start and its named steps (numbered as in the start order).
class CoreStarter {
 public:
  // resources_ is built from ex_, which works only because ex_ is declared before resources_.
  CoreStarter(asio::any_io_executor ex, context::CoreConfig config,
              std::shared_ptr<TaskGroup> group, std::shared_ptr<InstanceLog> log,
              CoreServices services)
      : ex_(std::move(ex)), resources_(ex_), services_(std::move(services)) {
    s_.config = std::move(config);
    s_.group = std::move(group);
    s_.log = std::move(log);
    // Any step that passes a resource to s_.owner pushes it onto the same list that abandon closes
    // or into_handle moves. The lambda captures this, so it is usable only while the starter
    // lives.
    s_.owner = [this](std::unique_ptr<OwnedResource> r) { resources_.push(std::move(r)); };
  }

  // 1. The handles of the shared context.
  void create_context_handles() {
    // The context is made first, and both sides initialise against it before any other step runs.
    s_.ctx = CoreContext::make();
    if (services_.server) services_.server->init_side(s_.ctx);
    if (services_.peer) services_.peer->init_side(s_.ctx);
  }

  // 2. Checks 1-14; the input routes go to the route state.
  base::Result<void> check_config() {
    // When the checks fail, the route state never receives the input routes.
    if (auto r = check_core_config(s_.config); !r) return r;
    s_.ctx.route_state->set_input_routes(s_.config.input);
    return {};
  }

  // 3. The route-watch task (the first task of the instance group).
  void spawn_route_watch(std::shared_ptr<base::async::WatchSender<Routes>> destination) {
    // The subscription is taken before the spawn, and the watch becomes the group's first task.
    s_.group->spawn(route_watch_task(s_.ctx.route_state->subscribe(), std::move(destination)));
  }

  // 4. Outbound interface, then the MTU.
  base::Result<void> settle_interface_and_mtu() {
    // The interface index resolved here is later used by the connect configs, the endpoint config
    // and the internal NAT.
    auto out = resolve_outbound_interface(s_.config.outbound_interface);
    if (!out) return base::fail(std::move(out.error()));
    s_.outbound_index = out->index;
    s_.outbound_name = out->name;
    auto mtu = settle_mtu(s_.config.mtu);
    if (!mtu) return base::fail(std::move(mtu.error()));
    s_.mtu = *mtu;
    return {};
  }

  // 5. Keys, lists, settings, identity, token, server records, server group.
  base::Result<void> create_shared_state() {
    const auto& c = s_.config;
    // Packets are encrypted only when a password is configured, but the sequence counter is always
    // seeded at random.
    if (c.password) {
      s_.cipher.cipher = std::make_shared<const crypto::PacketCipher>(
          crypto::PacketCipher::from_password(*c.password));
    }
    s_.cipher.counter = crypto::SequenceCounter::random();
    // Sorted copies are made, and s_.config keeps its original order. Mappings are ordered by
    // (mapped, actual).
    auto output = c.output;
    std::sort(output.begin(), output.end());
    auto mappings = c.subnet_mapping;
    std::sort(mappings.begin(), mappings.end(), [](const auto& a, const auto& b) {
      return std::tie(a.mapped, a.actual) < std::tie(b.mapped, b.actual);
    });
    auto ranges = context::net_ranges(output, mappings);
    s_.output_sorted = std::make_shared<const std::vector<base::Ipv4Net>>(std::move(output));
    s_.local_subnets = std::make_shared<LocalSubnets>(s_.output_sorted);
    // The mappings are copied here rather than moved, because they are moved into from_config
    // below.
    s_.mappings_sorted = std::make_shared<const std::vector<context::SubnetMapping>>(mappings);
    s_.net_ranges = std::make_shared<const std::vector<base::Ipv4Net>>(ranges);
    // These settings are built without FEC; step 9 stores a rebuilt version.
    s_.settings = std::make_shared<RuntimeSettingsHandle>(
        RuntimeSettings::from_config(c, nullptr, std::move(mappings), ranges));
    s_.identity = new_shared_connect_context(
        LocalIdentity{c.device_name, kNodeVersion, c.network_code, as_subnets(ranges)});
    s_.instance_token = new_instance_token();
    // A single set of handles (identity, virtual net, token, lookup failures) is shared by the
    // connect config of every server.
    const context::ServerHandles handles{s_.identity, s_.ctx.virtual_net, s_.instance_token,
                                         s_.lookup_failures};
    // Builds one connect config per configured server, chosen by its index i.
    for (std::size_t i = 0; i < c.server.size(); ++i) {
      s_.server_settings.push_back(context::build_connect_config(c, i, s_.outbound_index, handles));
    }
    s_.event_script = event_script::trimmed_non_empty(c.event_script);
    // The server child group is created even when no server plug-in exists.
    s_.server_group = s_.group->new_child();
    if (!services_.server) return absent("server connections"), base::Result<void>{};
    return services_.server->create_records(s_);
  }

  // 6. Main sockets, listeners, pool and accept loops; then the peer tasks.
  asio::awaitable<base::Result<void>> start_peer_endpoint() {
    auto config = endpoint_config();
    auto started_op = corvane::endpoint::EndpointService::start(std::move(config));
    auto started = co_await std::move(started_op);
    if (!started) co_return base::fail(std::move(started.error()));
    // The service pointer is read before the wrapper is moved into the list; it stays valid
    // because moving a unique_ptr does not move its target.
    auto owned = std::make_unique<EndpointResource>(std::move(*started));
    s_.endpoint = owned->get();
    resources_.push(std::move(owned));
    // Needs s_.endpoint, which is set just above.
    publish_local_endpoints();
    if (!services_.peer) co_return absent("peer-to-peer tasks"), base::Result<void>{};
    co_return services_.peer->spawn_peer_tasks(s_);
  }

  // 7. Network-code hash, peer-to-peer and send contexts.
  base::Result<void> make_send_context() {
    if (!services_.data_path) return absent("data path"), base::Result<void>{};
    return services_.data_path->make_send_context(s_);
  }

  // 8. Node announcements and gossip punching.
  void spawn_gossip_tasks() {
    if (!services_.peer) return absent("gossip tasks");
    services_.peer->spawn_gossip_tasks(s_);
  }

  // 9. The FEC encoder and its worker; the settings rebuilt with it.
  void start_fec() {
    // The tag length is kTagLen when a cipher exists, otherwise 0. The encoder is always created,
    // but its worker is spawned only when the data path supplies a parity sender.
    s_.fec = std::make_shared<fec::FecEncoder>(s_.cipher.cipher ? crypto::kTagLen : 0);
    if (!services_.data_path) {
      absent("FEC worker");
    } else if (auto sender = services_.data_path->parity_sender(s_)) {
      s_.group->spawn(run_fec_worker(s_.fec, std::move(sender)));
    }
    // FEC enters the settings only if config.fec is set. The rebuild reuses the sorted mappings
    // and ranges stored in step 5.
    s_.settings->store(RuntimeSettings::from_config(s_.config, s_.config.fec ? s_.fec : nullptr,
                                                    *s_.mappings_sorted, *s_.net_ranges));
  }

  // 10. The NAT group, the internal NAT and its tasks.
  base::Result<void> set_up_internal_nat() {
    s_.nat_group = s_.group->new_child();
    nat::InternalNat::Options options;
    options.mtu = s_.mtu;
    options.outbound_index = s_.outbound_index;
    options.local_subnets = s_.local_subnets;
    // The closure captures the virtual-net handle by value and yields an empty optional when that
    // handle is null.
    options.net_info = [net = s_.ctx.virtual_net] {
      return net ? net->get() : std::optional<protocol::VirtualNetInfo>();
    };
    options.no_device = s_.config.device_mode == context::DeviceMode::No;
    auto made = nat::InternalNat::create(ex_, std::move(options));
    if (!made) return base::fail(std::move(made.error()));
    s_.internal_nat = *made;
    // The NAT is registered at once, so a failure in a later step still closes it.
    resources_.push(std::make_unique<InternalNatResource>(*made));
    if (!services_.nat) return absent("internal NAT tasks"), base::Result<void>{};
    return services_.nat->spawn_nat_tasks(s_);
  }

  // 11. The device channel in tun and tap mode (mode no: the internal NAT is the sink).
  void choose_inbound_sink() {
    // In mode No, device_rx_ stays empty, and into_handle then leaves device_inbound_ unset as
    // well.
    if (s_.config.device_mode == context::DeviceMode::No) return;
    auto [tx, rx] = make_device_channel();
    s_.device_tx = std::move(tx);
    device_rx_ = std::move(rx);
  }

  // 12. The enhanced tunnel's boot.
  asio::awaitable<base::Result<void>> boot_enhanced_tunnel() {
    if (!services_.enhanced_tunnel) co_return absent("enhanced tunnel"), base::Result<void>{};
    auto op = services_.enhanced_tunnel->boot(s_);
    co_return co_await std::move(op);
  }

  // 13. The inbound handlers, then the tunnel acceptor.
  base::Result<void> build_inbound_and_acceptor() {
    // A missing data path is not an error; a make_inbound error returns before the acceptor is
    // spawned.
    if (!services_.data_path) {
      absent("inbound handler");
    } else if (auto r = services_.data_path->make_inbound(s_); !r) {
      return r;
    }
    if (services_.enhanced_tunnel) services_.enhanced_tunnel->attach_device(s_);
    if (!services_.peer) return absent("tunnel acceptor"), base::Result<void>{};
    services_.peer->spawn_tunnel_acceptor(s_);
    return {};
  }

  // 15. The normalised configuration becomes the current one.
  void publish_config() { s_.ctx.config->set(s_.config); }

  // 16. The registration watch.
  void create_registration_watch() {
    // The watch starts out pending; the receiver is kept until into_handle moves it into the
    // handle.
    auto [tx, rx] = base::async::watch(RegistrationStatus::pending());
    s_.registration = std::move(tx);
    registration_rx_ = std::move(rx);
  }

  // 17. The registration task, always the last one.
  void spawn_registration() {
    if (!services_.server) return absent("registration task");
    services_.server->spawn_registration(s_);
  }

  // 18. The handle owns everything from here on.
  std::unique_ptr<CoreHandle> into_handle();

  // A failed or cancelled start: what it opened is closed before it returns.
  asio::awaitable<void> abandon() { co_await resources_.close_all(); }

 private:
  corvane::socket::Config endpoint_config() const;
  void publish_local_endpoints();

  asio::any_io_executor ex_;
  StartState s_;
  ResourceList resources_;
  CoreServices services_;
  std::optional<base::async::Receiver<DevicePacket>> device_rx_;
  // Set in step 16; into_handle dereferences it, so into_handle is valid only after that step.
  std::optional<base::async::WatchReceiver<RegistrationStatus>> registration_rx_;
};

corvane::socket::Config CoreStarter::endpoint_config() const {
  std::optional<uint16_t> port = s_.config.tunnel_port;
  std::optional<asio::ip::address_v4> v4;
  std::optional<asio::ip::address_v6> v6;
  for (const auto& a : s_.config.tunnel_addr) {
    if (!port) port = a.port();
    if (a.address().is_v4()) v4 = a.address().to_v4();
    if (a.address().is_v6()) v6 = a.address().to_v6();
  }
  return corvane::socket::Config::for_instance(port, v4, v6, s_.outbound_index);
}

// TCP and IPv6 UDP entries appear only when bound, while UDP IPv4 is always listed; the whole list
// is replaced.
void CoreStarter::publish_local_endpoints() {
  std::vector<LocalEndpoints::Entry> entries;
  const auto* e = s_.endpoint;
  if (e->tcp_v4_local_addr) entries.emplace_back(*e->tcp_v4_local_addr, "TCP");
  if (e->tcp_v6_local_addr) entries.emplace_back(*e->tcp_v6_local_addr, "TCP");
  entries.emplace_back(e->udp_v4_local_addr, "UDP");
  if (e->ipv6_udp_local_addr) entries.emplace_back(*e->ipv6_udp_local_addr, "UDP");
  s_.ctx.local_endpoints->replace(std::move(entries));
}

// Services, resources and the registration receiver are moved into the handle, and the remaining
// fields are copied. device_inbound_ is copied only when a device receiver exists.
std::unique_ptr<CoreHandle> CoreStarter::into_handle() {
  std::unique_ptr<CoreHandle> h(
      new CoreHandle(std::move(services_), std::move(resources_), std::move(*registration_rx_)));
  h->config = std::move(s_.config);
  h->ctx = s_.ctx;
  h->log = s_.log;
  h->group = s_.group;
  h->device.group = s_.group;
  h->event_script = s_.event_script;
  h->server_group = s_.server_group;
  h->nat_group = s_.nat_group;
  h->settings = s_.settings;
  h->fec = s_.fec;
  h->data = s_.data;
  h->internal_nat = s_.internal_nat;
  h->quic_over = s_.quic_over;
  h->device_outbound = s_.device_outbound;
  h->device_direct = s_.device_direct;
  h->device_rx_ = std::move(device_rx_);
  if (h->device_rx_) h->device_inbound_ = s_.device_inbound;
  return h;
}

asio::awaitable<base::Result<std::unique_ptr<CoreHandle>>> Core::start(
    context::CoreConfig config, std::shared_ptr<TaskGroup> group, std::shared_ptr<InstanceLog> log,
    std::shared_ptr<base::async::WatchSender<Routes>> route_source, CoreServices services) {
  const auto ex = co_await asio::this_coro::executor;
  CoreStarter st(ex, std::move(config), std::move(group), std::move(log), std::move(services));
  // Starts out as success; a failing step stores its error here and breaks.
  base::Result<void> r;
  std::exception_ptr cancelled;
  try {
    // do/while(false) lets each failing step break out to the shared cleanup below.
    do {
      st.create_context_handles();                      // 1
      if (!(r = st.check_config())) break;              // 2
      st.spawn_route_watch(std::move(route_source));    // 3
      if (!(r = st.settle_interface_and_mtu())) break;  // 4
      if (!(r = st.create_shared_state())) break;       // 5
      auto peer = st.start_peer_endpoint();             // 6
      if (!(r = co_await std::move(peer))) break;
      if (!(r = st.make_send_context())) break;    // 7
      st.spawn_gossip_tasks();                     // 8
      st.start_fec();                              // 9
      if (!(r = st.set_up_internal_nat())) break;  // 10
      st.choose_inbound_sink();                    // 11
      auto boot = st.boot_enhanced_tunnel();       // 12
      if (!(r = co_await std::move(boot))) break;
      if (!(r = st.build_inbound_and_acceptor())) break;  // 13
      st.publish_config();                                // 15 (14 is the server side's)
      st.create_registration_watch();                     // 16
      st.spawn_registration();                            // 17
    } while (false);
  } catch (...) {
    // Any exception, including a cancellation, is kept so that cleanup runs before it is rethrown.
    cancelled = std::current_exception();
  }
  if (cancelled || !r) {
    // Closing must finish even when the start itself was cancelled.
    {
      // Clears the cancellation state so that the close awaits below run to completion.
      auto op = asio::this_coro::reset_cancellation_state();
      co_await std::move(op);
    }
    {
      auto op = st.abandon();
      co_await std::move(op);
    }
    if (cancelled) std::rethrow_exception(cancelled);
    co_return base::fail(std::move(r.error()));
  }
  // Reached only when every step has succeeded.
  co_return st.into_handle();  // 18
}

}  // namespace qel_core::core
