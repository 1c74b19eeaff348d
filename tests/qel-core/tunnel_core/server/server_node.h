/*
 * Builds the server half of one node inside the test process. ServerNode turns NodeOptions into
 * per-server settings, pairs each connection record with a send queue, and spawns the registration
 * task in a task group on the test runner. Packets delivered inbound land in RecordingDelivery,
 * which stores them under a mutex and wakes any waiter. Tests call start() first, then poll
 * wait_outcome and wait_online before reaching for queue(id) or net(). stop() shuts the group down
 * and blocks until it has stopped; the destructor calls it too.
 */
#pragma once
// A headless node for the server-connection tests: the server side of one
// instance (records, queues, status table, registration task, connection
// tasks) over in-process test servers, with short timings. What the data
// path would do with delivered packets is recorded.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/watch.h"
#include "qel_core/context/core_config.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/log_manager.h"
#include "qel_core/tunnel_core/server/connection_manager.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/register_servers_task.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "support/io_runner.h"
#include "support/test_server/test_server.h"

namespace qel_core::tunnel_core::server::testing {

using namespace std::chrono_literals;

// Sub-second periods let reconnects, silence and resyncs happen within a test's few seconds.
// Connect and response limits stay at 2s so a loaded machine is not taken for a failing server.
inline ConnectionTimings short_timings() {
  ConnectionTimings t;
  t.heartbeat = 100ms;
  t.silence_limit = 600ms;
  t.sync_period = 200ms;
  t.retry = 100ms;
  t.network_changed = 300ms;
  t.reconnect_pause = 50ms;
  t.connect_timeout = 2s;
  t.response_timeout = 2s;
  t.register_retry = 100ms;
  return t;
}

// Packets handed to the device side, in arrival order.
class RecordingDelivery final : public InboundDelivery {
 public:
  // One delivered packet. The bytes are copied out of the packet so they outlive it.
  struct Item {
    protocol::MsgType type;
    base::Ipv4 source;
    std::vector<uint8_t> bytes;  // header and payload as delivered
  };

  // The suspending path. It records every packet with its own type and never fails, so each
  // refused batch offer from try_deliver ends up here one packet at a time.
  boost::asio::awaitable<base::Result<void>> handle(protocol::NetPacket packet,
                                                    protocol::MsgType type, base::Ipv4 source,
                                                    protocol::VirtualNetInfo) override {
    std::lock_guard lock(mu_);
    auto d = packet.data();
    items_.push_back(Item{type, source, {d.begin(), d.end()}});
    cv_.notify_all();
    co_return base::Result<void>{};
  }

  // The non-suspending hand-off: takes a batch of Turn packets at once,
  // except every `refuse_every`-th offer (0: none), which is left for
  // `handle`.
  bool try_deliver(std::span<inbound::Arrived> batch, const protocol::VirtualNetInfo&) override {
    std::lock_guard lock(mu_);
    ++offers_;
    // The offer counter rises before the check. With refuse_every(3), offers 3, 6, 9 and so on
    // return false and record nothing, while all the others are taken whole.
    if (refuse_every_ != 0 && offers_ % refuse_every_ == 0) return false;
    for (auto& a : batch) {
      auto d = a.packet.data();
      items_.push_back(Item{protocol::MsgType::Turn, a.source, {d.begin(), d.end()}});
    }
    // Counts only packets taken through batches, so a test can tell how many bypassed handle.
    taken_at_once_ += batch.size();
    cv_.notify_all();
    return true;
  }
  void refuse_every(size_t n) {
    std::lock_guard lock(mu_);
    refuse_every_ = n;
  }
  size_t taken_at_once() const {
    std::lock_guard lock(mu_);
    return taken_at_once_;
  }

  std::vector<Item> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits until `n` items arrived; false on time-out.
  bool wait_count(size_t n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }

 private:
  // Mutable so the const readers and wait_count can lock it and wait on it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Item> items_;
  size_t offers_ = 0;
  size_t refuse_every_ = 0;
  size_t taken_at_once_ = 0;
};

// A server outside this process (the qel-test-server program): its entry and
// certificate fingerprint.
struct ExternalServer {
  std::string url;
  std::array<uint8_t, 32> fingerprint{};
};

struct NodeOptions {
  std::vector<const qel_test::TestServer*> servers;
  std::vector<ExternalServer> external;  // after `servers`
  qel_test::LinkKind link = qel_test::LinkKind::TlsTcp;
  std::string network_code = "net-a";
  std::string device_id = "dev-a";
  std::string name = "node-a";
  std::optional<base::Ipv4Net> fixed;
  std::optional<std::string> password;
  bool auto_sync_subnet = false;
  std::vector<std::pair<base::Ipv4, uint8_t>> advertised;
  std::optional<std::string> event_script;
  std::optional<context::SubscriptionCredential> subscription;
  bool skip_cert_check = false;  // cert_mode "skip" instead of the fingerprint
  ConnectionTimings timings = short_timings();
};

class ServerNode {
 public:
  // Everything a connection task shares is built here but nothing runs yet. The task group is
  // bound to the runner's executor, so spawned tasks run on its threads.
  ServerNode(test_support::IoRunner& runner, NodeOptions options)
      : runner_(runner), options_(std::move(options)) {
    side_ = std::make_shared<ServerSide>();
    side_->timings = options_.timings;
    delivery_ = std::make_shared<RecordingDelivery>();
    // The delivery slot holds a shared pointer to a shared pointer, which lets it be swapped
    // atomically. Tests reach the same object through delivery().
    side_->delivery.store(std::make_shared<const std::shared_ptr<InboundDelivery>>(delivery_));
    virtual_net_ = core::new_shared_virtual_net_slot();
    identity_ = core::new_shared_connect_context(
        core::LocalIdentity{options_.name, "2.0.11", options_.network_code, options_.advertised});
    core::RuntimeSettings rs;
    rs.auto_sync_subnet = options_.auto_sync_subnet;
    settings_ = std::make_shared<core::RuntimeSettingsHandle>(rs);
    route_state_ = std::make_shared<core::RouteState>();
    route_list_ = std::make_shared<core::RouteList>();
    nat_ = std::make_shared<core::NatContext>();
    // Without a password no cipher is created and cipher() stays null.
    if (options_.password) {
      cipher_ = std::make_shared<const crypto::PacketCipher>(
          crypto::PacketCipher::from_password(*options_.password));
    }
    log_ = InstanceLog::create("test");
    group_ = core::TaskGroup::create(runner_.io().get_executor());
  }

  // Stopping here keeps running tasks from touching members that are being destroyed.
  ~ServerNode() { stop(); }

  context::ServerSettings settings_for(const qel_test::TestServer& s) const {
    return settings_for(ExternalServer{s.url(options_.link), s.cert().fingerprint});
  }

  // Settings are produced for external servers the same way as for in-process ones; a TestServer
  // contributes its URL for the chosen link kind and its certificate fingerprint.
  context::ServerSettings settings_for(const ExternalServer& s) const {
    context::ServerSettings st;
    auto addr = context::parse_server_address(s.url);
    st.server = *addr;
    st.network_code = options_.network_code;
    st.device_id = options_.device_id;
    if (options_.password) {
      context::CoreConfig c;
      c.password = options_.password;
      // The key signature is derived through a CoreConfig that carries only the password, so it
      // matches what a configured node would send.
      st.key_sign = c.key_sign();
    }
    // A node with no fixed subnet asks the server to assign its virtual IP.
    st.no_virtual_ip = !options_.fixed;
    st.subscription_auth = options_.subscription;
    st.cert_mode = options_.skip_cert_check ? context::CertMode::skip()
                                            : context::CertMode::finger(s.fingerprint);
    st.cert_mode_configured = true;
    st.handles.identity = identity_;
    st.handles.virtual_net = virtual_net_;
    // Every call makes a new instance token, even for the same server.
    st.handles.instance_token = core::new_instance_token();
    return st;
  }

  ServerTaskContext task_context() const {
    ServerTaskContext ctx;
    ctx.side = side_;
    ctx.virtual_net = virtual_net_;
    ctx.settings = settings_;
    ctx.nat = nat_;
    ctx.route_state = route_state_;
    ctx.route_list = route_list_;
    ctx.cipher = cipher_;
    ctx.fec = std::make_shared<fec::FecDecoder>();
    return ctx;
  }

  // Records and queues for every server, then the registration task.
  void start() {
    // Server ids are list positions: in-process servers come first as 0..n-1, then the external
    // ones follow.
    RegisterServers in;
    std::vector<context::ServerSettings> all;
    for (const auto* s : options_.servers) all.push_back(settings_for(*s));
    for (const auto& s : options_.external) all.push_back(settings_for(s));
    std::vector<ServerConnection> records;
    std::vector<ServerSendQueue> queues;
    for (size_t i = 0; i < all.size(); ++i) {
      // The receiver goes into the connection record, which its task drains. The matching producer
      // handle goes to the registry, where queue(id) later finds it.
      auto [queue, receiver] = make_server_send_queue();
      records.push_back(ServerConnection::make(uint32_t(i), std::move(all[i]), std::move(receiver),
                                               nullptr, options_.event_script));
      queues.push_back(std::move(queue));
    }
    // The registry is filled first, then the records are moved back out to the registration task,
    // which owns them from then on.
    side_->registry.init(*side_, std::move(records), std::move(queues));
    in.records = side_->registry.take_records();
    in.fixed = options_.fixed;
    in.ctx = task_context();
    in.group = group_;
    in.log = log_;
    // The watch starts from a default status. Waiters keep polling while its kind is Pending.
    auto [tx, rx] = base::async::watch<core::RegistrationStatus>(core::RegistrationStatus{});
    in.outcome = std::move(tx);
    outcome_.emplace(std::move(rx));
    // Registration runs inside the group, so stop() can cancel it together with every connection
    // task it starts.
    group_->spawn(register_servers_task(std::move(in)));
  }

  // The registration watch as it is now (pending included).
  core::RegistrationStatus outcome_now() const { return outcome_->borrow(); }

  // The registration outcome, waiting up to `limit`.
  std::optional<core::RegistrationStatus> wait_outcome(std::chrono::milliseconds limit = 10s) {
    // Polls every 10ms rather than awaiting the watch, because the test thread is not a coroutine.
    // Returns the first status whose kind is not Pending.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto v = outcome_->borrow();
      if (v.kind != core::RegistrationStatus::Kind::Pending) return v;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Waits until `pred()` holds; false on time-out.
  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline. A condition that became true during the final sleep still
    // counts as success.
    return pred();
  }

  bool online(uint32_t id) const {
    // A server with no status entry yet counts as offline.
    auto s = side_->status->get(id);
    return s && s->online;
  }
  bool wait_online(uint32_t id, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return online(id); }, limit);
  }

  std::shared_ptr<const ServerSet> servers() const { return side_->servers.load(); }
  // Copies the producer handle for that id from whichever server set is current at the moment of
  // the call.
  ServerSendQueue queue(uint32_t id) const { return *servers()->queue(id); }
  std::optional<protocol::VirtualNetInfo> net() const { return virtual_net_->get(); }

  // group_ is cleared before shutdown, so a second call, including the one from the destructor,
  // returns at once.
  void stop() {
    if (!group_) return;
    auto g = group_;
    group_.reset();
    g->shutdown();
    // Blocks the calling thread on the runner until every task in the group has finished.
    runner_.run([g]() -> boost::asio::awaitable<void> { co_await g->wait_stopped(); });
  }

  const std::shared_ptr<ServerSide>& side() const { return side_; }
  const std::shared_ptr<RecordingDelivery>& delivery() const { return delivery_; }
  const std::shared_ptr<InstanceLog>& log() const { return log_; }
  const std::shared_ptr<core::RouteState>& route_state() const { return route_state_; }
  const std::shared_ptr<core::RuntimeSettingsHandle>& settings() const { return settings_; }
  const std::shared_ptr<const crypto::PacketCipher>& cipher() const { return cipher_; }
  const std::shared_ptr<core::VirtualNetSlot>& virtual_net() const { return virtual_net_; }
  const std::shared_ptr<core::NatContext>& nat() const { return nat_; }

 private:
  test_support::IoRunner& runner_;
  NodeOptions options_;
  std::shared_ptr<ServerSide> side_;
  std::shared_ptr<RecordingDelivery> delivery_;
  std::shared_ptr<core::VirtualNetSlot> virtual_net_;
  std::shared_ptr<core::SharedLocalIdentity> identity_;
  std::shared_ptr<core::RuntimeSettingsHandle> settings_;
  std::shared_ptr<core::RouteState> route_state_;
  std::shared_ptr<core::RouteList> route_list_;
  std::shared_ptr<core::NatContext> nat_;
  std::shared_ptr<const crypto::PacketCipher> cipher_;
  std::shared_ptr<InstanceLog> log_;
  std::shared_ptr<core::TaskGroup> group_;
  // Empty until start(), so outcome_now and wait_outcome must not be called before it.
  std::optional<base::async::WatchReceiver<core::RegistrationStatus>> outcome_;
};

}  // namespace qel_core::tunnel_core::server::testing
