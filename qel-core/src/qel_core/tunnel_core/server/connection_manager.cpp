/*
 * Runs one task per server: it connects and registers by trying each resolved address in turn,
 * checks the reply against the node's virtual network, then runs a single loop that alone writes
 * the transport. Each round visits four branches (send queue, received frames, heartbeat, subnet
 * sync) from a random start and stops at the first that did work. When none did, the loop parks on
 * the send queue's wake, which producers and the connection's reader both trigger. A loop error
 * marks the server offline, fires the disconnect event, pauses and registers again. The
 * registration, ping and sync request builders live here too.
 */
#include "qel_core/tunnel_core/server/connection_manager.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/sleep.h"
#include "base/log.h"
#include "base/timings.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/event_script.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/subscription_proof.h"
#include "qel_core/tunnel_core/server/inbound.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/transport/config.h"

// g++ 12 reports Asio's own coroutine-frame operator delete as mismatched
// once the frames are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;
using protocol::ResponseKind;
using transport::IncomingMessage;
using transport::OutgoingMessage;

namespace {

base::log::Logger& log() {
  static auto l = base::log::get("qel_core::tunnel_core::server::connection_manager");
  return l;
}

// Writes v big-endian into p[0..7]: v = 0x0102 gives p[6] = 0x01 and p[7] = 0x02, all others 0.
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

// A server packet: type, TTL 1, the server flag, `payload` behind the header.
base::TransmissionBuffer server_packet(protocol::MsgType type, std::span<const uint8_t> payload) {
  // The buffer is sized for header plus payload; the header bytes are set below and the payload
  // lands at kHeaderLen.
  auto buffer = new_server_packet(payload.size());
  auto bytes = buffer.as_mut_slice();
  // Byte 0 is the type ORed with 0x80.
  bytes[0] = uint8_t(0x80 | uint8_t(type));
  bytes[1] = 0x11;
  bytes[2] = protocol::kFlagServer;
  if (!payload.empty())
    std::memcpy(bytes.data() + protocol::kHeaderLen, payload.data(), payload.size());
  return buffer;
}

}  // namespace

// Gathers inputs from the settings and the live handles: the virtual IP currently in the slot, the
// device name and advertised subnets from one identity snapshot, and the instance token. With
// subscription auth, its key, both auth texts, the auth bytes and the applied revision (0 without
// a counter) fill the subscription part; the protocol layer builds the message.
qel::control::RegRequestMsg build_registration_request(const context::ServerSettings& settings,
                                                       uint32_t server_index,
                                                       protocol::RegisterMode mode) {
  protocol::RegistrationInputs in;
  in.network_code = settings.network_code;
  in.device_id = settings.device_id;
  if (settings.handles.virtual_net) {
    if (auto net = settings.handles.virtual_net->get()) in.virtual_ip = net->ip;
  }
  if (settings.handles.identity) {
    auto identity = settings.handles.identity->snapshot();
    in.device_name = std::move(identity.name);
    for (const auto& [addr, prefix] : identity.advertised_subnets) {
      in.advertised_subnets.emplace_back(addr, prefix);
    }
  }
  in.key_sign = settings.key_sign;
  in.no_virtual_ip = settings.no_virtual_ip;
  in.allow_ikev2 = settings.allow_ikev2;
  in.allow_wireguard = settings.allow_wireguard;
  if (const auto& auth = settings.subscription_auth) {
    protocol::RegistrationSubscription sub;
    sub.key = auth->credential_key;
    sub.network_code = auth->auth_text;
    sub.device_id = auth->auth_text2;
    sub.task_instance_id = auth->auth_bytes;
    sub.applied_revision = auth->applied_revision ? auth->applied_revision->load() : 0;
    in.subscription = std::move(sub);
  }
  if (settings.handles.instance_token) {
    in.instance_token.assign(settings.handles.instance_token->begin(),
                             settings.handles.instance_token->end());
  }
  return protocol::build_registration_request(in, server_index, mode);
}

base::Result<void> check_reg_answer(const ResponseKind::Reg& reg) {
  if (reg.ip.is_unspecified()) {
    return base::fail(base::ErrorKind::InvalidData, "invalid virtual IP 0.0.0.0");
  }
  if (reg.wire_prefix_len > 30) {
    return base::fail(base::ErrorKind::InvalidData, "invalid IP prefix length");
  }
  const base::Ipv4Net net(reg.ip, reg.prefix_len);
  const bool gateway_ok = net.contains(reg.gateway) && reg.gateway != reg.ip &&
                          reg.gateway != net.network() && reg.gateway != net.broadcast();
  if (!gateway_ok) {
    return base::failf(base::ErrorKind::InvalidData, "invalid gateway {}", reg.gateway);
  }
  return {};
}

// Repeats the gateway test, then requires the slot to already hold the same IP and prefix length.
// A gateway already in the slot must match; otherwise the reply's gateway is stored into the slot.
// False sends the caller into its network-changed wait.
bool network_check(core::VirtualNetSlot& slot, const ResponseKind::Reg& reg) {
  // A prefix above 32 is refused before the network is built from it.
  if (reg.prefix_len > 32) return false;
  const base::Ipv4Net net(reg.ip, reg.prefix_len);
  if (!net.contains(reg.gateway) || reg.gateway == reg.ip || reg.gateway == net.network() ||
      reg.gateway == net.broadcast()) {
    return false;
  }
  auto current = slot.get();
  if (!current || current->ip != reg.ip || current->prefix_len != reg.prefix_len) return false;
  if (current->gateway) return *current->gateway == reg.gateway;
  current->gateway = reg.gateway;
  slot.set(*current);
  return true;
}

// Resolves the server's addresses, through the configured interface when there is one, and tries
// them in order. The first target that yields a decoded reply ends the search, whatever kind the
// reply is. Only connect, send, receive or decode failures move on to the next target, and the
// last such error is returned when all fail. A valid Reg reply leaves the transport open for the
// data loop; every other outcome closes it.
asio::awaitable<base::Result<ResponseKind>> connect_and_register(ServerConnection& conn,
                                                                 protocol::RegisterMode mode,
                                                                 const ConnectionTimings& timings) {
  const auto& settings = conn.settings;
  std::optional<transport::LocalInterface> iface;
  if (settings.default_interface) iface = transport::LocalInterface{*settings.default_interface};
  auto targets = co_await transport::resolve_server_addresses(
      settings.server, settings.cert_mode, iface, settings.handles.lookup_failures.get());
  if (!targets) co_return base::fail(std::move(targets.error()));
  std::optional<base::Error> last;
  for (const auto& target : *targets) {
    SPDLOG_LOGGER_INFO(log(), "Connecting to server[{}] {} with mode {}", conn.server_id, target,
                       protocol::to_string(mode));
    // A request is built per target and its client nonce copied out, so the server proof is
    // checked against the nonce of the request actually sent.
    auto request = build_registration_request(settings, conn.server_id, mode);
    std::vector<uint8_t> client_nonce(request.subscription().client_nonce().begin(),
                                      request.subscription().client_nonce().end());
    auto attempt = [&]() -> asio::awaitable<base::Result<ResponseKind>> {
      auto connected =
          co_await transport::connect_with_timeout(timings.connect_timeout, conn.transport, target);
      if (!connected) co_return base::fail(std::move(connected.error()));
      auto bytes = protocol::encode_control_request(protocol::make_registration(request));
      auto message = OutgoingMessage::from_vector(bytes);
      auto sent = co_await conn.transport.send(std::move(message));
      if (!sent) co_return base::fail(std::move(sent.error()));
      auto frame = co_await transport::recv_with_timeout(timings.response_timeout, conn.transport);
      if (!frame) co_return base::fail(std::move(frame.error()));
      co_return protocol::decode_response_message(frame->as_slice());
    };
    // The lambda object lives until the end of this iteration and is awaited at once, so its
    // by-reference captures stay valid.
    auto run = attempt();
    auto answer = co_await std::move(run);
    if (!answer) {
      SPDLOG_LOGGER_WARN(log(), "server[{}] {} connect/register failed: {}", conn.server_id,
                         base::to_string(target.server_addr), answer.error().full());
      conn.transport.close();
      last = std::move(answer.error());
      continue;
    }
    const auto* reg = answer->get<ResponseKind::Reg>();
    // Set from every decoded reply; false when the reply is not a Reg.
    conn.subnet_sync_supported = reg != nullptr && reg->subnet_sync_supported;
    bool verified = false;
    // The proof is checked only with subscription auth configured, a non-empty client nonce and a
    // subscription part in the reply; otherwise verified stays false.
    if (reg && settings.subscription_auth && !client_nonce.empty() && reg->subscription) {
      verified = protocol::verify_server_proof(settings.subscription_auth->credential_key,
                                               client_nonce, reg->subscription->server_nonce,
                                               reg->subscription->server_proof);
    }
    // Pushes are taken only from a server whose certificate was checked too.
    verified =
        verified && settings.cert_mode.kind != context::CertMode::Kind::InsecureSkipVerification;
    // The shared flag is reloaded by the data loop at the start of every round.
    conn.subscription_verified->store(verified);
    if (!verified && settings.subscription_auth) {
      SPDLOG_LOGGER_WARN(log(), "服务器 {} 未通过订阅链接凭据校验；该连接不会应用服务端配置",
                         server_display(settings.server));
    }
    // A non-Reg reply, such as an error answer, is returned as success with the transport closed;
    // register_once sorts it out.
    if (!reg) {
      conn.transport.close();
      co_return std::move(*answer);
    }
    if (auto ok = check_reg_answer(*reg); !ok) {
      conn.transport.close();
      co_return base::fail(std::move(ok.error()));
    }
    co_return std::move(*answer);
  }
  if (last) co_return base::fail(std::move(*last));
  co_return base::fail(base::ErrorKind::Other, "no server address to connect");
}

// 16-byte payload: now_ms in bytes 0..7 and data_version in bytes 8..15, both big-endian.
base::TransmissionBuffer build_ping_turn(uint64_t now_ms, uint64_t data_version) {
  std::array<uint8_t, 16> payload{};
  put_u64(payload.data(), now_ms);
  put_u64(payload.data() + 8, data_version);
  return server_packet(protocol::MsgType::PingTurn, payload);
}

base::TransmissionBuffer build_subnet_sync_request(const std::vector<uint8_t>& hash) {
  const auto payload = protocol::encode_subnet_sync_request(hash);
  return server_packet(protocol::MsgType::SubnetSyncReq, payload);
}

// Marks the server offline first, so the route rebuild from status and the current virtual IP sees
// it offline. Without a virtual net slot, route state or current network, only the status changes.
void mark_server_disconnected(const ServerTaskContext& ctx, uint32_t server_id) {
  ctx.side->status->set_online(server_id, false);
  if (!ctx.virtual_net || !ctx.route_state) return;
  if (auto net = ctx.virtual_net->get()) {
    rebuild_server_subnet_routes(*ctx.side->status, *ctx.route_state, net->ip);
  }
}

namespace {

// Everything the connection task owns. registered and was_connected both start from the spawn's
// registered flag: the first skips the next registration, the second makes a later registration
// fire Reconnected.
struct ServerLinkState {
  ServerConnection connection;
  ServerTaskContext ctx;
  ServerSendReceiver receiver;
  bool registered = false;
  bool was_connected = false;
  std::vector<base::TransmissionBuffer> batch;   // the send branch's, kept between rounds
  std::vector<base::TransmissionBuffer> frames;  // the receive branch's, kept between rounds
};

using FrameItem = base::Result<IncomingMessage>;
// The most frames one round dispatches: the loop serves its other duties
// (sends, heartbeat) between rounds.
inline constexpr size_t kFramesPerRound = 256;

// The frames the connection's reader queued, taken without waiting, with
// room to look at the next one without losing it. The reader wakes the
// loop when it is parked, so a frame costs no hand-over between tasks.
struct Inbox {
  std::shared_ptr<transport::MessageConnection> conn;
  std::optional<FrameItem> held;

  // A peeked frame is returned before anything new from the connection, keeping arrival order.
  std::optional<FrameItem> next() {
    if (held) return std::exchange(held, std::nullopt);
    return conn->try_recv();
  }
  // Peeks without consuming: the frame stays in held for next().
  bool has_frame() {
    if (!held) held = conn->try_recv();
    return held.has_value();
  }
};

enum class Branch { Send, Receive, Heartbeat, Sync };

// last_recv feeds the silence check; the two next_ times say when heartbeat and sync are due and
// also bound the parked wait.
struct LoopClock {
  base::SteadyClock::time_point last_recv;
  base::SteadyClock::time_point next_heartbeat;
  base::SteadyClock::time_point next_sync;
};

base::Error timeout_error() { return base::Error(base::ErrorKind::TimedOut, "timeout"); }

// One branch, if it is ready: nullopt when it had nothing to do, else its
// outcome (an error ends the loop).
asio::awaitable<std::optional<base::Result<void>>> run_branch(Branch branch, ServerLinkState& st,
                                                              Inbox& inbox, LoopClock& clock,
                                                              const FrameContext& fc) {
  // Read once, so the stale-item check and the heartbeat and sync due tests all compare against
  // the same instant.
  const auto now = base::SteadyClock::now();
  const auto& t = st.ctx.side->timings;
  switch (branch) {
    case Branch::Send: {
      // Everything queued since the last round, as one write.
      st.batch.clear();
      st.receiver.take_ready_batch(now, st.batch);
      if (st.batch.empty()) co_return std::nullopt;
      std::vector<OutgoingMessage> messages;
      messages.reserve(st.batch.size());
      for (auto& b : st.batch) messages.push_back(OutgoingMessage{std::move(b)});
      // The buffers now live in messages; clearing keeps the reused vector empty for the next
      // round.
      st.batch.clear();
      co_return co_await st.connection.transport.send_batch(std::move(messages));
    }
    case Branch::Receive: {
      // Every frame that arrived, up to a round's worth, in one go; an
      // error item ends the loop after the frames before it.
      std::optional<base::Error> end;
      while (st.frames.size() < kFramesPerRound) {
        auto item = inbox.next();
        if (!item) break;
        if (!*item) {
          end = std::move(item->error());
          break;
        }
        st.frames.push_back(std::move(**item));
      }
      if (st.frames.empty() && !end) co_return std::nullopt;
      // Any frame, or an error item, counts as traffic for the silence check.
      clock.last_recv = base::SteadyClock::now();
      if (!st.frames.empty()) co_await dispatch_server_frames(fc, st.frames);
      st.frames.clear();
      if (end) co_return base::fail(std::move(*end));
      co_return base::Result<void>{};
    }
    case Branch::Heartbeat: {
      if (now < clock.next_heartbeat) co_return std::nullopt;
      // Advances one period per tick, so a loop that fell behind runs the heartbeat again on
      // following rounds; the first tick is at loop start, so a ping goes out at once.
      clock.next_heartbeat += t.heartbeat;
      // Checked only on heartbeat ticks: with the last receipt at T, the first tick after T +
      // silence_limit ends the loop with TimedOut.
      if (now > clock.last_recv + t.silence_limit) co_return base::fail(timeout_error());
      auto ping = build_ping_turn(uint64_t(base::unix_millis()),
                                  st.ctx.side->status->data_version(st.connection.server_id));
      co_return co_await transport::send_packet_to_server(st.connection.transport, std::move(ping));
    }
    case Branch::Sync: {
      // Due ticks are then skipped to the first one after now: next_sync 100 s, period 30 s, now
      // 170 s gives 190 s and one request.
      if (now < clock.next_sync) co_return std::nullopt;
      while (clock.next_sync <= now) clock.next_sync += t.sync_period;  // missed ticks skipped
      auto settings = st.ctx.settings ? st.ctx.settings->load() : nullptr;
      // Sync disabled or no hash still counts as work for this round, since success is returned.
      if (!settings || !settings->auto_sync_subnet) co_return base::Result<void>{};
      auto hash = st.ctx.side->status->sync_hash(st.connection.server_id);
      if (!hash) co_return base::Result<void>{};
      auto request = build_subnet_sync_request(*hash);
      co_return co_await transport::send_packet_to_server(st.connection.transport,
                                                          std::move(request));
    }
  }
  // Reached only for a value outside the four branches.
  co_return std::nullopt;
}

asio::awaitable<base::Error> serve(ServerLinkState& st, Inbox inbox) {
  // Each round starts at a random branch and runs them in cyclic order until one reports work, so
  // the same branch is not always served first.
  static thread_local std::minstd_rand rng(std::random_device{}());
  const auto& t = st.ctx.side->timings;
  const auto start = base::SteadyClock::now();
  st.batch.reserve(kSendBatchItems);  // reused: no allocation per round
  st.frames.reserve(kFramesPerRound);
  // The heartbeat is due at once; sync first after one period.
  LoopClock clock{start, start, start + t.sync_period};
  FrameContext fc;
  fc.ctx = &st.ctx;
  fc.server_id = st.connection.server_id;
  fc.rpc = st.connection.rpc.get();
  fc.transport = &st.connection.transport;
  fc.origin.server_id = st.connection.server_id;
  fc.origin.identity = st.connection.subscription_identity;
  // The origin describes this connection to the config-push handler; only its verified flag
  // changes, reloaded each round.
  fc.origin.last_unverified_warn_ms = st.connection.last_unverified_warn_ms;
  constexpr Branch kOrder[] = {Branch::Send, Branch::Receive, Branch::Heartbeat, Branch::Sync};
  while (true) {
    // The ticket is taken before looking for work, so an item that arrives afterwards makes the
    // later wait return.
    const auto ticket = st.receiver.ticket();
    fc.origin.subscription_verified = st.connection.subscription_verified->load();
    const size_t first = rng() % 4;
    bool handled = false;
    for (size_t i = 0; i < 4 && !handled; ++i) {
      auto outcome = co_await run_branch(kOrder[(first + i) % 4], st, inbox, clock, fc);
      if (!outcome) continue;
      if (!*outcome) co_return std::move(outcome->error());
      handled = true;
    }
    if (handled) continue;
    // Nothing to do: park, then look once more, since a producer that came
    // before the park did not notify.
    st.receiver.park();
    if (st.receiver.has_ready() || inbox.has_frame()) {
      st.receiver.unpark();
      continue;
    }
    // Sleeps at most until the heartbeat or sync is due; woken or timed out, the next round looks
    // again.
    const auto wake_at = std::min(clock.next_heartbeat, clock.next_sync);
    co_await st.receiver.wait_until(ticket, wake_at);
    st.receiver.unpark();
  }
}

asio::awaitable<base::Error> data_loop(ServerLinkState& st) {
  auto conn = st.connection.transport.connection();
  if (!conn) co_return base::Error(base::ErrorKind::Closed, "Not connected");
  // The reader's arrival callback shares the send queue's wake, so a frame wakes a parked loop the
  // same way an enqueue does.
  conn->on_arrival([wake = st.receiver.wake()] { wake->wake_if_parked(); });
  Inbox inbox{conn, std::nullopt};
  auto error = co_await serve(st, std::move(inbox));
  // The transport is closed whatever error ended the loop.
  st.connection.transport.close();
  co_return error;
}

void fire_event(const ServerLinkState& st, event_script::EventKind kind,
                const event_script::EventValues& values, const asio::any_io_executor& ex) {
  event_script::run(ex, st.connection.event_script, kind, values);
}

// Registers when needed; true when the data loop may start.
asio::awaitable<bool> register_once(ServerLinkState& st, const std::string& name) {
  const auto& t = st.ctx.side->timings;
  const uint32_t id = st.connection.server_id;
  auto& status = *st.ctx.side->status;
  // Each attempt starts from a closed transport and the server marked offline, with routes
  // rebuilt.
  st.connection.transport.close();
  mark_server_disconnected(st.ctx, id);
  auto answer = co_await connect_and_register(st.connection, protocol::RegisterMode::Normal, t);
  // Each failure waits t.retry before returning false, and the task loop calls again; a changed
  // network waits t.network_changed instead.
  if (!answer) {
    SPDLOG_LOGGER_ERROR(log(), "连接服务器失败:{}", answer.error().full());
    co_await base::async::sleep(t.retry);
    co_return false;
  }
  if (const auto* e = answer->get<ResponseKind::Error>()) {
    SPDLOG_LOGGER_ERROR(log(), "注册失败 {}，5秒后重试", protocol::describe(*answer));
    (void)e;
    co_await base::async::sleep(t.retry);
    co_return false;
  }
  const auto* reg = answer->get<ResponseKind::Reg>();
  if (!reg) {
    SPDLOG_LOGGER_ERROR(log(), "错误的注册消息，5秒后重试");
    co_await base::async::sleep(t.retry);
    co_return false;
  }
  // Subnet-sync support and server identity are recorded before the virtual net checks, so they
  // stay even when registration is then refused.
  status.set_subnet_sync_supported(id, reg->subnet_sync_supported);
  status.set_server_identity(id, reg->server_instance_id, reg->multi_link_supported);
  if (!st.ctx.virtual_net || !st.ctx.virtual_net->get()) {
    SPDLOG_LOGGER_ERROR(log(), "客户端当前虚拟网络状态不存在，5秒后重试");
    st.connection.transport.close();
    co_await base::async::sleep(t.retry);
    co_return false;
  }
  if (!network_check(*st.ctx.virtual_net, *reg)) {
    SPDLOG_LOGGER_ERROR(log(), "服务器{}虚拟网络发生变化，1分钟后重试", name);
    st.connection.transport.close();
    co_await base::async::sleep(t.network_changed);
    co_return false;
  }
  if (!reg->server_version.empty()) status.set_version(id, reg->server_version);
  // Only a registration after an earlier connection fires Reconnected; the first one stays silent.
  if (st.was_connected) {
    auto ex = co_await asio::this_coro::executor;
    fire_event(st, event_script::EventKind::Reconnected,
               event_script::reconnected_values(name, st.ctx.virtual_net->get()), ex);
  }
  co_return true;
}

asio::awaitable<void> server_connection_task(ServerLinkState st) {
  const std::string name = server_display(st.connection.settings.server);
  const uint32_t id = st.connection.server_id;
  const auto& t = st.ctx.side->timings;
  while (true) {
    // A task spawned with registered set uses the already registered connection on its first pass.
    if (!st.registered) {
      if (!co_await register_once(st, name)) continue;
    }
    SPDLOG_LOGGER_INFO(log(), "已连接服务器:{}", name);
    st.ctx.side->status->set_online(id, true);
    st.was_connected = true;
    auto error = co_await data_loop(st);
    SPDLOG_LOGGER_ERROR(log(), "Error on data_handle_loop: {}", error.full());
    auto ex = co_await asio::this_coro::executor;
    fire_event(st, event_script::EventKind::Disconnected, event_script::disconnected_values(name),
               ex);
    // After the disconnect event: offline status with routes rebuilt, registration required again,
    // then a reconnect_pause wait.
    mark_server_disconnected(st.ctx, id);
    st.registered = false;
    st.connection.transport.close();
    co_await base::async::sleep(t.reconnect_pause);
  }
}

}  // namespace

std::optional<core::TaskRef> spawn_server_connection_task(ServerConnection conn,
                                                          core::TaskGroup& group,
                                                          ServerTaskContext ctx, bool registered) {
  // Recorded even when no task is started.
  ctx.side->status->set_subnet_sync_supported(conn.server_id, conn.subnet_sync_supported);
  // A record whose receiver was already taken cannot start a task.
  if (!conn.receiver) return std::nullopt;
  ServerSendReceiver receiver = std::move(*conn.receiver);
  conn.receiver.reset();
  ServerLinkState st{
      std::move(conn), std::move(ctx), std::move(receiver), registered, registered, {}, {}};
  // An empty id from the group is reported as nullopt.
  auto ref = group.spawn(server_connection_task(std::move(st)), /*keep_open=*/true);
  if (!ref.id) return std::nullopt;
  return ref;
}

}  // namespace qel_core::tunnel_core::server
