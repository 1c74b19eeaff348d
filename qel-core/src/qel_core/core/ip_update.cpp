/*
 * Applies a new network configuration to a running core in a fixed order. update_virtual_ip first
 * sets the device address, then commits the settings to the shared state, then adjusts system
 * routes, MTU and name, and finally announces the address to online servers. Every device step
 * takes the device slot's async lock on its own and checks that both the device state and the
 * device service exist. Because the address is set before the commit, a refused address leaves the
 * old address everywhere. A failed announcement only marks the outcome as partial.
 */
#include "qel_core/core/ip_update.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/log_manager.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::core::ip_update {

namespace asio = boost::asio;
using protocol::VirtualNetInfo;

namespace {

const base::log::Logger& general_log() {
  static const auto log = base::log::get("qel_core::tun::general");
  return log;
}

const base::log::Logger& update_log() {
  static const auto log = base::log::get("qel_core::core::ip_update");
  return log;
}

// How long send_to_online_servers may take to deliver the fast re-registration.
constexpr std::chrono::milliseconds kFastRegDeadline{2000};

base::Error other(std::string text) { return base::Error(base::ErrorKind::Other, std::move(text)); }

// The config carries no gateway, so the current record's gateway is kept. With no address in the
// new config there is no record, and neither the stored record nor the device address is touched.
std::optional<VirtualNetInfo> record_of(const context::CoreConfig& c,
                                        const std::optional<VirtualNetInfo>& old) {
  if (!c.ip) return std::nullopt;
  auto gateway = old ? old->gateway : std::nullopt;
  return VirtualNetInfo::make(c.ip->addr, c.ip->prefix_len, gateway);
}

// Step 9: the device's address, before anything is committed.
asio::awaitable<base::Result<void>> set_device_address(CoreHandle& core,
                                                       const VirtualNetInfo& net) {
  // The guard lives until the coroutine returns, so the device state cannot change between the
  // check and the backend call.
  auto guard_op = core.device.slot->mu.lock();
  auto guard = co_await std::move(guard_op);
  auto& state = core.device.slot->state;
  // This failure happens before commit runs, so update_virtual_ip returns with nothing changed.
  if (!state || !core.services.device) co_return base::fail(other("虚拟网卡尚未启动"));
  auto op = core.services.device->set_device_ip(*state->device, net.ip, net.prefix_len);
  co_return co_await std::move(op);
}

// The packet path classifies destinations by the settings snapshot's input
// routes, so a changed list has to reach it as well as the route state.
void publish_input(CoreHandle& core, const std::vector<context::InputRoute>& input) {
  if (!core.settings) return;
  // Copies the whole snapshot, replaces only the input routes and stores the copy, so readers see
  // either the old snapshot or the new one.
  auto next = *core.settings->load();
  next.input = std::make_shared<const std::vector<context::InputRoute>>(input);
  core.settings->store(std::move(next));
}

// Steps 3 to 7: the shared state takes the new settings.
void commit(CoreHandle& core, const context::CoreConfig& next, const Routes& routes,
            const std::optional<VirtualNetInfo>& record) {
  auto& cur = core.config;
  cur.mtu = next.mtu;
  cur.tun_name = next.tun_name;
  core.ctx.route_list->store(routes);
  cur.ip = next.ip;
  // The route state and the settings snapshot are only refreshed when the input routes actually
  // differ.
  if (cur.input != next.input) {
    cur.input = next.input;
    core.ctx.route_state->set_input_routes(next.input);
    publish_input(core, next.input);
  }
  // Readers of the slot (the info answer) see every recorded key, an MTU or
  // device name changed alone included.
  if (core.ctx.config) set_current_config(*core.ctx.config, cur);
  // Without a record (no address configured), virtual_net keeps its previous value.
  if (record) core.ctx.virtual_net->set(*record);
}

asio::awaitable<base::Result<void>> apply_mtu(CoreHandle& core, uint16_t mtu) {
  auto guard_op = core.device.slot->mu.lock();
  auto guard = co_await std::move(guard_op);
  auto& state = core.device.slot->state;
  if (!state || !core.services.device) co_return base::fail(other("虚拟网卡尚未启动"));
  // An unchanged MTU makes no backend call. state->mtu is updated only after the backend succeeds,
  // so a failure leaves the old value recorded.
  if (state->mtu == mtu) co_return base::Result<void>{};
  auto r_op = core.services.device->set_device_mtu(*state->device, mtu);
  auto r = co_await std::move(r_op);
  if (!r) co_return base::fail(other(fmt::format("设置MTU失败: {}", r.error())));
  state->mtu = mtu;
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> apply_name(CoreHandle& core, const std::string& wanted) {
  auto guard_op = core.device.slot->mu.lock();
  auto guard = co_await std::move(guard_op);
  auto& state = core.device.slot->state;
  if (!state || !core.services.device) co_return base::fail(other("虚拟网卡尚未启动"));
  if (state->name == wanted) co_return base::Result<void>{};
  auto& backend = *core.services.device;
  // The cached name may differ while the system name already matches; the system is only written
  // when the system name differs, but the cache is updated in both cases.
  auto current = backend.read_device_name(*state->device);
  if (!current) co_return base::fail(other(fmt::format("设置网卡名失败: {}", current.error())));
  if (*current != wanted) {
    if (auto r = backend.set_device_name(*state->device, wanted); !r) {
      co_return base::fail(other(fmt::format("设置网卡名失败: {}", r.error())));
    }
  }
  state->name = wanted;
  co_return base::Result<void>{};
}

// Steps 10 and 11: system routes, MTU, name.
asio::awaitable<base::Result<void>> adjust_device(CoreHandle& core, const context::CoreConfig& next,
                                                  Routes routes) {
  {
    auto guard_op = core.device.slot->mu.lock();
    auto guard = co_await std::move(guard_op);
    auto& state = core.device.slot->state;
    // Routes are reconciled only when a device exists.
    if (state && core.services.device) {
      {
        auto op = core.services.device->reconcile_system_routes(*state->device, std::move(routes));
        co_await std::move(op);
      }
    } else if (next.device_mode != context::DeviceMode::No) {
      SPDLOG_LOGGER_WARN(general_log(), "skip system routes, query device if_index failed: {}",
                         "device doesn't exist");
    }
  }
  // apply_mtu and apply_name take the slot lock themselves, which is why the block above releases
  // it first. Without a configured MTU, kDefaultDeviceMtu is used.
  auto op35 = apply_mtu(core, next.mtu.value_or(kDefaultDeviceMtu));
  if (auto r = co_await std::move(op35); !r) co_return r;
  if (next.tun_name) {
    auto op = apply_name(core, *next.tun_name);
    co_return co_await std::move(op);
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> fast_reregister(CoreHandle& core, base::Ipv4 ip) {
  auto packet = build_fast_reg_packet(ip);
  if (!packet) co_return base::fail(std::move(packet.error()));
  // Without a server service, d stays default-constructed and is judged by the same counts below.
  ServerPlugin::Delivery d;
  if (core.services.server) {
    auto d_op = core.services.server->send_to_online_servers(core.ctx, *packet, kFastRegDeadline);
    d = co_await std::move(d_op);
  }
  // The two checks tell apart having no connection at all from having connections that none were
  // reached through within the deadline.
  if (d.connected == 0) co_return base::fail(other("没有已连接的服务端"));
  if (d.reached == 0) co_return base::fail(other("快速注册未能发送到任何服务端"));
  SPDLOG_LOGGER_INFO(update_log(), "快速注册已发送到 {} 台服务端，新 IP: {}", d.reached, ip);
  co_return base::Result<void>{};
}

}  // namespace

base::Result<base::TransmissionBuffer> build_fast_reg_packet(base::Ipv4 ip) {
  const auto payload = protocol::encode_control_request(protocol::make_fast_reg_request(ip));
  auto packet = protocol::NetPacket::with_payload_len(payload.size(), 0);
  packet.set_msg_type(protocol::MsgType::FastReg);
  packet.set_ttl(1);
  packet.set_server_flag();
  if (auto r = packet.set_payload(payload); !r) return base::fail(std::move(r.error()));
  return std::move(packet).into_buffer();
}

asio::awaitable<base::Result<UpdateOutcome>> update_virtual_ip(CoreHandle& core,
                                                               context::CoreConfig next,
                                                               Routes routes) {
  // Computed before commit, so the old gateway is still read from the current record.
  const auto record = record_of(next, core.ctx.virtual_net->get());
  // The mode is taken from the current config, because commit has not yet written next.
  const bool with_device = core.config.device_mode != context::DeviceMode::No;
  if (with_device && record) {
    auto op38 = set_device_address(core, *record);
    if (auto r = co_await std::move(op38); !r) co_return base::fail(r.error());
  }
  commit(core, next, routes, record);
  // Errors from this point on are returned after commit, so the shared state already carries the
  // new settings.
  if (with_device) {
    auto adjusted = adjust_device(core, next, std::move(routes));
    if (auto r = co_await std::move(adjusted); !r) co_return base::fail(r.error());
  }
  UpdateOutcome outcome;
  // With no address there is nothing to announce, and the outcome is a full success.
  if (!record) co_return outcome;
  auto sent = fast_reregister(core, record->ip);
  // A failed announcement is logged to both the program log and the instance log and recorded in
  // the outcome; the update still succeeds.
  if (auto r = co_await std::move(sent); !r) {
    SPDLOG_LOGGER_WARN(update_log(), "发送快速注册失败，保留新 IP {}: {}", record->ip, r.error());
    core.log->warn_owned(fmt::format("发送快速注册失败，保留新 IP {}: {}", record->ip, r.error()));
    outcome.partial = true;
    outcome.fast_reg_error = r.error();
  }
  co_return outcome;
}

}  // namespace qel_core::core::ip_update
