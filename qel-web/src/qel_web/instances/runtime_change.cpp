#include "qel_web/instances/runtime_change.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/tun/tun_device.h"
#include "qel_core/core/change_runtime.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/ip_update.h"
#include "qel_core/core/network_info.h"
#include "qel_core/event_script.h"
#include "qel_core/log_manager.h"
#include "qel_core/managed_config/config_manager.h"
#include "qel_core/tun/device_restart.h"
#include "qel_web/instances/core_network.h"

namespace qel_web {

namespace asio = boost::asio;
using qel_core::context::CoreConfig;
using qel_core::context::ManagedConfigUpdate;
using qel_core::context::SubscriptionCredential;
using qel_core::core::NetworkInfo;

namespace {

bool same_binding(const std::optional<SubscriptionCredential>& a,
                  const std::optional<SubscriptionCredential>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // The revision cell and the push queue are the subscription's own state.
  return a->credential_key == b->credential_key && a->auth_text == b->auth_text &&
         a->auth_text2 == b->auth_text2 && a->auth_bytes == b->auth_bytes;
}

// The keys whose change needs a new instance, in the order they are looked at.
std::optional<std::string_view> first_rebuild_key(const CoreConfig& a, const CoreConfig& b) {
  struct Key {
    std::string_view name;
    bool same;
  };
  const Key keys[] = {
      {"password", a.password == b.password},
      {"cert_mode", a.cert_mode == b.cert_mode},
      {"network_code", a.network_code == b.network_code},
      {"device_id", a.device_id == b.device_id},
      {"device_name", a.device_name == b.device_name},
      {"subscription", same_binding(a.subscription_auth, b.subscription_auth)},
      {"outbound_interface", a.outbound_interface == b.outbound_interface},
      {"tunnel_addr", a.tunnel_addr == b.tunnel_addr},
      {"tunnel_port", a.tunnel_port == b.tunnel_port},
      {"device_mode", a.device_mode == b.device_mode},
      {"port_mapping", a.port_mapping == b.port_mapping},
      {"subnet_mapping", a.subnet_mapping == b.subnet_mapping},
      {"output", a.output == b.output},
      {"event_script", a.event_script == b.event_script},
  };
  for (const auto& k : keys) {
    if (!k.same) return k.name;
  }
  return std::nullopt;
}

bool network_differs(const RuntimeChangeInputs& in) {
  const auto& next = in.next;
  bool changed;
  const bool same_address = !next.ip || (in.in_use && in.in_use->ip == next.ip->addr &&
                                         in.in_use->prefix_len == next.ip->prefix_len);
  if (!same_address) {
    changed = true;
  } else if (next.input != in.running.input) {
    changed = true;
  } else {
    changed =
        qel_core::core::sort_route_list(in.routes) != qel_core::core::sort_route_list(in.published);
  }
  if (next.mtu && in.running.mtu != next.mtu) changed = true;
  if (next.tun_name && in.running.tun_name != next.tun_name) changed = true;
  return changed;
}

base::Error other(std::string text) { return base::Error(base::ErrorKind::Other, std::move(text)); }

asio::awaitable<base::Result<void>> rebuild_instance(NetworkInfo& info) {
  auto rebuilt_op = info.rebuild();
  auto rebuilt = co_await std::move(rebuilt_op);
  if (rebuilt) co_return base::Result<void>{};
  // A core whose device failed is shut down too: the instance ends as a
  // whole. Not through stop(), which would mark the instance as stopped from
  // outside, and the failure would go unrecorded.
  if (info.core()) {
    auto op = info.shut_down_core();
    co_await std::move(op);
  }
  co_return base::fail(std::move(rebuilt.error()));
}

}  // namespace

bool sources_differ_from_core(const std::optional<qel_core::context::ManagedConfigUpdate>& held,
                              const qel_core::context::ManagedConfigUpdate* running,
                              const qel_core::core::Routes& source_routes,
                              const qel_core::core::Routes& published) {
  if (held && (!running || *held != *running)) return true;
  return qel_core::core::sort_route_list(source_routes) !=
         qel_core::core::sort_route_list(published);
}

bool policy_differs(const CoreConfig& a, const CoreConfig& b) {
  return a.peer_address != b.peer_address || a.turn != b.turn || a.punch_model != b.punch_model ||
         a.udp_stun != b.udp_stun || a.tcp_stun != b.tcp_stun || a.compress != b.compress ||
         a.rtx != b.rtx || a.fec != b.fec || a.no_punch != b.no_punch || a.no_nat != b.no_nat ||
         a.no_broadcast != b.no_broadcast || a.auto_sync_subnet != b.auto_sync_subnet ||
         a.allow_mapping != b.allow_mapping || a.allow_ikev2 != b.allow_ikev2 ||
         a.allow_wireguard != b.allow_wireguard;
}

RuntimeChangePlan plan_runtime_change(const RuntimeChangeInputs& in) {
  RuntimeChangePlan plan;
  if (in.next.mtu && *in.next.mtu < kRuntimeMinMtu) {
    plan.refused = fmt::format("快照 MTU {} 低于下限 {}，已拒绝应用", *in.next.mtu, kRuntimeMinMtu);
    return plan;
  }
  // A name no device can take is refused before anything records it.
  if (in.next.tun_name) {
    if (auto valid = platform::tun::validate_name(*in.next.tun_name); !valid) {
      plan.refused = fmt::format("设置网卡名失败: {}", valid.error().full());
      return plan;
    }
  }
  plan.rebuild = first_rebuild_key(in.running, in.next);
  if (plan.rebuild) return plan;
  plan.policy = policy_differs(in.running, in.next);
  plan.servers = in.running.server != in.next.server;
  plan.network = network_differs(in);
  // The network step records an absent name itself.
  plan.restart_device = !plan.network && !in.next.tun_name && in.running.tun_name.has_value();
  return plan;
}

asio::awaitable<base::Result<void>> apply_runtime_change(NetworkInfo& info, RuntimeChange change) {
  const auto& next = change.config;
  if (next.mtu && *next.mtu < kRuntimeMinMtu) {
    co_return base::fail(
        other(fmt::format("快照 MTU {} 低于下限 {}，已拒绝应用", *next.mtu, kRuntimeMinMtu)));
  }
  auto* core = info.core();
  if (!core) co_return base::fail(other("组网实例未启动"));
  const auto published = core->ctx.route_list->load();
  const qel_core::core::Routes none;
  const auto plan = plan_runtime_change({core->config, next, core->ctx.virtual_net->get(),
                                         published ? *published : none, change.routes});
  if (plan.refused) co_return base::fail(other(*plan.refused));
  if (plan.rebuild) {
    auto op = rebuild_instance(info);
    co_return co_await std::move(op);
  }
  if (plan.policy) qel_core::core::apply_policy_change(*core, next);
  if (plan.servers) {
    auto op = qel_core::core::apply_server_change(*core, next.server);
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  bool device_event = false;
  if (plan.network) {
    auto op = qel_core::core::ip_update::update_virtual_ip(*core, next, change.routes);
    if (auto r = co_await std::move(op); !r) co_return base::fail(std::move(r.error()));
    core->log->info_owned(
        fmt::format("已应用网络变更（虚拟 IP/路由，入栈路由 {} 条）", change.routes.size()));
    device_event = true;
  }
  // Read after the network step, which records an absent name itself.
  if (!next.tun_name && core->config.tun_name) {
    auto op = qel_core::tun::restart_device(*core, next, change.routes);
    if (auto r = co_await std::move(op); !r) co_return r;
    device_event = true;
  }
  if (device_event) {
    const auto ex = co_await asio::this_coro::executor;
    qel_core::event_script::run_device_event(ex, core->event_script, core->config.device_mode,
                                             core->ctx.virtual_net->get(), core->config.mtu,
                                             core->config.tun_name);
  }
  co_return base::Result<void>{};
}

namespace {

using qel_core::managed_config::ConfigManager;
using qel_core::managed_config::SourceReceiver;
using RouteReceiver = base::async::WatchReceiver<qel_core::core::Routes>;

// One per instance: the receivers remember what was seen, so each change is
// handed out once. They are made at the first wait; what the sources held by
// then is compared with what the running core was built from, so a push or a
// route list published between the core's start and that wait is not lost.
class CoreChangeApplier final : public RuntimeChangeApplier {
 public:
  asio::awaitable<base::Result<RuntimeChange>> next_change(InstanceNetwork& net) override {
    auto* info = core_network_info(net);
    if (!info) co_return base::fail(base::ErrorKind::Closed, "route source closed");
    bool pending = false;
    if (!routes_) {
      routes_.emplace(info->route_source());
      const auto routes_now = routes_->borrow_and_update();
      std::optional<qel_core::context::ManagedConfigUpdate> held;
      if (auto m = std::dynamic_pointer_cast<ConfigManager>(info->managed())) {
        manager_ = m;
        managed_.emplace(m->source());
        held = managed_->borrow_and_update();
      }
      if (auto* core = info->core()) {
        const auto published = core->ctx.route_list->load();
        const qel_core::core::Routes none;
        const auto& auth = core->config.subscription_auth;
        pending = sources_differ_from_core(held, auth ? auth->delivered.get() : nullptr, routes_now,
                                           published ? *published : none);
      }
    }
    CoreConfig config = info->config();
    RuntimeChange change;
    if (!manager_) {
      if (!pending && !co_await routes_->changed()) {
        co_return base::fail(base::ErrorKind::Closed, "route source closed");
      }
    } else {
      base::Result<qel_core::context::ManagedConfigUpdate> update;
      if (pending) {
        auto first = qel_core::managed_config::wait_initial_managed_config(*managed_);
        update = co_await std::move(first);
      } else {
        auto next = next_managed(*info);
        update = co_await std::move(next);
      }
      if (!update) co_return base::fail(std::move(update.error()));
      config = manager_->overlay(std::move(config), *update);
      change.managed =
          std::make_shared<const qel_core::context::ManagedConfigUpdate>(std::move(*update));
    }
    change.routes = routes_->borrow();
    change.inbound_routes = change.routes.size();
    change.config = std::move(config);
    co_return change;
  }

  asio::awaitable<base::Result<void>> apply(InstanceNetwork& net, RuntimeChange change) override {
    auto* info = core_network_info(net);
    if (!info) co_return base::fail(other("组网实例未启动"));
    // A change applied in place brings the running core in line with its
    // delivery; a rebuilt core carries the delivery it was built from (a
    // delivery object of its own, so the two cases tell apart).
    auto delivered_of = [](NetworkInfo& i) -> std::shared_ptr<const ManagedConfigUpdate>* {
      auto* core = i.core();
      return core && core->config.subscription_auth ? &core->config.subscription_auth->delivered
                                                    : nullptr;
    };
    std::shared_ptr<const ManagedConfigUpdate> before;
    if (auto* d = delivered_of(*info)) before = *d;
    auto managed = change.managed;
    auto op = apply_runtime_change(*info, std::move(change));
    auto applied = co_await std::move(op);
    auto* after = delivered_of(*info);
    if (applied && managed && after && *after == before) *after = std::move(managed);
    co_return applied;
  }

 private:
  // The managed configuration to use for the next change: a new one the
  // subscription delivered, or, when the routes changed, the one the core
  // runs. A delivery the core refused stays held in the source; built on, it
  // would refuse every route change after it as well.
  asio::awaitable<base::Result<qel_core::context::ManagedConfigUpdate>> next_managed(
      NetworkInfo& info) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      auto woke = co_await (managed_->changed() || routes_->changed());
      if (woke.index() == 0) {
        if (!std::get<0>(woke)) {
          co_return base::fail(base::ErrorKind::Closed, "subscription source closed");
        }
        auto value = managed_->borrow();
        if (!value) continue;  // nothing delivered yet
        co_return *value;
      }
      if (!std::get<1>(woke)) co_return base::fail(base::ErrorKind::Closed, "route source closed");
      if (auto* core = info.core();
          core && core->config.subscription_auth && core->config.subscription_auth->delivered) {
        co_return *core->config.subscription_auth->delivered;
      }
      auto first_op = qel_core::managed_config::wait_initial_managed_config(*managed_);
      auto first = co_await std::move(first_op);
      if (!first) {
        co_return base::fail(base::ErrorKind::Closed,
                             "subscription source closed before initial config");
      }
      co_return *first;
    }
  }

  std::optional<RouteReceiver> routes_;
  std::shared_ptr<ConfigManager> manager_;
  std::optional<SourceReceiver> managed_;
};

}  // namespace

std::shared_ptr<RuntimeChangeApplier> core_change_applier() {
  return std::make_shared<CoreChangeApplier>();
}

}  // namespace qel_web
